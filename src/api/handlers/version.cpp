#include "api/handlers/version.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/extract.h"
#include "api/middleware/project_token.h"
#include "app/state.h"
#include "db/version.h"
#include "logging/log.h"

namespace quorvane::api::handlers::version {

namespace {

using errors::ApiError;

Response refuse_version_request(std::string_view handler, const ApiError& error) {
  logging::error(handler, {{"error", error.display()}});
  return error.into_response();
}

std::string events_query_debug(std::string_view type_name, const EventsQuery& query) {
  const std::string limit = query.limit ? fmt::format("Some({})", *query.limit) : std::string("None");
  return fmt::format("{} {{ entity_type: {:?}, entity_id: {:?}, limit: {} }}", type_name, query.entity_type,
                     query.entity_id, limit);
}

template <typename Record>
nlohmann::ordered_json version_rows_json(const std::vector<Record>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& record : records) array.push_back(nlohmann::ordered_json(record));
  return array;
}

// The events of one entity, newest first, under the version database alone.
Response answer_entity_events(const StateHandle& state, std::string_view handler, const EventsQuery& query) {
  auto version_db = state::committed_version_read(*state);
  auto events = db::version::get_events(*version_db, query.entity_type, query.entity_id, query.limit);
  if (!events) return refuse_version_request(handler, ApiError::from(events.error()));
  return Response::json(200, version_rows_json(*events));
}

// The ownership test of each entity type: the query that finds the entity in the project.
struct EntityOwnershipTest {
  std::string_view entity_type;
  std::string_view sql;  // ?1 the entity id, ?2 the project id; empty: the id is the project's own
};

constexpr EntityOwnershipTest kEntityOwnershipTests[] = {
    {"project", ""},
    {"constraint", ""},
    {"phase", "SELECT 1 FROM phase WHERE id = ?1 AND project_id = ?2"},
    {"task", "SELECT 1 FROM task t JOIN phase p ON p.id = t.phase_id WHERE t.id = ?1 AND p.project_id = ?2"},
    {"decision", "SELECT 1 FROM decision_log WHERE id = ?1 AND project_id = ?2"},
    {"hook", "SELECT 1 FROM hook WHERE id = ?1 AND project_id = ?2"},
    {"context_node", "SELECT 1 FROM context_node WHERE id = ?1 AND project_id = ?2"},
    // An edge belongs to the project of its source node.
    {"context_edge",
     "SELECT 1 FROM context_edge e JOIN context_node n ON n.id = e.source_node_id WHERE e.id = ?1 AND n.project_id = "
     "?2"},
    {"file_mapping", "SELECT 1 FROM file_mapping WHERE id = ?1 AND project_id = ?2"},
};

}  // namespace

std::string EventsQuery::debug() const { return events_query_debug("EventsQuery", *this); }
std::string EventsMcpQuery::debug() const { return events_query_debug("EventsMcpQuery", *this); }

Result<bool> entity_owned_by_project(db::Connection& main_db, std::string_view entity_type,
                                     std::string_view entity_id, std::string_view project_id) {
  for (const auto& test : kEntityOwnershipTests) {
    if (test.entity_type != entity_type) continue;
    if (test.sql.empty()) return entity_id == project_id;
    return main_db.query_exists(test.sql, entity_id, project_id);
  }
  return false;
}

Response get_events(const StateHandle& state, Request& request) {
  auto query = extract::query<EventsQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span("get_events", {{"params", query->debug()}});
  return answer_entity_events(state, "get_events", *query);
}

Response get_events_mcp(const StateHandle& state, Request& request) {
  auto query = extract::query<EventsMcpQuery>(request);
  if (!query) return std::move(query.error());
  const auto* scope = request.extension<middleware::project_token::ProjectScope>();
  logging::Span span("get_events_mcp", {{"params", query->debug()}, {"project_id", scope ? scope->project_id : ""}});
  if (!scope) return refuse_version_request("get_events_mcp", ApiError::unauthorized("missing project scope"));
  Result<bool> owned;
  {
    state::CommittedRead main_db(*state);
    owned = entity_owned_by_project(*main_db, query->entity_type, query->entity_id, scope->project_id);
  }
  if (!owned) return refuse_version_request("get_events_mcp", ApiError::from(owned.error()));
  if (!*owned) {
    return refuse_version_request("get_events_mcp", ApiError::not_found(fmt::format("{} {} not found",
                                                                                    query->entity_type,
                                                                                    query->entity_id)));
  }
  return answer_entity_events(state, "get_events_mcp", *query);
}

Response list_snapshots(const StateHandle& state, Request&) {
  logging::Span span("list_snapshots");
  auto version_db = state::committed_version_read(*state);
  auto snapshots = db::version::list_snapshots(*version_db);
  if (!snapshots) return refuse_version_request("list_snapshots", ApiError::from(snapshots.error()));
  return Response::json(200, version_rows_json(*snapshots));
}

Response create_snapshot(const StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateSnapshotRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("create_snapshot");
  auto version_db = state->version_db.lock();
  auto id = db::version::create_snapshot(*version_db, body->project_state, body->trigger, body->label);
  if (!id) return refuse_version_request("create_snapshot", ApiError::from(id.error()));
  auto stored = db::version::get_snapshot(*version_db, *id);
  if (!stored) return refuse_version_request("create_snapshot", ApiError::from(stored.error()));
  return Response::json(201, nlohmann::ordered_json(*stored));
}

}  // namespace quorvane::api::handlers::version
