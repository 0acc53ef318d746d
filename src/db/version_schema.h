// The version database's schema step: the append-only event log `spec_event`, the snapshot
// store `spec_snapshot` and the parts its rows share (`spec_snapshot_part`, see
// db/snapshot_store.h), schema version 3. A version 1 file gains the parts table and the rows'
// `layout` column (0 for every row it held); a version 2 file the parts' `encoding` column (0,
// plain, for every part it held). The migration is one transaction. Idempotent.
#pragma once

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::version_schema {

// requires: version lock (the opening's own connection, before it is shared).

inline constexpr int kVersionSchemaVersion = 3;

Status initialize_version_db(Connection& conn);

}  // namespace quorvane::db::version_schema
