// The crash-report client: a stand-in that sends nothing and keeps, for inspection, what it
// would have sent.
//
// Error events become reports carrying the breadcrumbs kept so far; info and warn events are
// kept as breadcrumbs (the newest 100); debug and trace events are ignored. Every report gets
// the release, the environment, the scope's tags and the operating-system and device context;
// before it is kept its host name is removed and every text that looks like a secret is
// redacted. The newest 100 reports are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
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
  void capture(const Record& record, std::chrono::system_clock::time_point time);

  // The reports that would have been sent, oldest first.
  std::vector<nlohmann::json> reports() const;
  std::vector<nlohmann::json> breadcrumbs() const;

 private:
  nlohmann::json build_report(const Record& record, std::chrono::system_clock::time_point time) const;

  CrashReportSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tags_;
  std::deque<nlohmann::json> breadcrumbs_;
  std::deque<nlohmann::json> reports_;
};

}  // namespace quorvane::logging
