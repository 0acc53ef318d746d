/*
 * Reads and writes one boolean per project for two pairs of routes that differ in where the
 * project id comes from: the path, or the scope attached to the request. Once a handler has the
 * id, it goes through read_switch or write_switch, which look the project up before touching the
 * switch and log a refusal under the handler name passed to them.
 */
#include "api/handlers/project_settings.h"

#include "api/errors.h"
#include "api/extract.h"
#include "api/middleware/project_token.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "db/project.h"
#include "logging/log.h"

namespace quorvane::api::handlers::project_settings {

namespace {

using errors::ApiError;

using support::refuse;

Response settings_response(bool enabled) {
  return Response::json(200, nlohmann::ordered_json{{"report_hook_enabled", enabled}});
}

// The token's own project; a request without a scope never passed the project-token guard.
std::optional<std::string> scoped_project(const Request& request) {
  const auto* scope = request.extension<middleware::project_token::ProjectScope>();
  if (!scope) return std::nullopt;
  return scope->project_id;
}

Response read_switch(const app::StateHandle& state, std::string_view handler, const std::string& project_id) {
  logging::Span span(std::string(handler), {{"project_id", project_id}});
  app::state::CommittedRead conn(*state);
  // The record itself is not used; the lookup is there so that a missing project is refused with
  // get_project's error before the switch is read.
  if (auto project = db::project::get_project(*conn, project_id); !project) {
    return refuse(handler, ApiError::from(project.error()));
  }
  auto enabled = db::project::get_report_hook_enabled(*conn, project_id);
  if (!enabled) return refuse(handler, ApiError::from(enabled.error()));
  return settings_response(*enabled);
}

Response write_switch(const app::StateHandle& state, std::string_view handler, const std::string& project_id, bool enabled) {
  logging::Span span(std::string(handler), {{"project_id", project_id}});
  // One hold of the lock spans the lookup and the store, so no other user of this connection can
  // remove the project between them.
  auto conn = state->db->lock();
  if (auto project = db::project::get_project(*conn, project_id); !project) {
    return refuse(handler, ApiError::from(project.error()));
  }
  if (auto stored = db::project::set_report_hook_enabled(*conn, project_id, enabled); !stored) {
    return refuse(handler, ApiError::from(stored.error()));
  }
  return settings_response(enabled);
}

// There is no project id to record at this point, so the span carries none. It is opened here
// because the switch functions, which open the span otherwise, are not reached.
Response missing_scope(std::string_view handler) {
  logging::Span span{std::string(handler)};
  return refuse(handler, ApiError::unauthorized("missing project scope"));
}

}  // namespace

Response get_settings(const app::StateHandle& state, Request& request) {
  return read_switch(state, "get_settings", std::string(request.param("project_id")));
}

Response set_settings(const app::StateHandle& state, Request& request) {
  // The field is read as required, so the struct's initial false does not stand in for a missing
  // value.
  auto body = extract::json_body<SetProjectSettingsBody>(request);
  if (!body) return std::move(body.error());
  return write_switch(state, "set_settings", std::string(request.param("project_id")), body->report_hook_enabled);
}

Response get_settings_mcp(const app::StateHandle& state, Request& request) {
  auto project_id = scoped_project(request);
  if (!project_id) return missing_scope("get_settings_mcp");
  return read_switch(state, "get_settings_mcp", *project_id);
}

Response set_settings_mcp(const app::StateHandle& state, Request& request) {
  // The body is parsed before the scope is checked, so a bad body is reported even when the scope
  // is missing too.
  auto body = extract::json_body<SetProjectSettingsBody>(request);
  if (!body) return std::move(body.error());
  auto project_id = scoped_project(request);
  if (!project_id) return missing_scope("set_settings_mcp");
  return write_switch(state, "set_settings_mcp", *project_id, body->report_hook_enabled);
}

}  // namespace quorvane::api::handlers::project_settings
