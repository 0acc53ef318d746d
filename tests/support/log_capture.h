// Captures log events for the lifetime of the object, so tests can assert on them. Refusals
// counted before it (logging/refusals.h) are written out first, so none is pending inside it.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace quorvane::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<logging::Record> records() const;
  // Events with exactly this message.
  std::vector<logging::Record> find(std::string_view message) const;
  bool contains(std::string_view message) const { return !find(message).empty(); }

 private:
  mutable std::mutex mutex_;
  std::vector<logging::Record> records_;
  logging::Sink previous_;
};

}  // namespace quorvane::testing
