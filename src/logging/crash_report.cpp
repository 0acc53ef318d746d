/*
 * Turns log records into crash reports held in memory. capture keeps info and warning records in a
 * ring of breadcrumbs, and for an error builds a JSON report with the tags, the host's details and
 * those breadcrumbs, masks it and queues it. mutex_ guards the tags, the ring, the queue and the
 * catch-up callback. The readers run that callback before they lock, so records still on their way
 * can arrive first.
 */
#include "logging/crash_report.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "logging/format.h"
#include "logging/init.h"
#include "logging/redact.h"

namespace quorvane::logging {

namespace {

// No reporting service is configured for this build: the built-in address only has its form.
constexpr std::string_view kBuiltInAddress = "https://00000000000000000000000000000000@crash-reports.invalid/0";

// Fields that share a name collapse into one entry, and the last value wins.
nlohmann::json fields_object(const std::vector<Field>& fields) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& field : fields) out[field.name] = field.value;
  return out;
}

// The buffer is zeroed and its last byte is never offered to gethostname, so the name is
// terminated even when cut. A failure gives an empty name.
std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Only info and warning records become breadcrumbs in capture, so two names are enough.
std::string_view breadcrumb_level(Level level) { return level == Level::Warn ? "warning" : "info"; }

// What the client does to every report before it leaves: the host name goes, and anything that
// looks like a secret is masked.
void before_send(nlohmann::json& report) {
  report.erase("server_name");
  redact_json(report);
}

}  // namespace

const std::string& release_name() {
  static const std::string name = fmt::format("quorvane@{}", kAppVersion);
  return name;
}

std::optional<std::string> parse_crash_report_address(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == authority.size()) return std::nullopt;
  std::string_view path = rest.substr(slash + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string_view project = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (project.empty()) return std::nullopt;
  for (char c : project) {
    // The cast matters: passing isdigit a negative char is undefined.
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(text);
}

CrashReportSettings crash_report_settings_from_env() {
  CrashReportSettings settings;
  const char* value = std::getenv(kCrashReportAddressVariable);
  // Unset and empty both select the built-in address. A value that does not parse leaves the
  // address empty and does not fall back.
  settings.address = value && *value ? parse_crash_report_address(value) : std::string(kBuiltInAddress);
  settings.release = release_name();
  settings.environment = "production";
  return settings;
}

CrashReporter::CrashReporter(CrashReportSettings settings) : settings_(std::move(settings)) {}

void CrashReporter::set_tag(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  tags_[std::move(key)] = std::move(value);
}

void CrashReporter::set_catch_up(std::function<void()> catch_up) {
  std::lock_guard lock(mutex_);
  catch_up_ = std::move(catch_up);
}

void CrashReporter::catch_up() const {
  std::function<void()> wait;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock but called outside it, so a callback that waits for another thread's
    // capture cannot block on a mutex held here.
    wait = catch_up_;
  }
  if (wait) wait();
}

void CrashReporter::capture(Record record, std::chrono::system_clock::time_point time) {
  if (record.level == Level::Debug || record.level == Level::Trace) return;
  std::lock_guard lock(mutex_);
  if (record.level != Level::Error) {
    // A limit of zero has to leave here, since the ring code below would index an empty vector.
    if (settings_.max_breadcrumbs == 0) return;
    if (breadcrumbs_.size() < settings_.max_breadcrumbs) {
      breadcrumbs_.push_back(Breadcrumb{std::move(record), time});
    } else {
      // A full ring overwrites its oldest entry. With a limit of 3 holding A, B, C and next_crumb_
      // at 0, D replaces A and next_crumb_ becomes 1.
      breadcrumbs_[next_crumb_] = Breadcrumb{std::move(record), time};
      next_crumb_ = (next_crumb_ + 1) % breadcrumbs_.size();
    }
    return;
  }
  // Breadcrumbs are not cleared by a report, so two errors in a row both carry them.
  nlohmann::json report = build_report(record, time);
  before_send(report);
  reports_.push_back(std::move(report));
  while (reports_.size() > kKeptReports) reports_.pop_front();
}

nlohmann::json CrashReporter::breadcrumbs_json() const {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < breadcrumbs_.size(); ++i) {
    // Starts at the oldest entry: slots D, B, C with next_crumb_ at 1 come out as B, C, D. The
    // caller holds mutex_.
    const Breadcrumb& crumb = breadcrumbs_[(next_crumb_ + i) % breadcrumbs_.size()];
    out.push_back({{"timestamp", rfc3339_utc(crumb.time)},
                   {"level", breadcrumb_level(crumb.record.level)},
                   {"category", crumb.record.target},
                   {"message", crumb.record.message},
                   {"data", fields_object(crumb.record.fields)}});
  }
  return out;
}

// Reads tags_ and the ring, so the caller must hold mutex_.
nlohmann::json CrashReporter::build_report(const Record& record, std::chrono::system_clock::time_point time) const {
  nlohmann::json report = {
      {"timestamp", rfc3339_utc(time)},
      {"level", "error"},
      {"logger", record.target},
      {"message", record.message},
      {"extra", fields_object(record.fields)},
      {"release", settings_.release},
      {"environment", settings_.environment},
      {"server_name", host_name()},
      {"tags", tags_},
      {"contexts", {{"os", {{"name", kTargetOs}}}, {"device", {{"arch", target_arch()}}}}},
      {"breadcrumbs", breadcrumbs_json()},
  };
  return report;
}

std::vector<nlohmann::json> CrashReporter::reports() const {
  // Must come before the lock, because catch_up takes the same mutex.
  catch_up();
  std::lock_guard lock(mutex_);
  return {reports_.begin(), reports_.end()};
}

std::vector<nlohmann::json> CrashReporter::breadcrumbs() const {
  catch_up();
  std::lock_guard lock(mutex_);
  nlohmann::json crumbs = breadcrumbs_json();
  return {crumbs.begin(), crumbs.end()};
}

}  // namespace quorvane::logging
