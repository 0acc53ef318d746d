/*
 * Handles the creating, deleting and listing of edges between context nodes. The two writes hand
 * their flow to link_write and supply only what is particular to an edge: the store call, the
 * wording of a refusal and the project of the version event. The listing reads the store directly
 * and borrows only link_write's refusal.
 */
#include "api/handlers/context_edge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <source_location>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/handlers/link_write.h"
#include "app/state.h"
#include "db/constraint.h"
#include "db/context_edge.h"
#include "logging/log.h"

namespace quorvane::api::handlers::context_edge {

namespace {

namespace store = db::context_edge;
using errors::ApiError;

// Shared by all three handlers, so their refusals carry the same entity name. The source location
// is captured here and therefore points into this file, not into the shared link code.
constexpr link_write::LinkFamily kEdges{"context_edge", "edge_id", std::source_location::current()};

}  // namespace

Response create_context_edge(const app::StateHandle& state, Request& request) {
  return link_write::create_link<CreateContextEdgeRequest>(
      state, request, kEdges, "create_context_edge",
      [](db::Connection& conn, const CreateContextEdgeRequest& body) -> Result<store::ContextEdge> {
        // The refusal below is built only after the store has failed, so a successful insert does
        // no extra work for it.
        auto created = store::create_context_edge(conn, body.source_node_id, body.target_node_id, body.relationship);
        if (created) return created;
        // A node that does not exist, or the same edge twice, is the caller's mistake.
        return fail(db::constraint::write_refusal(
            conn, created.error(), {{"context_node", body.source_node_id}, {"context_node", body.target_node_id}},
            fmt::format("context_edge already exists: {} {} {}", body.source_node_id, body.relationship,
                        body.target_node_id)));
      },
      // An edge joins two nodes; its version event names no project.
      [](const store::ContextEdge&) { return std::string(); });
}

Response delete_context_edge(const app::StateHandle& state, Request& request) {
  return link_write::delete_link(state, request, kEdges, "delete_context_edge", store::delete_context_edge);
}

Response list_edges_for_node(const app::StateHandle& state, Request& request) {
  const std::string node_id(request.param("node_id"));
  logging::Span span("list_edges_for_node", {{"node_id", node_id}});
  Result<std::vector<store::ContextEdge>> edges;
  {
    // The connection lives only in this block, so the JSON is built after it has been given back.
    app::state::CommittedRead conn(*state);
    edges = store::list_edges_for_node(*conn, node_id);
  }
  if (!edges) return link_write::refuse(kEdges, "list_edges_for_node", ApiError::from(edges.error()));
  // An explicit array keeps a node without edges at []; a default-constructed JSON value would be
  // written as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& edge : *edges) out.push_back(nlohmann::ordered_json(edge));
  return Response::json(200, out);
}

}  // namespace quorvane::api::handlers::context_edge
