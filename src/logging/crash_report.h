// The crash-report client: a stand-in that sends nothing and keeps, for inspection, what it would
// have sent.
//
// Error events become reports carrying the breadcrumbs kept so far; info and warn events are kept
// as breadcrumbs (the newest 100, in a ring that reuses its slots: a breadcrumb is the event
// itself, turned into JSON only when a report or a reader needs it); debug and trace events are
// ignored. Every report gets the release, the environment, the scope's tags and the
// operating-system and device context; before it is kept its host name is removed and every text
// that looks like a secret is redacted. The newest 100 reports are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace quorvane::logging {

// The crash reporter's standard address variable.
inline constexpr const char* kCrashReportAddressVariable = "SENTRY_DSN";

// "quorvane@" and the application version, computed once per process.
const std::string& release_name();

// The address when it has the service's form (http or https, a public key as user part, a
// host, and a numeric project id as the last path segment); none otherwise.
std::optional<std::string> parse_crash_report_address(std::string_view text);

struct CrashReportSettings {
  std::optional<std::string> address;  // none: nothing could ever be sent
  std::string release;
  std::string environment;
  std::size_t max_breadcrumbs = 100;
};

// The variable's address when it is set and non-empty (none when it does not parse), else the
// built-in one; the release and the environment "production".
CrashReportSettings crash_report_settings_from_env();

class CrashReporter {
 public:
  static constexpr std::size_t kKeptReports = 100;

  explicit CrashReporter(CrashReportSettings settings);

  const CrashReportSettings& settings() const { return settings_; }
  void set_tag(std::string key, std::string value);
  void capture(Record record, std::chrono::system_clock::time_point time);
  // When events are captured on another thread, `catch_up` waits until those logged so far
  // are; the readers below call it first. Never call a reader from the capturing thread.
  void set_catch_up(std::function<void()> catch_up);

  // The reports that would have been sent, oldest first.
  std::vector<nlohmann::json> reports() const;
  // The breadcrumbs kept, oldest first.
  std::vector<nlohmann::json> breadcrumbs() const;

 private:
  struct Breadcrumb {
    Record record;
    std::chrono::system_clock::time_point time;
  };

  void catch_up() const;
  // The kept breadcrumbs as JSON, oldest first.
  // requires: mutex_ held.
  nlohmann::json breadcrumbs_json() const;
  nlohmann::json build_report(const Record& record, std::chrono::system_clock::time_point time) const;

  CrashReportSettings settings_;
  mutable std::mutex mutex_;
  std::function<void()> catch_up_;
  std::map<std::string, std::string> tags_;
  // Grows to max_breadcrumbs, then the slot at `next_crumb_` (the oldest) is overwritten.
  std::vector<Breadcrumb> breadcrumbs_;
  std::size_t next_crumb_ = 0;
  std::deque<nlohmann::json> reports_;
};

}  // namespace quorvane::logging
