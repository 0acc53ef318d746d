#include "api/handlers/project.h"

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/common.h"
#include "api/handlers/handler_support.h"
#include "api/handlers/project_ownership.h"
#include "api/handlers/validation.h"
#include "api/middleware/project_token.h"
#include "app/state.h"
#include "db/pagination.h"
#include "db/project.h"
#include "db/registry_sync.h"
#include "integrations/adapters.h"
#include "logging/log.h"
#include "workflows/followups.h"
#include "workflows/project_cleanup.h"
#include "workflows/project_root.h"

namespace quorvane::api::handlers::project {

namespace {

namespace pagination = db::pagination;
using errors::ApiError;
using workflows::followups::Operation;
using support::Checked;
using support::first_refusal;
using support::optional_check;
using support::refuse;

Response project_response(int status, const db::project::Project& project) {
  return Response::json(status, nlohmann::ordered_json(project));
}

// The project's MCP token is a credential: plain reads leave it out, so it does not sit in
// every cache and log of the page; a reader that shows it asks with `include=mcp_token`.
nlohmann::ordered_json without_mcp_token(const db::project::Project& project) {
  nlohmann::ordered_json out(project);
  out.erase("mcp_token");
  return out;
}

bool asks_for_mcp_token(const Request& request) {
  auto pairs = extract::query_pairs(request.query);
  if (!pairs) return false;
  for (const auto& [name, value] : *pairs) {
    if (name == "include" && value == "mcp_token") return true;
  }
  return false;
}

Checked validate_create(const CreateProjectRequest& body) {
  using namespace validation;
  return first_refusal({
      [&] { return validate_name("name", body.name); },
      [&] { return validate_text("goal_statement", body.goal_statement); },
      [&] { return optional_check(validate_text, "description", body.description); },
      [&] { return optional_check(validate_json, "tech_stack", body.tech_stack); },
      [&] { return optional_check(validate_json, "constraints", body.constraints); },
      [&] { return optional_check(validate_json, "non_goals", body.non_goals); },
      [&] { return optional_check(validate_name, "agent_adapter_id", body.agent_adapter_id); },
  });
}

Checked validate_update(const UpdateProjectRequest& body) {
  using namespace validation;
  return first_refusal({
      [&] { return optional_check(validate_name, "name", body.name); },
      [&] { return optional_check(validate_text, "description", body.description); },
      [&] { return optional_check(validate_text, "goal_statement", body.goal_statement); },
      [&] { return optional_check(validate_json, "tech_stack", body.tech_stack); },
      [&] { return optional_check(validate_json, "constraints", body.constraints); },
      [&] { return optional_check(validate_json, "non_goals", body.non_goals); },
      [&] { return optional_check(validate_name, "agent_adapter_id", body.agent_adapter_id); },
  });
}

workflows::followups::Write project_write(const std::string& id, Operation operation, common::Actor actor) {
  workflows::followups::Write write;
  write.entity_type = "project";
  write.entity_id = id;
  write.project_id = id;
  write.operation = operation;
  write.actor = std::move(actor);
  return write;
}

}  // namespace

Response list_projects_handler(const app::StateHandle& state, Request& request) {
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  logging::Span span("list_projects_handler", {{"pagination", params->debug()}});
  const uint32_t limit = pagination::effective_limit(*params);
  auto rows = app::state::read_committed(
      *state, [&](db::Connection& conn) { return db::project::list_projects_paginated(conn, limit, params->after); });
  if (!rows) return refuse("list_projects_handler", ApiError::from(rows.error()));
  auto page = pagination::PaginatedResponse<db::project::Project>::from_results(std::move(*rows), limit,
                                                                                db::project::project_cursor);
  nlohmann::ordered_json answer = page.to_json();
  for (auto& row : answer["data"]) row.erase("mcp_token");
  return Response::json(200, answer);
}

Response create_project(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateProjectRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("create_project");
  if (auto valid = validate_create(*body); !valid) return refuse("create_project", valid.error());
  auto actor = common::extract_actor(request.headers);

  db::project::Project created;
  {
    auto conn = state->db->lock();
    auto stored =
        db::project::create_project(*conn, body->name, body->goal_statement, body->description, body->tech_stack,
                                    body->constraints, body->non_goals, body->agent_adapter_id);
    if (!stored) return refuse("create_project", ApiError::from(stored.error()));
    created = std::move(*stored);
    auto write = project_write(created.id, Operation::Create, std::move(actor));
    write.spec_node_sync = true;
    write.markdown_mirror = true;
    if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
      return refuse("create_project", ApiError::from(followed.error()));
    }
  }
  // With the main database released: every project gets its registry entry, so that it can be
  // given a folder.
  db::registry_sync::register_project(state->registry_db, created.id, created.name, "create");
  // The MCP server learns the new project's token from the manifest, at once.
  workflows::followups::sync_manifest(state, created.id, "manifest sync after project create failed (non-fatal)");
  return project_response(201, created);
}

Response get_project(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("get_project", {{"project_id", id}});
  if (auto owned = project_ownership::check_ownership(*state, id, request.headers); !owned)
    return refuse("get_project", owned.error());
  app::state::CommittedRead conn(*state);
  auto project = db::project::get_project(*conn, id);
  if (!project) return refuse("get_project", ApiError::from(project.error()));
  if (asks_for_mcp_token(request)) {
    // With the token, the address it opens: together they are the MCP entry a user copies into
    // an agent the application does not install, as the installers write it for the others.
    nlohmann::ordered_json out(*project);
    out["mcp_url"] = fmt::format("http://127.0.0.1:{}/mcp", static_cast<uint16_t>(state->mcp_port));
    return Response::json(200, out);
  }
  return Response::json(200, without_mcp_token(*project));
}

Response get_project_mcp(const app::StateHandle& state, Request& request) {
  const auto* scope = request.extension<middleware::project_token::ProjectScope>();
  const std::string id = scope ? scope->project_id : std::string();
  logging::Span span("get_project_mcp", {{"project_id", id}});
  if (!scope) return refuse("get_project_mcp", ApiError::unauthorized("missing project scope"));
  app::state::CommittedRead conn(*state);
  auto project = db::project::get_project(*conn, id);
  if (!project) return refuse("get_project_mcp", ApiError::from(project.error()));
  // The agent hands every answer to its model provider: the token that opens this route stays here.
  nlohmann::ordered_json answer = without_mcp_token(*project);
  // Each agent is told its own adapter, not the one installed last: the header its MCP entry
  // sends names it, when it is one the adapter table knows.
  if (auto agent = request.headers.get("X-Quorvane-Agent"); agent && integrations::adapters::find_adapter(*agent)) {
    answer["agent_adapter_id"] = std::string(*agent);
  }
  return Response::json(200, answer);
}

Response update_project(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdateProjectRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span("update_project", {{"project_id", id}});
  if (auto valid = validate_update(*body); !valid) return refuse("update_project", valid.error());
  if (auto owned = project_ownership::check_ownership(*state, id, request.headers); !owned) {
    return refuse("update_project", owned.error());
  }
  auto actor = common::extract_actor(request.headers);

  db::project::Project updated;
  Status followed;
  {
    auto conn = state->db->lock();
    auto before = db::project::get_project(*conn, id);
    if (!before) return refuse("update_project", ApiError::from(before.error()));
    auto after =
        db::project::update_project(*conn, id, body->name, body->description, body->goal_statement, body->tech_stack,
                                    body->constraints, body->non_goals, body->agent_adapter_id);
    if (!after) return refuse("update_project", ApiError::from(after.error()));
    updated = std::move(*after);

    auto write = project_write(id, Operation::Update, std::move(actor));
    // Only the descriptive texts are versioned; stack, lists and adapter changes are stored only.
    write.changes = {{"name", before->name, updated.name},
                     {"description", before->description, updated.description},
                     {"goal_statement", before->goal_statement, updated.goal_statement}};
    write.spec_node_sync = true;
    write.snapshot_check = true;
    write.markdown_mirror = true;
    write.session_digest = true;
    followed = workflows::followups::after_write(*state, *conn, write);
  }
  // The change is stored whatever the follow-ups answered: the entry takes the stored name.
  db::registry_sync::register_project(state->registry_db, id, updated.name, "update");
  if (!followed) return refuse("update_project", ApiError::from(followed.error()));
  workflows::followups::sync_manifest(state, id, "manifest sync after project update failed (non-fatal)");
  return project_response(200, updated);
}

Response delete_project(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("delete_project", {{"project_id", id}});
  if (auto owned = project_ownership::check_ownership(*state, id, request.headers); !owned) {
    return refuse("delete_project", owned.error());
  }
  auto actor = common::extract_actor(request.headers);
  {
    auto conn = state->db->lock();
    if (auto exists = db::project::get_project(*conn, id); !exists) {
      return refuse("delete_project", ApiError::from(exists.error()));
    }
  }
  // While the project still resolves to its folder and token; no hook then runs for it there.
  workflows::project_cleanup::remove_installed(*state, id);
  Status followed;
  {
    auto conn = state->db->lock();
    if (auto deleted = db::project::delete_project(*conn, id); !deleted) {
      return refuse("delete_project", ApiError::from(deleted.error()));
    }
    auto write = project_write(id, Operation::Delete, std::move(actor));
    followed = workflows::followups::after_write(*state, *conn, write);
  }
  // The project is gone whatever the follow-ups answered, and so goes its registry entry.
  db::registry_sync::forget_project(state->registry_db, id);
  if (!followed) return refuse("delete_project", ApiError::from(followed.error()));
  // Both databases are released: the watcher stop and the manifest take what they need.
  if (state->watcher_manager->active_project_id() == id) state->watcher_manager->stop();
  workflows::followups::sync_manifest(state, id, "manifest sync after project delete failed (non-fatal)");
  return Response::empty(204);
}

}  // namespace quorvane::api::handlers::project
