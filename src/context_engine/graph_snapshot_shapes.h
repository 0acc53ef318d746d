// What a graph copy keeps of each node, and the rules every part of the copy shares about rows.
//
// NodeShape is a node's structure without its content (the content stays in the database and
// is read for the nodes a hook delivers). A shape may also keep what a hook weighs the node by
// (NodeWeight), measured the first time a hook weighs it, and the content a hook handed over
// (KeptContent), within a bound for the whole process. BundleIds and BundleNodes are a bundle without
// contents as a snapshot answers it; a NodeRef's id points into the snapshot that made it and
// is valid while that snapshot lives.
//
// The `detail` functions are for the copy's own parts: the key of a scope's group, the order of
// rows (created_at, then id, as the database orders them), the estimate of a shape's memory that
// the cache weighs, and the reading of a shape from a statement's row.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::graph_snapshot {

// The units a hook answer's size is counted in (integrations::adapters::TextUnit's values).
inline constexpr std::size_t kWeighedUnits = 3;

// What a hook weighs a node by before it reads the node's content: its name, and its content's
// length in bytes and its size in each unit (indexed by the unit's value). A folder's first
// answers weigh a hundred nodes to hand over a few; kept with the node's shape, the weighing of
// the next answers in that folder reads nothing from the database. A change of a node's name or
// content is journalled like one of its structure (db/context_graph_change.h), so an edited node
// comes in a new shape with nothing measured: a weight describes the shape's node as it stands.
struct NodeWeight {
  std::string name;
  std::size_t content_bytes = 0;
  std::array<std::size_t, kWeighedUnits> sizes{};
};

// A node's content as a hook answer hands it over (in its envelope), kept with the node's shape
// once read: every new session's first answers in a folder hand over the same leading nodes, and
// with their contents kept they read no row. Like a weight it describes the shape's node as it
// stands (an edit of the node's name, content, type or scope brings a new shape).
//
// What all the kept contents of the process hold together is bounded (kKeptContentBytes): a
// content is kept only while the bound has room, and gives its bytes back when the last shape
// holding it goes (its copy freed, at the latest after the copy's idle release). A content is
// shared, not copied, between the shapes that describe the node in the same state.
class KeptContent {
 public:
  static constexpr std::size_t kKeptContentBytes = std::size_t{8} << 20;

  // `text`, moved out of it, or null (and `text` as it was) when the bound has no room for it.
  static std::shared_ptr<const KeptContent> take(std::string& text);
  // The bytes all kept contents hold now.
  static std::size_t held_bytes();

  const std::string& text() const { return text_; }

  KeptContent(const KeptContent&) = delete;
  KeptContent& operator=(const KeptContent&) = delete;
  ~KeptContent();

 private:
  KeptContent(std::string text, std::size_t counted) : text_(std::move(text)), counted_(counted) {}
  std::string text_;
  std::size_t counted_;  // what it took of the bound
};

// A NodeWeight measured once and then shared by every thread reading the shape: the first one
// kept stays; and the same for the node's content (KeptContent), kept later, once an answer hands
// the node over. A copy of the shape (a layer merged into another) keeps a copy of the weight and
// shares the content: both shapes describe the node in the same state.
class WeightSlot {
 public:
  WeightSlot() = default;
  WeightSlot(const WeightSlot& other) : weight_(copy_of(other)), content_(other.content()) {}
  WeightSlot(WeightSlot&& other) noexcept
      : weight_(other.weight_.exchange(nullptr)), content_(other.content_.exchange(nullptr)) {}
  WeightSlot& operator=(const WeightSlot& other) {
    if (this != &other) {
      delete weight_.exchange(copy_of(other));
      content_.store(other.content());
    }
    return *this;
  }
  WeightSlot& operator=(WeightSlot&& other) noexcept {
    if (this != &other) {
      delete weight_.exchange(other.weight_.exchange(nullptr));
      content_.store(other.content_.exchange(nullptr));
    }
    return *this;
  }
  ~WeightSlot() { delete weight_.load(); }

  // The weight kept, or null.
  const NodeWeight* get() const { return weight_.load(std::memory_order_acquire); }
  // Keeps `weight` unless another was kept first.
  void keep(NodeWeight weight) const;

  // The content kept, or null.
  std::shared_ptr<const KeptContent> content() const { return content_.load(std::memory_order_acquire); }
  // Keeps `content` unless another was kept first (a null one keeps nothing).
  void keep_content(std::shared_ptr<const KeptContent> content) const;

 private:
  static const NodeWeight* copy_of(const WeightSlot& other) {
    const NodeWeight* weight = other.get();
    return weight ? new NodeWeight(*weight) : nullptr;
  }
  mutable std::atomic<const NodeWeight*> weight_{nullptr};
  mutable std::atomic<std::shared_ptr<const KeptContent>> content_;
};

// What the resolution and the drift scoring look at of a node.
struct NodeShape {
  std::string id;
  std::string type;
  std::string scope_level;
  std::string scope_name;
  std::string created_at;
  bool active = true;
  int64_t row = 0;  // the node's rowid, so a reader of its content descends one tree, not two
  WeightSlot weight;
};

// A bundle without contents: the nodes' ids, each list in bundle order.
struct BundleIds {
  std::vector<std::string> rules;
  std::vector<std::string> specs;
  std::vector<std::string> standards;

  bool operator==(const BundleIds&) const = default;
};

// A node of a bundle as the snapshot holds it: its id, its rowid and its shape (for the weight
// it keeps), valid while the snapshot lives. A reference made otherwise has no shape.
struct NodeRef {
  std::string_view id;
  int64_t row = 0;
  const NodeShape* shape = nullptr;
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
