// What changed since a snapshot's base, as a stack of layers.
//
// What changed since the base, as a stack of layers, oldest first. A layer holds every node,
// edge and mapping that its changes touched as it then stood (none: gone, or no longer the
// project's), and indexes over them: its nodes by scope, its "depends_on" edges by end, its
// mappings compiled into a matcher. An entry of a layer holds unless a layer above it has the
// same row. A new snapshot shares the layers below with the one it grew from and adds one of
// its own. Small layers merge as they come (one that grows to half the size of the one below
// it joins it), so an update copies about what it changed and a few small layers; large ones
// stay apart until the whole graph is read anew, and lookups look at a dozen layers at most.
//
// Access::with_changes (graph_snapshot_base.h) makes the snapshot that follows `from` by the
// journal's changes: it reads each changed node, edge and mapping by id on `conn` (in batches;
// a row gone, or no longer the project's, is held as none), notes the groups the nodes were in
// below, indexes the layer and stacks it over `from`'s layers; the base stays shared. It
// answers `from`'s overlay unchanged when the changes touched nothing. Access::stacked keeps the
// stack at kMaxLayers at most, merging the two neighbours smallest together.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "context_engine/graph_snapshot.h"
#include "context_engine/mapping_matcher.h"

namespace quorvane::context_engine::graph_snapshot {

// An id with its hash worked out once, for looking it up in every layer of a stack: hashing the
// id again for each layer was most of the time a hook's bundle took while writers kept the
// stack a dozen layers deep.
struct HashedText {
  explicit HashedText(std::string_view text_) : text(text_), hash(std::hash<std::string_view>{}(text_)) {}
  std::string_view text;
  std::size_t hash;
  friend bool operator==(const HashedText& a, const std::string& b) { return a.text == b; }
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  std::size_t operator()(const HashedText& text) const { return text.hash; }
};
template <typename T>
using ById = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

struct GraphSnapshot::EdgeShape {
  std::string id;
  std::string created_at;
  std::string source;
  std::string target;
  bool depends_on = false;
};

struct GraphSnapshot::Layer {
  ById<std::optional<NodeShape>> nodes;
  ById<std::optional<EdgeShape>> edges;
  ById<std::optional<mapping_matcher::Mapping>> mappings;

  // The groups a node of this layer is in, or was in just below it.
  std::unordered_set<std::string, TextHash, std::equal_to<>> touched_groups;
  std::unordered_map<std::string, std::vector<const NodeShape*>> groups;  // oldest first
  std::unordered_map<std::string_view, std::vector<const EdgeShape*>> edges_by_node;
  std::shared_ptr<const mapping_matcher::MappingMatcher> matcher;  // the live mappings; null when none

  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  std::size_t size() const { return nodes.size() + edges.size() + mappings.size(); }
  // Notes the groups its nodes were in on the state it is laid over.
  void touch(const GraphSnapshot& below);
  // Builds the indexes over its own entries; `previous` lends compiled mapping sets.
  void index(const mapping_matcher::MappingMatcher* previous);
  // The two as one layer, `upper` winning.
  static std::shared_ptr<const Layer> merge(const Layer& lower, const Layer& upper);
};

struct GraphSnapshot::Overlay {
  std::vector<std::shared_ptr<const Layer>> layers;  // oldest first

  std::size_t size() const {
    std::size_t total = 0;
    for (const auto& layer : layers) total += layer->size();
    return total;
  }
  std::size_t mapping_changes() const {
    std::size_t total = 0;
    for (const auto& layer : layers) total += layer->mappings.size();
    return total;
  }
  // Whether a layer from `from` on holds the row (of Layer::edges or Layer::mappings).
  template <auto Rows>
  bool has(std::string_view id, std::size_t from) const {
    std::optional<HashedText> key;  // hashed once, and only for a layer that holds such rows
    for (std::size_t i = from; i < layers.size(); ++i) {
      const auto& rows = (*layers[i]).*Rows;
      if (rows.empty()) continue;
      if (!key) key.emplace(id);
      if (rows.contains(*key)) return true;
    }
    return false;
  }
};

}  // namespace quorvane::context_engine::graph_snapshot
