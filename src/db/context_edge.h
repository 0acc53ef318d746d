// Context edges (main-database table `context_edge`): typed, directed links between nodes.
//
// A manual edge is drawn by the user; an automatic edge ("auto") comes from edge derivation with a
// confidence in [0, 1], a verification time and its evidence as JSON text; "novicoder" edges are
// only read here. Between two nodes in one direction there is at most one edge per relationship,
// whatever its origin (a second one fails on the UNIQUE constraint as a Database error). Functions
// run on the caller's locked connection, open no transaction and touch only this table. Lists run
// oldest first, edges of one creation time by id, so their order is stable from call to call. A
// missing edge is Other "context_edge not found: {id}"; a refused relationship, self-edge or
// confidence is Other with the message below and nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::context_edge {

// requires: main lock; main read for the reads.

struct ContextEdge {
  std::string id;
  std::string source_node_id;
  std::string target_node_id;
  std::string relationship;  // "depends_on", "conflicts_with", "supersedes" or "related_to"
  std::string origin;        // "manual", "auto" or "novicoder"
  std::optional<double> confidence;
  std::optional<std::string> last_verified_at;
  std::string signals_json;  // stored JSON text, "{}" for manual edges
  std::string created_at;

  bool operator==(const ContextEdge&) const = default;
};

// The nine keys in field order; confidence and last_verified_at as null when absent.
void to_json(nlohmann::ordered_json& out, const ContextEdge& edge);
void to_json(nlohmann::json& out, const ContextEdge& edge);
// The snapshot reader: confidence and last_verified_at may be absent or null; the seven other
// keys are required strings ("missing field `{}`"); a non-object is "invalid type: {},
// expected struct ContextEdge". Serialization error.
Result<ContextEdge> context_edge_from_json(const nlohmann::json& value);
// The same from JSON text, also refusing a record key given twice ("duplicate field `{}`").
Result<ContextEdge> parse_context_edge(std::string_view text);

Result<ContextEdge> row_to_context_edge(const Statement& row);

// "invalid relationship '{}': must be depends_on, conflicts_with, supersedes, or related_to"
Status validate_relationship(std::string_view relationship);

// Relationship first, then "self-edge rejected: source and target are the same node ({})".
Result<ContextEdge> create_context_edge(Connection& conn, std::string_view source_node_id,
                                        std::string_view target_node_id, std::string_view relationship);
// As above, then "confidence must be in [0.0, 1.0], got {}" (not-a-number included).
Result<ContextEdge> create_auto_context_edge(Connection& conn, std::string_view source_node_id,
                                             std::string_view target_node_id, std::string_view relationship,
                                             double confidence, std::string_view signals_json);
Result<ContextEdge> get_context_edge(Connection& conn, std::string_view id);
// The node at either end, oldest first.
Result<std::vector<ContextEdge>> list_edges_for_node(Connection& conn, std::string_view node_id);
// (inbound: edges pointing at the node, outbound: edges leaving it), each oldest first.
Result<std::pair<std::vector<ContextEdge>, std::vector<ContextEdge>>> list_neighbors(Connection& conn,
                                                                                     std::string_view node_id);
Result<std::optional<ContextEdge>> find_edge_by_triple(Connection& conn, std::string_view source_node_id,
                                                       std::string_view target_node_id,
                                                       std::string_view relationship);
// New confidence, evidence and verification time of an automatic edge; a manual or novicoder
// edge is left alone: "no auto edge found with id {}".
Status refresh_auto_edge(Connection& conn, std::string_view id, double confidence, std::string_view signals_json);
// An automatic edge becomes manual (no confidence, no verification, "{}"), keeping its id,
// nodes, relationship and created_at; otherwise "no auto edge to promote with id {}".
Status promote_auto_to_manual(Connection& conn, std::string_view id);
Status delete_context_edge(Connection& conn, std::string_view id);
// Automatic edges whose source node belongs to the project, oldest first.
Result<std::vector<ContextEdge>> list_auto_edges_for_project(Connection& conn, std::string_view project_id);
// Every edge whose source node belongs to the project, whatever its origin, oldest first.
Result<std::vector<ContextEdge>> list_edges_from_project(Connection& conn, std::string_view project_id);
// Every edge whose source node is one of `source_ids` (a JSON array of ids), oldest first.
Result<std::vector<ContextEdge>> list_edges_from_nodes(Connection& conn, std::string_view source_ids);

// Writes many automatic edges on one connection with statements prepared once: create and
// refresh check and store exactly as create_auto_context_edge and refresh_auto_edge do, but
// read nothing back. The writer must not outlive the connection.
class AutoEdgeWriter {
 public:
  static Result<AutoEdgeWriter> prepare(Connection& conn);
  Status create(std::string_view source_node_id, std::string_view target_node_id, std::string_view relationship,
                double confidence, std::string_view signals_json);
  Status refresh(std::string_view id, double confidence, std::string_view signals_json);

 private:
  AutoEdgeWriter(Connection& conn, Statement insert, Statement update)
      : conn_(&conn), insert_(std::move(insert)), update_(std::move(update)) {}
  Connection* conn_;
  Statement insert_;
  Statement update_;
};

// Finds edges by (source, target, relationship), as find_edge_by_triple does, or by id, with
// statements prepared once; none when there is no such edge. The finder must not outlive the
// connection.
class EdgeFinder {
 public:
  static Result<EdgeFinder> prepare(Connection& conn);
  Result<std::optional<ContextEdge>> find(std::string_view source_node_id, std::string_view target_node_id,
                                          std::string_view relationship);
  Result<std::optional<ContextEdge>> find_by_id(std::string_view id);

 private:
  EdgeFinder(Statement by_triple, Statement by_id) : by_triple_(std::move(by_triple)), by_id_(std::move(by_id)) {}
  Statement by_triple_;
  Statement by_id_;
};

}  // namespace quorvane::db::context_edge
