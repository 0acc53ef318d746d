// A project's graph as one read finds it, and the parts' access to a snapshot's members.
//
// GraphSnapshot::Base is the base of every snapshot: the project's nodes oldest first (created_at,
// then id) with an index by id and their groups by scope; the "depends_on" edges whose two ends
// are both the project's, oldest first, with each node's links to the other ends; and the
// project's file mappings compiled into a matcher, with the place of each mapping's node. It is
// never changed once read, and is shared by every snapshot grown from it.
//
// Access::read_base reads it on `conn` inside the read transaction the caller holds: the nodes
// from the paging index (their contents are never read), the edges by their source, then the
// mappings. When `previous` is given and the journal shows no mapping change of the project
// since its position, its matcher serves as it is; otherwise the mappings are compiled anew
// with `previous`'s matcher lending the sets it compiled, and the new matcher is shared with the
// database path under the project's mapping stamp. With `previous`, the nodes the journal shows
// unchanged since its position keep the weights its hooks measured (graph_snapshot_shapes.h).
// GraphSnapshot::read (graph_snapshot.h) wraps
// it in a ReadTransaction and sets the journal positions the snapshot is valid between.
//
// Access is the copy's parts' way to a snapshot's private members; ReadTransaction begins a read
// transaction unless the connection is already in one, and ends only one it began.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context_engine/graph_snapshot.h"
#include "context_engine/mapping_matcher.h"
#include "core/error.h"
#include "db/context_graph_change.h"
#include "db/read_transaction.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::graph_snapshot {

namespace journal = db::context_graph_change;

// The graph as one read found it.
struct GraphSnapshot::Base {
  struct Edge {
    std::string id;
    std::string created_at;
  };
  struct Link {
    uint32_t edge;
    uint32_t other;
  };
  std::vector<NodeShape> nodes;  // oldest first (created_at, then id)
  std::unordered_map<std::string_view, uint32_t> index;
  // "level\0name" -> nodes of that scope, oldest first.
  std::unordered_map<std::string, std::vector<uint32_t>> groups;
  std::vector<Edge> edges;  // the "depends_on" edges within the project, oldest first
  // Per node, the other ends of its edges, either direction, in the edges' order.
  std::vector<std::vector<Link>> neighbours;
  std::shared_ptr<const mapping_matcher::MappingMatcher> matcher;
  // Per mapping of the matcher, the place of its node among `nodes`; kNoNode when the base does
  // not hold it.
  std::vector<uint32_t> mapping_nodes;
  static constexpr uint32_t kNoNode = UINT32_MAX;
  std::size_t bytes = 0;
};

namespace detail {

// Ends a read transaction this module began.
class ReadTransaction {
 public:
  // requires: the connection's lock, for the guard's whole life.
  explicit ReadTransaction(db::Connection& conn) : conn_(conn) {}
  Status begin() {
    if (!conn_.autocommit()) return {};
    if (auto s = db::read_transaction::begin(conn_); !s) return s;
    began_ = true;
    return {};
  }
  ~ReadTransaction() {
    if (began_) (void)db::read_transaction::rollback(conn_);
  }

 private:
  db::Connection& conn_;
  bool began_ = false;
};

}  // namespace detail

// The module's own access to a snapshot's parts.
struct Access {
  static std::shared_ptr<GraphSnapshot> make() { return std::shared_ptr<GraphSnapshot>(new GraphSnapshot()); }
  static void set(GraphSnapshot& s, std::shared_ptr<const GraphSnapshot::Base> base,
                  std::shared_ptr<const GraphSnapshot::Overlay> overlay, int64_t position, int64_t valid_from) {
    s.base_ = std::move(base);
    s.overlay_ = std::move(overlay);
    s.position_ = position;
    s.valid_from_ = valid_from;
    s.verified_.store(position);
  }
  static const GraphSnapshot::Base& base(const GraphSnapshot& s) { return *s.base_; }
  static const GraphSnapshot::Overlay* overlay(const GraphSnapshot& s) { return s.overlay_.get(); }
  static int64_t valid_from(const GraphSnapshot& s) { return s.valid_from_; }
  static std::atomic<int64_t>& verified(const GraphSnapshot& s) { return s.verified_; }

  // requires: main read, inside a read transaction.
  static Result<std::shared_ptr<const GraphSnapshot::Base>> read_base(db::Connection& conn,
                                                                      std::string_view project_id,
                                                                      const GraphSnapshot* previous);
  // `below`'s layers with `layer` on top; small neighbours merged, and never more than
  // kMaxLayers.
  static std::shared_ptr<const GraphSnapshot::Overlay> stacked(const GraphSnapshot::Overlay* below,
                                                               std::shared_ptr<const GraphSnapshot::Layer> layer);
  // requires: main read, inside a read transaction.
  static Result<std::shared_ptr<const GraphSnapshot>> with_changes(db::Connection& conn, const GraphSnapshot& from,
                                                                   std::string_view project_id,
                                                                   const std::vector<journal::Change>& changes,
                                                                   int64_t position);
};

}  // namespace quorvane::context_engine::graph_snapshot
