// The version database's schema step: the append-only event log `spec_event` and the snapshot
// store `spec_snapshot`, schema version 1. Idempotent.
#pragma once

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::version_schema {

inline constexpr int kVersionSchemaVersion = 1;

Status initialize_version_db(Connection& conn);

}  // namespace quorvane::db::version_schema
