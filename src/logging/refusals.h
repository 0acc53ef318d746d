// Log lines about requests the application refused, kept small however many such requests come.
//
// Anyone on the machine can send requests to the loopback port, and a refusal is not the
// application's fault: its lines must not let another account fill the user's disk. So
// request_text() bounds what a line copies from a request (a path, a query, a header value, an id
// taken from one): at most kRequestTextBytes bytes, cut at a UTF-8 character boundary, followed by
// "... (N bytes)" with the whole length when it was longer. And refusal() collapses repeats: per
// kind of refusal (its target and message), the first in a window of kRefusalWindow is logged as
// given; the others are only counted, and once the window is over one line with the same target,
// level and message and the field "repeated" (the count) and "window_seconds" says how many there
// were. That line is written by the next refusal of any kind after the window, or by
// flush_refusals() (logging's shutdown calls it); it carries no span of the thread that writes it.
// RefusalLog is the counter itself, with a clock a test can set; refusal() uses one for the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace quorvane::logging {

inline constexpr std::size_t kRequestTextBytes = 256;
inline constexpr std::chrono::seconds kRefusalWindow{60};

std::string request_text(std::string_view text, std::size_t limit = kRequestTextBytes);

class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RefusalLog(Clock clock = [] { return std::chrono::steady_clock::now(); },
                      std::chrono::steady_clock::duration window = kRefusalWindow);

  void refusal(std::string_view target, Level level, std::string_view message, std::vector<Field> fields = {});
  // Writes the count of every window that holds unlogged refusals, over or not.
  void flush();

 private:
  struct Kind {
    Level level = Level::Warn;
    std::chrono::steady_clock::time_point opened;
    std::size_t unlogged = 0;
  };
  // The counts of windows that are over (all of them when `all`), taken out under the lock.
  std::vector<std::pair<std::pair<std::string, std::string>, Kind>> take_closed(std::chrono::steady_clock::time_point now,
                                                                               bool all);
  void write_counts(const std::vector<std::pair<std::pair<std::string, std::string>, Kind>>& closed) const;

  Clock clock_;
  std::chrono::steady_clock::duration window_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Kind> kinds_;
};

void refusal(std::string_view target, Level level, std::string_view message, std::vector<Field> fields = {});
void flush_refusals();

}  // namespace quorvane::logging
