// A per-project stamp of what the start-up back-fill reads (main-database table
// `project_backfill_stamp`), so a start after which nothing changed skips the project.
//
// Triggers give the project's row a fresh random() version whenever the project record, one of
// its phases, tasks, context nodes or file mappings is inserted, updated or deleted, inside the
// writer's own transaction. mark_backfilled records the version the back-fill left behind,
// together with kBackfillRevision (raised when the back-fill's rules change, so every project
// runs once more); backfill_current says whether both still hold. A project without a row (one
// that predates the stamp) is not current. The row goes with its project.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::backfill_stamp {

// requires: main lock; main read for backfill_current.

inline constexpr int64_t kBackfillRevision = 1;

Status ensure_backfill_stamp(Connection& conn);

Result<bool> backfill_current(Connection& conn, std::string_view project_id);
Status mark_backfilled(Connection& conn, std::string_view project_id);

}  // namespace quorvane::db::backfill_stamp
