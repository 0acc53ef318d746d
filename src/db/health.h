// The start-up health check of an opened database and the process-wide corruption alerts.
//
// run_startup_health_check folds the write-ahead log into the file (a failure there only warns) and
// runs SQLite's integrity check. Damage, or a check that cannot run, records a CorruptionAlert
// naming the newest pre-migration backup that is itself intact (the newest one when none is) and
// fails with a message; nothing is repaired. Alerts wait in one mutex-guarded list until
// take_pending_alerts empties it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::health {

// requires: the connection's lock (the opening's own connection, before it is shared).

struct CorruptionAlert {
  std::string database;  // "quorvane.db", "version.db" or "registry.db"
  std::string error;     // "integrity_check failed" or "integrity check failed: {}"
  std::optional<std::string> backup_path;

  bool operator==(const CorruptionAlert&) const = default;
};

// {"database", "error", "backup_path"} in this order; an absent backup path is null.
void to_json(nlohmann::ordered_json& json, const CorruptionAlert& alert);

// Fails with Other("{name}: database corruption detected. Recovery should be attempted
// manually.") on damage, or Other("{name}: integrity check failed: {}") when the check cannot
// run; either way one alert is recorded. `path` locates the backups.
Status run_startup_health_check(Connection& conn, std::string_view name,
                                const std::optional<std::filesystem::path>& path);

// true when "PRAGMA integrity_check" answers exactly "ok", false on reported damage; fails
// with Other("integrity_check query failed: {}") when the check cannot run.
Result<bool> check_integrity(Connection& conn);

void record_corruption(CorruptionAlert alert);

// All recorded alerts in recording order; the list is left empty.
std::vector<CorruptionAlert> take_pending_alerts();

}  // namespace quorvane::db::health
