// The workspace endpoints.
//
// User interface (/api/v1/internal): create (201), list (oldest first), read, update (absent or
// null keeps a value; updated_at always moves) and delete (204; refused with 500 "cannot delete
// workspace with {n} project(s) — remove projects first" while projects belong to it) a
// workspace; list its member projects' registry entries; add a registered project to it
// (POST /workspaces/:id/projects {"project_id"}, 200 with the entry after the move; the project
// leaves the workspace it was in) and take one out (DELETE /workspaces/:id/projects/:project_id,
// 204; the project gets a workspace of its own).
//
// Agents (/api/v1/mcp): create a workspace (the same handler; the caller's membership does not
// change), list their own workspace (an array of at most one), and read their workspace and its
// members behind the membership check (403 "project {p} is not a member of workspace {w}").
//
// Every route answers 503 "registry not available" without a registry database, once its body
// has been read. Workspace writes record no version event and run no follow-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "core/error.h"
#include "db/registry.h"
#include "db/sqlite.h"
#include "db/workspace.h"

namespace quorvane::api::handlers::workspace {

struct CreateWorkspaceRequest {
  static constexpr std::string_view kRecordName = "CreateWorkspaceRequest";
  std::string name;
  std::optional<std::string> description;

  template <typename R>
  void read(R& r) {
    r.required("name", name);
    r.optional("description", description);
  }
};

struct UpdateWorkspaceRequest {
  static constexpr std::string_view kRecordName = "UpdateWorkspaceRequest";
  std::optional<std::string> name;
  std::optional<std::string> description;

  template <typename R>
  void read(R& r) {
    r.optional("name", name);
    r.optional("description", description);
  }
};

struct AddWorkspaceProjectRequest {
  static constexpr std::string_view kRecordName = "AddWorkspaceProjectRequest";
  std::string project_id;

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
  }
};

// The workspace the entry names, as a list of none or one; a named workspace that does not
// exist is its read's error ("workspace not found: {id}").
// requires: registry lock.
Result<std::vector<db::workspace::Workspace>> workspaces_for_entry(db::Connection& registry,
                                                                   const db::registry::ProjectRegistry& entry);

Response create_workspace(const app::StateHandle& state, Request& request);
Response list_workspaces(const app::StateHandle& state, Request& request);
Response get_workspace(const app::StateHandle& state, Request& request);
Response update_workspace(const app::StateHandle& state, Request& request);
Response delete_workspace(const app::StateHandle& state, Request& request);
Response list_workspace_projects(const app::StateHandle& state, Request& request);
Response add_workspace_project(const app::StateHandle& state, Request& request);
Response remove_workspace_project(const app::StateHandle& state, Request& request);

Response list_workspaces_mcp(const app::StateHandle& state, Request& request);
Response get_workspace_mcp(const app::StateHandle& state, Request& request);
Response list_workspace_projects_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::workspace
