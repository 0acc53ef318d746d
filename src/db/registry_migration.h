// Brings older registry files to workspaces, run at every opening of the registry.
//
// migrate_registry_to_workspaces adds `project_registry.workspace_id` and `discoverable` where
// missing, then gives every project without a workspace (NULL or empty) a workspace of its
// own named after it. All of it runs in one transaction: any failure rolls back everything,
// column additions included. On a current file it only back-fills rows added since.
// give_own_workspace is that back-fill for one project, for a caller that registers a project
// inside a transaction of its own; the workspace it makes is marked automatic.
//
// remove_memberless_automatic_workspaces deletes every automatic workspace that no registry entry
// names any more (its project moved to another workspace, left it, or was deleted), so they do
// not pile up; one the user has given content (workspace context nodes, links) or renamed (no
// longer automatic) stays. Run after every change of membership and at every opening.
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::registry_migration {

// requires: registry lock.

Status migrate_registry_to_workspaces(Connection& conn);

// A new workspace named like the project, with an empty description, and the project's entry
// pointed at it.
Status give_own_workspace(Connection& conn, std::string_view project_id, std::string_view project_name);

Status remove_memberless_automatic_workspaces(Connection& conn);

}  // namespace quorvane::db::registry_migration
