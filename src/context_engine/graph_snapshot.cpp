#include "context_engine/graph_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>

#include "context_engine/graph_snapshot_base.h"
#include "context_engine/graph_snapshot_layers.h"
#include "context_engine/resolver.h"
#include "logging/log.h"

namespace quorvane::context_engine::graph_snapshot {

using detail::group_key;
using detail::node_older;
using detail::older;

std::size_t GraphSnapshot::overlay_size() const { return overlay_ ? overlay_->size() : 0; }

std::size_t GraphSnapshot::rows() const {
  return base_->nodes.size() + base_->edges.size() + base_->mapping_nodes.size() + overlay_size();
}

std::size_t GraphSnapshot::approximate_bytes() const {
  return base_->bytes + overlay_size() * 256;
}

mapping_matcher::MappingMatcher::Stats GraphSnapshot::matcher_stats() const { return base_->matcher->stats(); }

std::optional<const NodeShape*> GraphSnapshot::in_layers(std::string_view id) const {
  if (overlay_) {
    std::optional<HashedText> key;  // hashed once for every layer
    for (auto layer = overlay_->layers.rbegin(); layer != overlay_->layers.rend(); ++layer) {
      const auto& nodes = (*layer)->nodes;
      if (nodes.empty()) continue;
      if (!key) key.emplace(id);
      auto found = nodes.find(*key);
      if (found != nodes.end()) return found->second ? &*found->second : nullptr;
    }
  }
  return std::nullopt;
}

const NodeShape* GraphSnapshot::find(std::string_view id) const {
  if (auto layered = in_layers(id)) return *layered;
  auto found = base_->index.find(id);
  return found == base_->index.end() ? nullptr : &base_->nodes[found->second];
}

const NodeShape* GraphSnapshot::find_from_base(const NodeShape& node) const {
  return in_layers(node.id).value_or(&node);
}

std::vector<const NodeShape*> GraphSnapshot::group(std::string_view level, std::string_view name) const {
  const std::string key = group_key(level, name);
  // The layers that touched the group: only they can hold one of its members, or a later form
  // of a member held below them.
  std::vector<std::size_t> touched;
  if (overlay_) {
    for (std::size_t i = 0; i < overlay_->layers.size(); ++i) {
      if (overlay_->layers[i]->touched_groups.contains(key)) touched.push_back(i);
    }
  }
  auto replaced_above = [&](std::string_view id, std::size_t level_from) {
    for (std::size_t i : touched) {
      if (i >= level_from && overlay_->layers[i]->nodes.contains(id)) return true;
    }
    return false;
  };
  std::vector<const NodeShape*> out;
  if (auto found = base_->groups.find(key); found != base_->groups.end()) {
    out.reserve(found->second.size());
    for (uint32_t i : found->second) {
      const NodeShape& node = base_->nodes[i];
      if (!touched.empty() && replaced_above(node.id, 0)) continue;  // its current form, if any, follows
      out.push_back(&node);
    }
  }
  if (touched.empty()) return out;
  for (std::size_t i : touched) {
    const auto& layer = *overlay_->layers[i];
    auto added = layer.groups.find(key);
    if (added == layer.groups.end()) continue;
    for (const auto* node : added->second) {
      if (!replaced_above(node->id, i + 1)) out.push_back(node);
    }
  }
  std::sort(out.begin(), out.end(), node_older);
  return out;
}

std::vector<const NodeShape*> GraphSnapshot::neighbours(const NodeShape& node) const {
  std::vector<const NodeShape*> out;
  add_neighbours(node, out);
  return out;
}

void GraphSnapshot::add_neighbours(const NodeShape& node, std::vector<const NodeShape*>& out) const {
  // A node of the base is found by its place, not its id.
  const NodeShape* first = base_->nodes.data();
  const bool in_base = std::less_equal<const NodeShape*>{}(first, &node) &&
                       std::less<const NodeShape*>{}(&node, first + base_->nodes.size());
  if (!overlay_) {
    // Nothing changed since the base: its links are the answer, in their order.
    if (!in_base) return;
    const auto& links = base_->neighbours[static_cast<std::size_t>(&node - first)];
    for (const auto& link : links) out.push_back(&base_->nodes[link.other]);
    return;
  }
  struct Step {
    std::string_view created_at, id, other;
    const NodeShape* in_base = nullptr;  // the other end as the base holds it, when it is there
  };
  std::vector<Step> steps;
  // The base's edges of the node's id (a node re-read since keeps those that did not change).
  std::optional<std::size_t> at;
  if (in_base) {
    at = static_cast<std::size_t>(&node - first);
  } else if (auto found = base_->index.find(node.id); found != base_->index.end()) {
    at = found->second;
  }
  if (at) {
    for (const auto& link : base_->neighbours[*at]) {
      const auto& edge = base_->edges[link.edge];
      if (overlay_->has<&GraphSnapshot::Layer::edges>(edge.id, 0)) continue;  // its current form, if any, follows
      const NodeShape& other = base_->nodes[link.other];
      steps.push_back({edge.created_at, edge.id, other.id, &other});
    }
  }
  bool merged = false;
  for (std::size_t i = 0; i < overlay_->layers.size(); ++i) {
    const auto& layer = *overlay_->layers[i];
    if (layer.edges_by_node.empty()) continue;
    auto found = layer.edges_by_node.find(node.id);
    if (found == layer.edges_by_node.end()) continue;
    for (const auto* edge : found->second) {
      if (overlay_->has<&GraphSnapshot::Layer::edges>(edge->id, i + 1)) continue;
      if (edge->source == node.id) steps.push_back({edge->created_at, edge->id, edge->target});
      if (edge->target == node.id) steps.push_back({edge->created_at, edge->id, edge->source});
    }
    merged = true;
  }
  if (merged) {
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return older(a.created_at, a.id, b.created_at, b.id); });
  }
  for (const auto& step : steps) {
    if (const auto* other = step.in_base ? find_from_base(*step.in_base) : find(step.other)) out.push_back(other);
  }
}

std::optional<std::vector<const NodeShape*>> GraphSnapshot::governing(std::string_view file_path) const {
  struct Hit {
    std::string_view created_at, id, node;
    const NodeShape* in_base = nullptr;  // the node as the base holds it, when it is there
  };
  std::vector<Hit> hits;
  const auto& mappings = base_->matcher->mappings();
  const bool changed = overlay_ && overlay_->mapping_changes() > 0;
  for (std::size_t i : base_->matcher->matching(file_path)) {
    const auto& m = mappings[i];
    if (changed && overlay_->has<&GraphSnapshot::Layer::mappings>(m.id, 0)) continue;  // its current form, if any, follows
    const uint32_t at = base_->mapping_nodes[i];
    hits.push_back({m.created_at, m.id, m.context_node_id, at == Base::kNoNode ? nullptr : &base_->nodes[at]});
  }
  bool added = false;
  if (changed) {
    for (std::size_t l = 0; l < overlay_->layers.size(); ++l) {
      const auto& matcher = overlay_->layers[l]->matcher;
      if (!matcher) continue;
      for (std::size_t i : matcher->matching(file_path)) {
        const auto& m = matcher->mappings()[i];
        if (overlay_->has<&GraphSnapshot::Layer::mappings>(m.id, l + 1)) continue;
        hits.push_back({m.created_at, m.id, m.context_node_id});
        added = true;
      }
    }
  }
  if (added) {
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return older(a.created_at, a.id, b.created_at, b.id); });
  }
  std::vector<const NodeShape*> out;
  for (const auto& hit : hits) {
    const auto* node = hit.in_base ? find_from_base(*hit.in_base) : find(hit.node);
    if (!node) return std::nullopt;
    if (std::find(out.begin(), out.end(), node) == out.end()) out.push_back(node);
  }
  return out;
}

std::optional<GraphSnapshot::Governing> GraphSnapshot::governing_of(std::string_view file_path) const {
  auto nodes = governing(file_path);
  if (!nodes) return std::nullopt;
  Governing out;
  out.nodes_ = std::move(*nodes);
  return out;
}

// The nodes a bundle collects, in the order they come, each once. A bundle holds a few dozen
// nodes as a rule: a scan of those collected answers whether one is new, and past kScan of them
// a table of the pointers (open addressing, one block, grown by doubling) takes over. A node
// set of the standard library allocated once per node: a dense folder's bundle of a hundred
// nodes and more, on every hook, kept the allocator's shared heaps busy and their locks taken.
class GraphSnapshot::Collected {
 public:
  bool add(const NodeShape* node) {
    if (order_.size() < kScan) {
      if (std::find(order_.begin(), order_.end(), node) != order_.end()) return false;
    } else {
      if (slots_.empty()) rehash(kScan * 4);
      if (!insert(node)) return false;
      order_.push_back(node);
      if (order_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
      return true;
    }
    order_.push_back(node);
    return true;
  }
  const std::vector<const NodeShape*>& order() const { return order_; }

 private:
  static constexpr std::size_t kScan = 64;

  static std::size_t slot_of(const NodeShape* node, std::size_t mask) {
    // Nodes lie apart by their size: the address's low bits say little, a multiplicative mix
    // spreads them.
    auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 17) & mask;
  }

  // False when `node` is in the table already. The table is never full: it holds at most half
  // its slots' worth.
  bool insert(const NodeShape* node) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = slot_of(node, mask);; at = (at + 1) & mask) {
      if (slots_[at] == node) return false;
      if (!slots_[at]) {
        slots_[at] = node;
        return true;
      }
    }
  }

  // `size` slots (a power of two) holding every node collected so far.
  void rehash(std::size_t size) {
    slots_.assign(size, nullptr);
    for (const auto* node : order_) (void)insert(node);
  }

  std::vector<const NodeShape*> order_;
  std::vector<const NodeShape*> slots_;
};

BundleNodes GraphSnapshot::bundle_from(Collected& collected, const std::vector<std::string_view>& names) const {
  for (const auto name : names) {
    for (const auto* node : group("feature", name)) collected.add(node);
    for (const auto* node : group("domain", resolver::scope_domain(name))) collected.add(node);
  }
  for (const auto* node : group("project", "")) collected.add(node);
  // One hop from every node collected before it, in that order.
  const std::size_t walked = collected.order().size();
  std::vector<const NodeShape*> hop;  // one list for every node walked, not one each
  for (std::size_t w = 0; w < walked; ++w) {
    hop.clear();
    add_neighbours(*collected.order()[w], hop);
    for (const auto* other : hop) collected.add(other);
  }

  BundleNodes bundle;
  int64_t kept = 0;
  for (const auto* node : collected.order()) {
    if (!node->active) continue;
    ++kept;
    const NodeRef ref{node->id, node->row, node};
    if (node->type == "rule") {
      bundle.rules.push_back(ref);
    } else if (node->type == "spec") {
      bundle.specs.push_back(ref);
    } else if (node->type == "standard") {
      bundle.standards.push_back(ref);
    }
  }
  // Answered from memory, a resolution all the same: it is logged as the database's is.
  logging::info("context resolution complete", {{"nodes_collected", kept}});
  return bundle;
}

namespace {

BundleIds ids_of(const BundleNodes& nodes) {
  BundleIds out;
  auto copy = [](const std::vector<NodeRef>& from, std::vector<std::string>& to) {
    to.reserve(from.size());
    for (const auto& ref : from) to.emplace_back(ref.id);
  };
  copy(nodes.rules, out.rules);
  copy(nodes.specs, out.specs);
  copy(nodes.standards, out.standards);
  return out;
}

}  // namespace

BundleNodes GraphSnapshot::file_bundle_nodes(const Governing& governing) const {
  Collected collected;
  std::vector<std::string_view> names;  // the governing nodes' scopes, sorted, each once
  for (const auto* node : governing.nodes_) {
    if (!node->scope_name.empty()) names.push_back(node->scope_name);
    if (node->active) collected.add(node);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return bundle_from(collected, names);
}

BundleIds GraphSnapshot::file_bundle(const Governing& governing) const { return ids_of(file_bundle_nodes(governing)); }

std::optional<BundleIds> GraphSnapshot::resolve(std::string_view scope) const {
  if (scope.starts_with(resolver::kFileScopePrefix)) {
    auto governing = governing_of(scope.substr(resolver::kFileScopePrefix.size()));
    if (!governing) return std::nullopt;
    return file_bundle(*governing);
  }
  Collected collected;
  return ids_of(bundle_from(collected, {scope}));
}

drift::DriftReads GraphSnapshot::file_drift_reads(std::string_view declared_scope, const Governing& governing) const {
  drift::DriftReads reads;
  for (const auto* node : governing.nodes_) reads.governing.push_back({node->scope_level, node->scope_name});
  // The scopes one "depends_on" edge away from the declared scope's nodes (any level) and from
  // the domain nodes of its domain. drift_from consults them only when no governing node settles
  // the level by itself.
  auto connect = [&](const std::vector<const NodeShape*>& seeds) {
    for (const auto* seed : seeds) {
      for (const auto* other : neighbours(*seed)) reads.connected.insert(other->scope_name);
    }
  };
  for (std::string_view level : {"project", "domain", "feature"}) connect(group(level, declared_scope));
  const std::string domain = drift::derive_domain(declared_scope);
  if (domain != declared_scope) connect(group("domain", domain));
  return reads;
}

drift::DriftLevel GraphSnapshot::file_drift(std::string_view declared_scope, const Governing& governing) const {
  return drift::drift_from(file_drift_reads(declared_scope, governing), declared_scope);
}

const std::vector<std::string>& GraphSnapshot::scope_names() const { return *shared_scope_names(); }

std::shared_ptr<const std::vector<std::string>> GraphSnapshot::shared_scope_names() const {
  std::call_once(scope_names_once_, [this] {
    auto [names, levels] = collect_scope_names();
    scope_names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
    scope_levels_ = std::move(levels);
    scope_names_ready_.store(true, std::memory_order_release);
  });
  return scope_names_;
}

namespace {

std::pair<std::string_view, std::string_view> split_group_key(std::string_view key) {
  const std::size_t split = key.find('\0');
  if (split == std::string_view::npos) return {key, {}};
  return {key.substr(0, split), key.substr(split + 1)};
}

bool names_before(std::string_view a, std::string_view b) { return a < b; }

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> GraphSnapshot::collect_scope_names() const {
  // A group no layer touched is as the base holds it, never empty there; one a layer touched, or
  // one only a layer holds, is asked of group(), which weighs the layers over the base.
  auto touched = [this](const std::string& key) {
    if (!overlay_) return false;
    return std::any_of(overlay_->layers.begin(), overlay_->layers.end(),
                       [&](const auto& layer) { return layer->touched_groups.contains(key); });
  };
  std::vector<std::string> names;
  std::vector<std::string> levels;
  std::unordered_set<std::string_view> seen;
  auto consider = [&](const std::string& key) {
    const auto [level, name] = split_group_key(key);
    if (level == "project" || name.empty() || !seen.insert(key).second) return;
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.emplace_back(level);
    if (!touched(key) || !group(level, name).empty()) names.emplace_back(name);
  };
  for (const auto& [key, members] : base_->groups) consider(key);
  if (overlay_) {
    for (const auto& layer : overlay_->layers) {
      for (const auto& [key, members] : layer->groups) consider(key);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return {std::move(names), std::move(levels)};
}

void GraphSnapshot::carry_scope_names(const GraphSnapshot& from, const std::vector<std::string>& touched) const {
  // Working `from`'s names out here would put a pass over the whole graph on the writer or the
  // hook that applies the change; the first call on this snapshot does it instead.
  if (!from.scope_names_ready_.load(std::memory_order_acquire)) return;
  // Only the groups of the changed nodes can have gained their first member or lost their last,
  // and a name is one of the list while any level's group of that name has a member.
  std::vector<std::string> levels = from.scope_levels_;
  std::vector<std::string_view> changed;
  for (const auto& key : touched) {
    const auto [level, name] = split_group_key(key);
    if (level == "project" || name.empty()) continue;
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.emplace_back(level);
    changed.push_back(name);
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  const std::vector<std::string>& before = *from.scope_names_;
  std::vector<std::string_view> added, removed;
  for (std::string_view name : changed) {
    const bool present =
        std::any_of(levels.begin(), levels.end(), [&](const std::string& level) { return !group(level, name).empty(); });
    const bool was = std::binary_search(before.begin(), before.end(), name, names_before);
    if (present && !was) added.push_back(name);
    if (!present && was) removed.push_back(name);
  }
  std::shared_ptr<const std::vector<std::string>> names = from.scope_names_;
  if (!added.empty() || !removed.empty()) {
    // Both lists are sorted: one merge keeps the order.
    std::vector<std::string> merged;
    merged.reserve(before.size() + added.size());
    auto next_added = added.begin();
    auto next_removed = removed.begin();
    for (const auto& name : before) {
      while (next_added != added.end() && *next_added < name) merged.emplace_back(*next_added++);
      if (next_removed != removed.end() && *next_removed == name) {
        ++next_removed;
        continue;
      }
      merged.push_back(name);
    }
    while (next_added != added.end()) merged.emplace_back(*next_added++);
    names = std::make_shared<const std::vector<std::string>>(std::move(merged));
  }
  std::call_once(scope_names_once_, [&] {
    scope_names_ = std::move(names);
    scope_levels_ = std::move(levels);
    scope_names_ready_.store(true, std::memory_order_release);
  });
}

std::optional<drift::DriftLevel> GraphSnapshot::drift(std::string_view declared_scope,
                                                      std::string_view file_path) const {
  auto governing = governing_of(file_path);
  if (!governing) return std::nullopt;
  return file_drift(declared_scope, *governing);
}

}  // namespace quorvane::context_engine::graph_snapshot
