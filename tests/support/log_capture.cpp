#include "support/log_capture.h"

#include "logging/refusals.h"

namespace quorvane::testing {

LogCapture::LogCapture() {
  // Refusals collapse with their repeats for a while; a capture starts with none pending, so
  // what an earlier test refused does not hide this one's first refusal.
  logging::flush_refusals();
  previous_ = logging::set_sink([this](const logging::Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  });
}

LogCapture::~LogCapture() { logging::set_sink(std::move(previous_)); }

std::vector<logging::Record> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<logging::Record> LogCapture::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<logging::Record> out;
  for (const auto& record : records_) {
    if (record.message == message) out.push_back(record);
  }
  return out;
}

}  // namespace quorvane::testing
