/*
 * Checks a database at startup and queues an alert when the check fails, for a later caller to
 * collect. run_startup_health_check first checkpoints the write-ahead log, then relies on
 * check_integrity; both a bad answer and a failed query record an alert and return an error. The
 * alerts sit in one process-wide list behind one mutex.
 */
#include "db/health.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/backup.h"
#include "logging/log.h"

namespace quorvane::db::health {

namespace {

std::mutex& alerts_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Touch the list only while holding alerts_mutex. Being a local static, it is built on first use,
// so calls made during static initialisation work too.
std::vector<CorruptionAlert>& pending_alerts() {
  static std::vector<CorruptionAlert> alerts;
  return alerts;
}

std::optional<std::string> latest_backup_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto latest = backup::find_latest_healthy_backup(*path);
  if (!latest) return std::nullopt;
  return backup::path_text(*latest);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const CorruptionAlert& alert) {
  json = nlohmann::ordered_json::object();
  json["database"] = alert.database;
  json["error"] = alert.error;
  // The key is written even without a backup, as null.
  json["backup_path"] = alert.backup_path ? nlohmann::ordered_json(*alert.backup_path) : nullptr;
}

Status run_startup_health_check(Connection& conn, std::string_view name,
                                const std::optional<std::filesystem::path>& path) {
  logging::info("running startup health check", {{"database", name}});

  // A failed checkpoint is only logged, and the integrity check still decides the result.
  if (auto checkpoint = conn.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !checkpoint) {
    logging::warn("WAL checkpoint warning",
                  {{"database", name},
                   {"error", fmt::format("WAL checkpoint failed: {}", checkpoint.error().message())}});
  } else {
    logging::debug("WAL checkpoint complete", {{"database", name}});
  }

  auto intact = check_integrity(conn);
  if (intact && *intact) {
    logging::info("integrity check passed", {{"database", name}});
    return {};
  }
  if (intact) {
    logging::error("integrity check FAILED — corruption detected; pre-migration backup may be available",
                   {{"database", name}});
    // The backup search runs while the argument is built, before record_corruption takes the
    // mutex, so a slow search does not block other users of the list.
    record_corruption({std::string(name), "integrity_check failed", latest_backup_text(path)});
    return fail_other(fmt::format("{}: database corruption detected. Recovery should be attempted manually.", name));
  }
  const std::string& message = intact.error().message();
  logging::error("integrity check error", {{"database", name}, {"error", message}});
  record_corruption({std::string(name), fmt::format("integrity check failed: {}", message), latest_backup_text(path)});
  return fail_other(fmt::format("{}: integrity check failed: {}", name, message));
}

Result<bool> check_integrity(Connection& conn) {
  auto query_failed = [](const QuorvaneError& error) {
    return fail_other(fmt::format("integrity_check query failed: {}", error.message()));
  };
  auto stmt = conn.prepare("PRAGMA integrity_check;");
  if (!stmt) return query_failed(stmt.error());
  auto row = stmt->step();
  if (!row) return query_failed(row.error());
  if (!*row) return query_failed(QuorvaneError::database("query returned no rows", SQLITE_DONE));
  auto text = stmt->text(0);
  if (!text) return query_failed(text.error());
  // SQLite answers a sound database with the single row "ok" and a damaged one with rows
  // describing problems, so the first row settles it.
  return *text == "ok";
}

void record_corruption(CorruptionAlert alert) {
  std::lock_guard lock(alerts_mutex());
  pending_alerts().push_back(std::move(alert));
}

// Swaps in an empty list under the lock, so each alert is handed out once and a second call
// straight after returns none.
std::vector<CorruptionAlert> take_pending_alerts() {
  std::lock_guard lock(alerts_mutex());
  return std::exchange(pending_alerts(), {});
}

}  // namespace quorvane::db::health
