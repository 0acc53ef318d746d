// The registry database's schema step (schema version 3): accounts, workspaces, registered
// projects, project links, shared nodes and workspace nodes, then the workspace back-fill.
#pragma once

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::registry_schema {

// requires: registry lock (the opening's own connection, before it is shared).

inline constexpr int kRegistrySchemaVersion = 3;

Status initialize_registry_db(Connection& conn);

}  // namespace quorvane::db::registry_schema
