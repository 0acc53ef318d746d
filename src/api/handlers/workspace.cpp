/*
 * Turns workspace requests into calls on the registry database. Handlers take what they need from
 * the body and the path, then give on_registry a lambda with the database work; json_answer and
 * empty_answer receive the storage result whole, value or error, so handlers map no storage errors
 * themselves. The lambdas capture locals by reference and so must run before the handler returns.
 * The agent routes add a gate: a request without a project scope is refused before the registry is
 * used, and a workspace named by id is read only after the caller's membership is confirmed.
 */
#include "api/handlers/workspace.h"

#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "api/handlers/registry_access.h"
#include "logging/log.h"

namespace quorvane::api::handlers::workspace {

namespace {

using registry_access::Answer;
using registry_access::empty_answer;
using registry_access::json_answer;
using registry_access::on_registry;

}  // namespace

Result<std::vector<db::workspace::Workspace>> workspaces_for_entry(db::Connection& registry,
                                                                   const db::registry::ProjectRegistry& entry) {
  std::vector<db::workspace::Workspace> workspaces;
  // A project without a workspace is an ordinary case: it gives an empty list, which
  // list_workspaces_mcp answers as 200 with []. Only a workspace that is named and cannot be read
  // is an error.
  if (!entry.workspace_id) return workspaces;
  auto workspace = db::workspace::get_workspace(registry, *entry.workspace_id);
  if (!workspace) return fail(workspace.error());
  workspaces.push_back(std::move(*workspace));
  return workspaces;
}

Response create_workspace(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateWorkspaceRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("create_workspace");
  return on_registry(*state, "create_workspace", [&](db::Connection& registry) {
    // An absent or null description is passed as empty text. update_workspace passes the optional
    // itself, because there absence has a meaning of its own.
    return json_answer(201, db::workspace::create_workspace(registry, body->name, body->description.value_or("")));
  });
}

Response list_workspaces(const app::StateHandle& state, Request&) {
  logging::Span span("list_workspaces");
  return on_registry(*state, "list_workspaces", [&](db::Connection& registry) {
    return json_answer(200, db::workspace::list_workspaces(registry));
  });
}

Response get_workspace(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  // The id is logged under workspace_id as well, the key the add and remove handlers use, so one
  // search finds a workspace's requests across them.
  logging::Span span("get_workspace", {{"id", id}, {"workspace_id", id}});
  return on_registry(*state, "get_workspace", [&](db::Connection& registry) {
    return json_answer(200, db::workspace::get_workspace(registry, id));
  });
}

Response update_workspace(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdateWorkspaceRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span("update_workspace", {{"id", id}, {"workspace_id", id}});
  return on_registry(*state, "update_workspace", [&](db::Connection& registry) {
    // The optionals are handed on unresolved so that storage can tell a field left out from one
    // given as empty text.
    return json_answer(200, db::workspace::update_workspace(registry, id, body->name, body->description));
  });
}

Response delete_workspace(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("delete_workspace", {{"id", id}, {"workspace_id", id}});
  return on_registry(*state, "delete_workspace", [&](db::Connection& registry) {
    // There is no row to return on success, but a refusal, such as a workspace that still has
    // projects, reaches the caller through the same wrapper.
    return empty_answer(db::workspace::delete_workspace(registry, id));
  });
}

Response list_workspace_projects(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("list_workspace_projects", {{"id", id}, {"workspace_id", id}});
  return on_registry(*state, "list_workspace_projects", [&](db::Connection& registry) {
    return json_answer(200, db::registry::list_registry_entries_by_workspace(registry, id));
  });
}

Response add_workspace_project(const app::StateHandle& state, Request& request) {
  // Has to come before the span, which records body->project_id; a failed parse leaves no body to
  // read it from.
  auto body = extract::json_body<AddWorkspaceProjectRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span("add_workspace_project", {{"workspace_id", id}, {"project_id", body->project_id}});
  return on_registry(*state, "add_workspace_project", [&](db::Connection& registry) {
    return json_answer(200, db::workspace::add_workspace_project(registry, id, body->project_id));
  });
}

Response remove_workspace_project(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  // The project comes from the path here, whereas add_workspace_project takes it from the body.
  const std::string project_id(request.param("project_id"));
  logging::Span span("remove_workspace_project", {{"workspace_id", id}, {"project_id", project_id}});
  return on_registry(*state, "remove_workspace_project", [&](db::Connection& registry) {
    return empty_answer(db::workspace::remove_workspace_project(registry, id, project_id));
  });
}

Response list_workspaces_mcp(const app::StateHandle& state, Request& request) {
  const auto* scope = support::scope_of(request);
  logging::Span span("list_workspaces_mcp", {{"project_id", support::scope_project_id(scope)}});
  if (!scope) return support::refuse_unscoped("list_workspaces_mcp");
  // The return type is written out because the branches return different types, std::unexpected
  // and the result of json_answer, and a lambda can deduce only one.
  return on_registry(*state, "list_workspaces_mcp", [&](db::Connection& registry) -> Answer {
    // The workspace is found through the caller's own registry entry and the request supplies no
    // workspace id, so no membership check is needed.
    auto entry = registry_access::caller_entry(registry, scope->project_id);
    if (!entry) return std::unexpected(entry.error());
    return json_answer(200, workspaces_for_entry(registry, *entry));
  });
}

Response get_workspace_mcp(const app::StateHandle& state, Request& request) {
  const auto* scope = support::scope_of(request);
  const std::string id(request.param("id"));
  logging::Span span("get_workspace_mcp",
                     {{"project_id", support::scope_project_id(scope)}, {"id", id}, {"workspace_id", id}});
  if (!scope) return support::refuse_unscoped("get_workspace_mcp");
  return on_registry(*state, "get_workspace_mcp", [&](db::Connection& registry) -> Answer {
    // The check and the read share one on_registry call and its connection. The check must stay
    // first: a caller outside the workspace gets its error, and get_workspace never runs for it.
    if (auto member = registry_access::require_workspace_member(registry, scope->project_id, id); !member) {
      return std::unexpected(member.error());
    }
    return json_answer(200, db::workspace::get_workspace(registry, id));
  });
}

Response list_workspace_projects_mcp(const app::StateHandle& state, Request& request) {
  const auto* scope = support::scope_of(request);
  const std::string id(request.param("id"));
  logging::Span span("list_workspace_projects_mcp",
                     {{"project_id", support::scope_project_id(scope)}, {"id", id}, {"workspace_id", id}});
  // The span above accepts a missing scope, but the lambda dereferences it, so this test has to
  // stay between them.
  if (!scope) return support::refuse_unscoped("list_workspace_projects_mcp");
  return on_registry(*state, "list_workspace_projects_mcp", [&](db::Connection& registry) -> Answer {
    // The same gate as in get_workspace_mcp: member projects' registry entries go only to a
    // project of that workspace.
    if (auto member = registry_access::require_workspace_member(registry, scope->project_id, id); !member) {
      return std::unexpected(member.error());
    }
    return json_answer(200, db::registry::list_registry_entries_by_workspace(registry, id));
  });
}

}  // namespace quorvane::api::handlers::workspace
