// The project endpoints for the user interface (/api/v1/internal) and for agents (/api/v1/mcp).
//
// list_projects_handler pages the projects newest first (PaginatedResponse of Project).
// create_project (both families; an agent's token does not scope it) validates, stores, and runs
// the write follow-ups (search index, spec-node sync, "create" version event, Markdown mirror): 201
// with the Project. Create, update and delete rewrite the discovery manifest once the databases are
// released, so the MCP server takes a new project's token at once (a failure only warns).
// get_project, update_project and delete_project run the account check first (update validates
// before it); update logs one version event per changed name, description and goal statement and
// also runs the snapshot check and the session digest; delete first takes out of the project's
// folder what the product installed there (each installed agent's uninstall, the hook records
// rendered into the agents' hook files, leftover envelopes, then `.quorvane/hooks/` and
// `.quorvane/` when empty; a folder that is gone is logged as a warning naming it), then answers
// 204, stops the active watcher when it watched the deleted project and rewrites the manifest.
// get_project_mcp answers the token's own project, its agent_adapter_id being the calling agent's
// adapter when the "X-Quorvane-Agent" header names one the adapter table knows (the stored value
// names only the agent installed last). A duplicate name answers 409; a missing project
// 404 "project not found: {id}". Log spans carry the project id only, never headers or bodies. The
// registry follows the stored project once the main database is released: a create or a change
// registers the project (empty path, local account) or renames its entry, a delete removes the
// entry, also when the request then answers a follow-up's failure. Without a registry, or when its
// write fails (logged), the answer is the same.
#pragma once

#include <optional>
#include <string>

#include "api/http.h"

namespace quorvane::api::handlers::project {

struct CreateProjectRequest {
  std::string name;
  std::string goal_statement;
  std::optional<std::string> description;
  std::optional<std::string> tech_stack;
  std::optional<std::string> constraints;
  std::optional<std::string> non_goals;
  std::optional<std::string> agent_adapter_id;

  template <typename R>
  void read(R& r) {
    r.required("name", name);
    r.required("goal_statement", goal_statement);
    r.optional("description", description);
    r.optional("tech_stack", tech_stack);
    r.optional("constraints", constraints);
    r.optional("non_goals", non_goals);
    r.optional("agent_adapter_id", agent_adapter_id);
  }
};

// An absent or null member keeps the stored value.
struct UpdateProjectRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> goal_statement;
  std::optional<std::string> tech_stack;
  std::optional<std::string> constraints;
  std::optional<std::string> non_goals;
  std::optional<std::string> agent_adapter_id;

  template <typename R>
  void read(R& r) {
    r.optional("name", name);
    r.optional("description", description);
    r.optional("goal_statement", goal_statement);
    r.optional("tech_stack", tech_stack);
    r.optional("constraints", constraints);
    r.optional("non_goals", non_goals);
    r.optional("agent_adapter_id", agent_adapter_id);
  }
};

Response list_projects_handler(const app::StateHandle& state, Request& request);
Response create_project(const app::StateHandle& state, Request& request);
Response get_project(const app::StateHandle& state, Request& request);
Response get_project_mcp(const app::StateHandle& state, Request& request);
Response update_project(const app::StateHandle& state, Request& request);
Response delete_project(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::project
