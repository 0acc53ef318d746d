/*
 * Answers queries on the adapter table and reads or sets one project's adapter choice. The table
 * handlers ignore the application state; the two config handlers work on the project row and share
 * config_response, so a write answers in the same shape as a read. Failures go through
 * support::refuse with the handler's name, except a body that does not parse, whose error is
 * returned as it stands.
 */
#include "api/handlers/adapters.h"

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "db/project.h"
#include "integrations/adapters.h"
#include "logging/log.h"

namespace quorvane::api::handlers::adapters {

namespace {

using errors::ApiError;
namespace table = integrations::adapters;

using support::refuse;

// The two parts can disagree: adapter_id is the id as stored, while adapter may be the fallback
// row.
Response config_response(const db::project::Project& project) {
  nlohmann::ordered_json out;
  out["project_id"] = project.id;
  out["adapter_id"] = project.agent_adapter_id;
  out["adapter"] = table::adapter_or_fallback(project.agent_adapter_id);
  return Response::json(200, out);
}

}  // namespace

Response list_adapters(const app::StateHandle&, Request&) {
  logging::Span span{"list_adapters"};
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& adapter : table::all_adapters()) out.push_back(adapter);
  return Response::json(200, out);
}

Response get_adapter(const app::StateHandle&, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span{"get_adapter", {{"id", id}}};
  auto adapter = table::find_adapter(id);
  if (!adapter) return refuse("get_adapter", ApiError::not_found(fmt::format("adapter not found: {}", id)));
  return Response::json(200, nlohmann::ordered_json(*adapter));
}

Response get_adapter_config(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span{"get_adapter_config", {{"id", id}}};
  app::state::CommittedRead conn(*state);
  auto project = db::project::get_project(*conn, id);
  if (!project) return refuse("get_adapter_config", ApiError::from(project.error()));
  return config_response(*project);
}

Response update_adapter_config(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdateAdapterConfigRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span{"update_adapter_config", {{"id", id}}};
  // Looked up before the lock is taken, so an unknown id is refused without waiting for the
  // database.
  if (!table::find_adapter(body->adapter_id)) {
    return refuse("update_adapter_config",
                  ApiError::bad_request(fmt::format("invalid adapter_id: {}", body->adapter_id)));
  }
  auto conn = state->db->lock();
  // Arguments are matched by position: the six nullopt values leave their fields as they are, and
  // the adapter id must stay in the seventh optional place.
  auto project = db::project::update_project(*conn, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, body->adapter_id);
  if (!project) return refuse("update_adapter_config", ApiError::from(project.error()));
  return config_response(*project);
}

}  // namespace quorvane::api::handlers::adapters
