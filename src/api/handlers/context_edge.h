// The context-edge endpoints of the user interface (/api/v1/internal).
//
// create_context_edge draws a manual edge between two nodes: 201 with the edge (origin
// "manual", confidence and last_verified_at null, signals_json "{}"). delete_context_edge
// removes an edge of any origin: 204, or 404 "context_edge not found: {id}".
// list_edges_for_node answers every edge at either end of a node as a plain array, oldest
// first (edges of one creation time by id); an unknown node gives []. Each write logs one
// version event ("create"/"delete", the request's actor) and runs the automatic snapshot check;
// nothing else follows an edge write. A failed version event answers 500 "version log failed:
// {}" and the write stays. Store refusals map through ApiError::from: a relationship other than
// the four answers 400; a self-edge, an unknown node or a repeated (source, target,
// relationship) answer 500, whatever ids the message quotes. Spans carry ids only.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "api/http.h"

namespace quorvane::api::handlers::context_edge {

struct CreateContextEdgeRequest {
  static constexpr std::string_view kRecordName = "CreateContextEdgeRequest";
  static constexpr std::array<std::string_view, 3> kFields = {"source_node_id", "target_node_id", "relationship"};

  std::string source_node_id;
  std::string target_node_id;
  std::string relationship;

  template <typename R>
  void read(R& r) {
    r.required("source_node_id", source_node_id);
    r.required("target_node_id", target_node_id);
    r.required("relationship", relationship);
  }
};

Response create_context_edge(const app::StateHandle& state, Request& request);
Response delete_context_edge(const app::StateHandle& state, Request& request);
Response list_edges_for_node(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::context_edge
