// Workspaces (registry table `workspace`): named groups of registered projects.
//
// A project belongs to the workspace its registry entry names (`project_registry.workspace_id`);
// the workspace row holds only a name, a description and two times. Names and descriptions are
// stored exactly as given (empty and repeated names included). Lists are oldest first, ties by
// id. A missing workspace is the not-found error "workspace not found: {id}". Deleting a
// workspace that any registry entry names is refused with "cannot delete workspace with {n}
// project(s) — remove projects first" (an internal error, 500); otherwise its links (with their
// shared nodes) and its workspace context nodes go with it.
//
// Membership: add_workspace_project points a registered project at the workspace (moving it out
// of the one it was in); remove_workspace_project takes a member out and gives it a workspace of
// its own named after it, as registration does, so every entry keeps naming a workspace. A
// project that is not registered is "registry entry not found: {id}"; removing a project that is
// not a member is the not-found error "project {p} is not a member of workspace {w}". A project's
// automatic workspace that a move or a removal leaves without members goes with the change; a
// rename or new description makes a workspace the user's own, never removed automatically.
//
// Functions run on the caller's locked registry connection (foreign keys on); the removal runs in
// one transaction, everything else is one statement or a write followed by its read-back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/registry.h"
#include "db/sqlite.h"

namespace quorvane::db::workspace {

// requires: registry lock.

struct Workspace {
  std::string id;
  std::string name;
  std::string description;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Workspace&) const = default;
};

// {"id","name","description","created_at","updated_at"}, all strings.
void to_json(nlohmann::ordered_json& out, const Workspace& workspace);

// Maps a row of the five columns in field order.
Result<Workspace> row_to_workspace(const Statement& row);

Result<Workspace> get_workspace(Connection& conn, std::string_view id);
Result<std::vector<Workspace>> list_workspaces(Connection& conn);
Result<Workspace> create_workspace(Connection& conn, std::string_view name, std::string_view description);
// Absent values keep the stored ones; updated_at moves on every call.
Result<Workspace> update_workspace(Connection& conn, std::string_view id, const std::optional<std::string>& name,
                                   const std::optional<std::string>& description);
Status delete_workspace(Connection& conn, std::string_view id);

// Answers the project's registry entry after the change.
Result<registry::ProjectRegistry> add_workspace_project(Connection& conn, std::string_view workspace_id,
                                                        std::string_view project_id);
Status remove_workspace_project(Connection& conn, std::string_view workspace_id, std::string_view project_id);

}  // namespace quorvane::db::workspace
