// Reads of context nodes for many ids at once: the resolution path reads the nodes it needs in
// a few statements instead of one per node.
//
// Ids go to SQLite as bound parameters, at most kBatchSize per statement. read_nodes answers
// the nodes of the given ids that exist, keyed by id, in any project (callers filter); a row
// that does not map to a node fails the call. It runs on the caller's locked connection.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context_engine/graph_snapshot_shapes.h"
#include "core/error.h"
#include "db/context_node.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::node_batch {

// requires: main read.

inline constexpr std::size_t kBatchSize = 256;

using NodesById = std::unordered_map<std::string, db::context_node::ContextNode>;

Result<NodesById> read_nodes(db::Connection& conn, const std::vector<std::string>& ids);

// What a hook hands over of the nodes at these rowids (their id, name, type, scope level and
// content; the other fields stay empty), for a caller that knows where the rows lie: one lookup in
// the table instead of one in the id index and one in the table. Keyed by rowid; the caller
// checks the ids.
using NodesByRow = std::unordered_map<int64_t, db::context_node::ContextNode>;
Result<NodesByRow> read_nodes_at(db::Connection& conn, const std::vector<int64_t>& rows);

// The same nodes without their contents, each with its content's length in bytes and what
// `measure` answers for it (its size in each unit), measured where SQLite holds it: for a caller
// that weighs many contents to hand over a few, without a copy of each.
using Sizes = std::array<std::size_t, graph_snapshot::kWeighedUnits>;
struct MeasuredNode {
  db::context_node::ContextNode node;  // content empty
  std::size_t content_bytes = 0;
  Sizes sizes{};
};
using MeasuredByRow = std::unordered_map<int64_t, MeasuredNode>;
Result<MeasuredByRow> measure_nodes_at(db::Connection& conn, const std::vector<int64_t>& rows,
                                       const std::function<Sizes(std::string_view)>& measure);

}  // namespace quorvane::context_engine::node_batch
