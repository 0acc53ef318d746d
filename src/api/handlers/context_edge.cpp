#include "api/handlers/context_edge.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/handlers/common.h"
#include "api/handlers/context_node.h"
#include "api/state.h"
#include "db/context_edge.h"
#include "logging/log.h"
#include "services/followups.h"

namespace quorvane::api::handlers::context_edge {

namespace {

namespace store = db::context_edge;
using errors::ApiError;
using services::followups::Operation;

Response refuse(std::string_view handler, const ApiError& error) {
  logging::error(handler, {{"error", error.display()}});
  return error.into_response();
}

// The version event and the snapshot check; edges have no search row, mirror or digest.
services::followups::Write edge_write(const std::string& id, Operation operation, Actor actor) {
  services::followups::Write write;
  write.entity_type = "context_edge";
  write.entity_id = id;
  write.operation = operation;
  write.actor = std::move(actor);
  write.search_index = false;
  write.snapshot_check = true;
  return write;
}

}  // namespace

Response create_context_edge(const StateHandle& state, Request& request) {
  auto body = context_node::read_record_body<CreateContextEdgeRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("create_context_edge");
  auto actor = common::extract_actor(request.headers);

  auto conn = state->db->lock();
  auto created = store::create_context_edge(*conn, body->source_node_id, body->target_node_id, body->relationship);
  if (!created) return refuse("create_context_edge", ApiError::from(created.error()));
  auto write = edge_write(created->id, Operation::Create, std::move(actor));
  if (auto followed = services::followups::after_write(*state, *conn, write); !followed) {
    return refuse("create_context_edge", ApiError::from(followed.error()));
  }
  return Response::json(201, nlohmann::ordered_json(*created));
}

Response delete_context_edge(const StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("delete_context_edge", {{"id", id}, {"edge_id", id}});
  auto actor = common::extract_actor(request.headers);

  auto conn = state->db->lock();
  if (auto deleted = store::delete_context_edge(*conn, id); !deleted) {
    return refuse("delete_context_edge", ApiError::from(deleted.error()));
  }
  auto write = edge_write(id, Operation::Delete, std::move(actor));
  if (auto followed = services::followups::after_write(*state, *conn, write); !followed) {
    return refuse("delete_context_edge", ApiError::from(followed.error()));
  }
  return Response::empty(204);
}

Response list_edges_for_node(const StateHandle& state, Request& request) {
  const std::string node_id(request.param("node_id"));
  logging::Span span("list_edges_for_node", {{"node_id", node_id}});
  Result<std::vector<store::ContextEdge>> edges;
  {
    auto conn = state->db->lock();
    edges = store::list_edges_for_node(*conn, node_id);
  }
  if (!edges) return refuse("list_edges_for_node", ApiError::from(edges.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& edge : *edges) out.push_back(nlohmann::ordered_json(edge));
  return Response::json(200, out);
}

}  // namespace quorvane::api::handlers::context_edge
