// Brings older registry files to workspaces, run at every opening of the registry.
//
// migrate_registry_to_workspaces adds `project_registry.workspace_id` and `discoverable` where
// missing, then gives every project without a workspace (NULL or empty) a workspace of its
// own named after it. All of it runs in one transaction: any failure rolls back everything,
// column additions included. On a current file it only back-fills rows added since.
#pragma once

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::registry_migration {

Status migrate_registry_to_workspaces(Connection& conn);

}  // namespace quorvane::db::registry_migration
