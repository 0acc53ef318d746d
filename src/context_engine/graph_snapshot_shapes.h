// What a graph copy keeps of each node, and the rules every part of the copy shares about rows.
//
// NodeShape is a node's structure without its content (the content stays in the database and
// is read for the nodes a hook delivers). BundleIds and BundleNodes are a bundle without
// contents as a snapshot answers it; a NodeRef's id points into the snapshot that made it and
// is valid while that snapshot lives.
//
// The `detail` functions are for the copy's own parts: the key of a scope's group, the order of
// rows (created_at, then id, as the database orders them), the estimate of a shape's memory that
// the cache weighs, and the reading of a shape from a statement's row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::graph_snapshot {

// What the resolution and the drift scoring look at of a node.
struct NodeShape {
  std::string id;
  std::string type;
  std::string scope_level;
  std::string scope_name;
  std::string created_at;
  bool active = true;
  int64_t row = 0;  // the node's rowid, so a reader of its content descends one tree, not two
};

// A bundle without contents: the nodes' ids, each list in bundle order.
struct BundleIds {
  std::vector<std::string> rules;
  std::vector<std::string> specs;
  std::vector<std::string> standards;

  bool operator==(const BundleIds&) const = default;
};

// A node of a bundle as the snapshot holds it: its id and its rowid, valid while the snapshot
// lives.
struct NodeRef {
  std::string_view id;
  int64_t row = 0;
};

// A bundle's nodes, each list in bundle order, as BundleIds names them.
struct BundleNodes {
  std::vector<NodeRef> rules;
  std::vector<NodeRef> specs;
  std::vector<NodeRef> standards;
};

namespace detail {

// "level\0name": the key of a scope's group.
std::string group_key(std::string_view level, std::string_view name);
// Whether the first row comes before the second: created_at, then id.
bool older(std::string_view a_created, std::string_view a_id, std::string_view b_created, std::string_view b_id);
bool node_older(const NodeShape* a, const NodeShape* b);
// The memory a text and a shape take, about.
std::size_t text_bytes(const std::string& text);
std::size_t shape_bytes(const NodeShape& node);
// id, type, scope_level, scope_name, active, created_at, rowid from column `first` on.
Result<NodeShape> read_shape(const db::Statement& stmt, int first);

}  // namespace detail

}  // namespace quorvane::context_engine::graph_snapshot
