// The daily rolling log file behind a non-blocking writer.
//
// submit() only queues a finished line; one background thread appends the lines, in order, to
// "<prefix>.<UTC date>" in the directory, the date being the event's own, so events either side
// of UTC midnight land in two files. A file left from earlier the same day is continued. When
// `capacity` lines are queued, newer lines are dropped rather than making the caller wait. A day
// whose file cannot be opened loses its lines, with one line on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvane::logging {

class DailyFileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 16384;

  DailyFileWriter(std::filesystem::path dir, std::string prefix, std::size_t capacity = kDefaultCapacity);
  // Stops as stop() does with a short wait.
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Queues one line (without its line break) of an event that happened at `time`.
  void submit(std::chrono::system_clock::time_point time, std::string line);
  // Waits at most `wait` until every line submitted so far is written; false on timeout.
  bool flush(std::chrono::milliseconds wait);
  // Writes what is queued, waiting at most `wait`, then ends the thread. Later lines are
  // dropped. A writer that is still busy when the wait ends finishes on its own.
  void stop(std::chrono::milliseconds wait);
  std::uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::logging
