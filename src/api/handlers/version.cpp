/*
 * Serves the version history and stores snapshots: handlers parse the request, open a logging
 * span, call the database and turn the rows or the error into a Response. Refusals from a database
 * or the scope check go through one helper that logs them under the handler's name, while a
 * request that fails to parse is answered with the extractor's own error. Where both databases are
 * needed, the main one is read and released before the version database is taken, so no handler
 * here holds the two together.
 */
#include "api/handlers/version.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/extract.h"
#include "api/middleware/project_token.h"
#include "app/state.h"
#include "db/project_entities.h"
#include "db/version.h"
#include "logging/log.h"

namespace quorvane::api::handlers::version {

namespace {

using errors::ApiError;

Response refuse_version_request(std::string_view handler, const ApiError& error) {
  errors::log_answer(handler, error);
  return error.into_response();
}

// Takes the base type, so EventsMcpQuery passes through as well and only the printed type name
// differs. {:?} quotes and escapes both strings, so a line break inside an entity id cannot split
// the logged value.
std::string events_query_debug(std::string_view type_name, const EventsQuery& query) {
  const std::string limit = query.limit ? fmt::format("Some({})", *query.limit) : std::string("None");
  return fmt::format("{} {{ entity_type: {:?}, entity_id: {:?}, limit: {} }}", type_name, query.entity_type,
                     query.entity_id, limit);
}

template <typename Record>
nlohmann::ordered_json version_rows_json(const std::vector<Record>& records) {
  // Made an array explicitly: a default-constructed value is null, and with no records that null
  // would be answered instead of [].
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& record : records) array.push_back(nlohmann::ordered_json(record));
  return array;
}

// The events of one entity, newest first, under the version database alone.
Response answer_entity_events(const app::StateHandle& state, std::string_view handler, const EventsQuery& query) {
  auto version_db = app::state::committed_version_read(*state);
  // The limit goes through as given, without the default and the clamp that get_project_events
  // applies.
  auto events = db::version::get_events(*version_db, query.entity_type, query.entity_id, query.limit);
  if (!events) return refuse_version_request(handler, ApiError::from(events.error()));
  return Response::json(200, version_rows_json(*events));
}

}  // namespace

std::string EventsQuery::debug() const { return events_query_debug("EventsQuery", *this); }
std::string EventsMcpQuery::debug() const { return events_query_debug("EventsMcpQuery", *this); }

Response get_events(const app::StateHandle& state, Request& request) {
  auto query = extract::query<EventsQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span("get_events", {{"params", query->debug()}});
  return answer_entity_events(state, "get_events", *query);
}

Response get_events_mcp(const app::StateHandle& state, Request& request) {
  auto query = extract::query<EventsMcpQuery>(request);
  if (!query) return std::move(query.error());
  const auto* scope = request.extension<middleware::project_token::ProjectScope>();
  logging::Span span("get_events_mcp", {{"params", query->debug()}, {"project_id", scope ? scope->project_id : ""}});
  // Tested after the span opens, so the refusal falls inside it, and before the ownership test
  // dereferences scope.
  if (!scope) return refuse_version_request("get_events_mcp", ApiError::unauthorized("missing project scope"));
  // Declared outside the block so that the result outlives the hold on the main database, which
  // ends at the closing brace.
  Result<bool> owned;
  {
    app::state::CommittedRead main_db(*state);
    owned = db::project_entities::entity_owned_by_project(*main_db, query->entity_type, query->entity_id,
                                                          scope->project_id);
  }
  if (!owned) return refuse_version_request("get_events_mcp", ApiError::from(owned.error()));
  // The 404 repeats just the type and id the caller sent and gives no hint that the entity may
  // belong to another project.
  if (!*owned) {
    return refuse_version_request("get_events_mcp", ApiError::not_found(fmt::format("{} {} not found",
                                                                                    query->entity_type,
                                                                                    query->entity_id)));
  }
  return answer_entity_events(state, "get_events_mcp", *query);
}

namespace {

constexpr int64_t kProjectEventsDefault = 50;
constexpr int64_t kProjectEventsMax = 500;

}  // namespace

Response get_project_events(const app::StateHandle& state, Request& request) {
  auto query = extract::query<ProjectEventsQuery>(request);
  if (!query) return std::move(query.error());
  const std::string project_id(request.param("project_id"));
  logging::Span span("get_project_events", {{"project_id", project_id}});
  // Absent gives 50, 9000 gives 500 and -1 gives 0, so a negative limit here means no events, not
  // all of them. int64_t{0} is spelled out because std::clamp needs three arguments of one type.
  const int64_t limit = std::clamp(query->limit.value_or(kProjectEventsDefault), int64_t{0}, kProjectEventsMax);
  Result<db::project_entities::ProjectEntities> entities;
  {
    auto main_db = state->db->lock();
    entities = db::project_entities::list_project_entities(*main_db, project_id);
  }
  if (!entities) return refuse_version_request("get_project_events", ApiError::from(entities.error()));
  auto version_db = state->version_db.lock();
  // The main database is already released and may change before this read, so a row can carry the
  // name of an entity deleted a moment ago.
  auto events = db::version::get_events_of_entities(*version_db, entities->pairs_json, limit);
  if (!events) return refuse_version_request("get_project_events", ApiError::from(events.error()));
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& event : *events) {
    // Parentheses matter: with braces nlohmann can take the event as an initializer list and
    // produce a one-element array.
    nlohmann::ordered_json row(event);
    auto name = entities->names.find({event.entity_type, event.entity_id});
    // Null is written out so that the key is present in every row.
    row["entity_name"] = name == entities->names.end() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(name->second);
    rows.push_back(std::move(row));
  }
  return Response::json(200, rows);
}

Response list_snapshots(const app::StateHandle& state, Request&) {
  logging::Span span("list_snapshots");
  auto version_db = app::state::committed_version_read(*state);
  auto snapshots = db::version::list_snapshots(*version_db);
  if (!snapshots) return refuse_version_request("list_snapshots", ApiError::from(snapshots.error()));
  return Response::json(200, version_rows_json(*snapshots));
}

Response create_snapshot(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateSnapshotRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("create_snapshot");
  auto version_db = state->version_db.lock();
  auto id = db::version::create_snapshot(*version_db, body->project_state, body->trigger, body->label);
  if (!id) return refuse_version_request("create_snapshot", ApiError::from(id.error()));
  // Read back by id, so the answer shows the stored row and not an echo of the request.
  auto stored = db::version::get_snapshot(*version_db, *id);
  if (!stored) return refuse_version_request("create_snapshot", ApiError::from(stored.error()));
  return Response::json(201, nlohmann::ordered_json(*stored));
}

}  // namespace quorvane::api::handlers::version
