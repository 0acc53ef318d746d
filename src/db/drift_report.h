// Stored drift reports (main-database table `drift_report`) and a project's drift threshold.
//
// insert_report stores a report with a new id and the given trigger kind ("full_scan" or
// "per_change"; the table refuses any other word), then prunes the project to its 100 newest
// reports plus, beyond those, its 20 newest "full_scan" reports (newest by generated_at, then
// id). Insert and prune run in one savepoint: either both happen or neither, so a caller never
// sees an error for a report that stayed stored. list_reports gives at most `limit` reports of
// a project, newest first, each with id, trigger kind and acknowledgement; one unreadable row
// fails the whole listing. acknowledge sets the flag (again, if already set); an unknown id is
// "drift report not found: {id}". get_drift_threshold reads the project's threshold word; an
// unknown project is "project not found: {id}". The caller holds the main database's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "db/drift_types.h"

namespace quorvane::db::drift_report {

// requires: main lock; main read for the reads.

inline constexpr int64_t kKeepNewest = 100;
inline constexpr int64_t kKeepNewestFullScans = 20;

Result<std::string> insert_report(Connection& conn, const db::drift_types::DriftReport& report,
                                  std::string_view trigger_kind);

Result<std::vector<db::drift_types::DriftReport>> list_reports(Connection& conn, std::string_view project_id,
                                                                      uint32_t limit);

Status acknowledge(Connection& conn, std::string_view report_id);

Result<std::string> get_drift_threshold(Connection& conn, std::string_view project_id);

}  // namespace quorvane::db::drift_report
