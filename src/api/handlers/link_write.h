// The write flow the graph's two families of links share: context edges and file mappings.
//
// A link is stored or removed under the main database's lock; then only its version event
// ("create"/"delete", the request's actor) and the automatic snapshot check follow, since a
// link has no search row, mirror or digest. create_link reads the body as the record Body (a
// refusal of the body answered as it is), stores it and answers 201 with the stored record;
// delete_link removes the link named by the path's "id" and answers 204. A store refusal maps
// through ApiError::from; a failed version event answers 500 "version log failed: {}" and the
// write stays. Each refusal is one error event named after the handler, logged under the
// family's own module; the handler's span carries ids only.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "api/errors.h"
#include "api/handlers/common.h"
#include "api/handlers/context_node.h"
#include "api/http.h"
#include "app/state.h"
#include "context_engine/graph_snapshot_cache.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "workflows/followups.h"

namespace quorvane::api::handlers::link_write {

// What tells one family of links from the other.
struct LinkFamily {
  std::string_view entity_type;  // the version log's entity type: "context_edge", "file_mapping"
  std::string_view id_field;     // the delete span's own name for the id: "edge_id", "mapping_id"
  std::source_location module;   // a place in the family's handler source: its events log there
};

// One error event named `handler`, then the error body.
Response refuse(const LinkFamily& family, std::string_view handler, const errors::ApiError& error);

// Runs the follow-ups of the link `id` (of `project_id`, empty where the link names none) under
// the held main database; answers the refusal of a failed version event, else nothing.
// requires: main lock.
std::optional<Response> follow_up(app::AppState& state, db::Connection& main_db, const LinkFamily& family,
                                  std::string_view handler, const std::string& id, const std::string& project_id,
                                  workflows::followups::Operation operation, Actor actor);

// `store(conn, body)` stores the link and answers Result<Record>; `project_of(record)` names the
// project of its version event.
template <typename Body, typename Store, typename ProjectOf>
Response create_link(const app::StateHandle& state, Request& request, const LinkFamily& family, std::string_view handler,
                     Store store, ProjectOf project_of) {
  auto body = context_node::read_record_body<Body>(request);
  if (!body) return std::move(body.error());
  logging::Span span{std::string(handler)};
  auto actor = common::extract_actor(request.headers);

  auto conn = state->db->lock();
  // Stored in a transaction of its own, so the hooks' held copy of the graph is brought up to
  // it before the commit and published the moment it lands.
  auto transaction = db::Transaction::begin(*conn);
  if (!transaction) return refuse(family, handler, errors::ApiError::from(transaction.error()));
  auto created = store(*conn, *body);
  if (!created) return refuse(family, handler, errors::ApiError::from(created.error()));
  auto prepared = context_engine::graph_snapshot::prepare_held(*conn, project_of(*created));
  if (auto committed = transaction->commit(); !committed) {
    return refuse(family, handler, errors::ApiError::from(committed.error()));
  }
  context_engine::graph_snapshot::publish_prepared(std::move(prepared));
  if (auto refused = follow_up(*state, *conn, family, handler, created->id, project_of(*created),
                               workflows::followups::Operation::Create, std::move(actor))) {
    return std::move(*refused);
  }
  return Response::json(201, nlohmann::ordered_json(*created));
}

// `remove(conn, id)` removes the link, or answers the store's refusal ("<type> not found: {id}").
Response delete_link(const app::StateHandle& state, Request& request, const LinkFamily& family, std::string_view handler,
                     Status (*remove)(db::Connection& conn, std::string_view id));

}  // namespace quorvane::api::handlers::link_write
