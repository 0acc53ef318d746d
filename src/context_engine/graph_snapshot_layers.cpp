/*
 * Turns a batch of journal changes into the snapshot that follows an existing one, leaving the
 * existing one as it was. The changed rows are read by id into a fresh layer, which notes its
 * groups against the old snapshot, builds its indexes and goes on top of the old stack, where
 * neighbouring layers may then merge. Rows must be in place before the indexes are built, since
 * the indexes point into the layer's own maps; a merged layer is therefore indexed anew.
 */
#include "context_engine/graph_snapshot_layers.h"

#include <algorithm>
#include <utility>

#include "context_engine/graph_snapshot_base.h"
#include "context_engine/graph_snapshot_reaper.h"
#include "context_engine/id_batches.h"

namespace quorvane::context_engine::graph_snapshot {

using detail::freed_apart;
using detail::group_key;
using detail::node_older;
using detail::older;
using detail::read_shape;
using id_batches::read_by_ids;
using mapping_matcher::Mapping;
using mapping_matcher::MappingMatcher;

namespace {

// Layers an overlay holds at most (lookups test each), and the size up to which two adjacent
// ones are merged as they come.
constexpr std::size_t kMaxLayers = 12;
constexpr std::size_t kMergeEntries = 1024;

}  // namespace

// A node moved from one scope to another notes both groups, a removed one only the group it left,
// a new one only the group it joins. `below` must be the state without this layer, or the old
// group is lost.
void GraphSnapshot::Layer::touch(const GraphSnapshot& below) {
  for (const auto& [id, node] : nodes) {
    if (const auto* was = below.find(id)) touched_groups.insert(group_key(was->scope_level, was->scope_name));
    if (node) touched_groups.insert(group_key(node->scope_level, node->scope_name));
  }
}

// The groups and edge lists hold pointers, and edges_by_node string views, into this layer's own
// maps, so the entries must not be changed or erased afterwards.
void GraphSnapshot::Layer::index(const MappingMatcher* previous) {
  for (const auto& [id, node] : nodes) {
    if (node) groups[group_key(node->scope_level, node->scope_name)].push_back(&*node);
  }
  for (auto& [key, members] : groups) std::sort(members.begin(), members.end(), node_older);
  for (const auto& [id, edge] : edges) {
    if (!edge || !edge->depends_on) continue;
    edges_by_node[edge->source].push_back(&*edge);
    // An edge from a node to itself is listed once under that node, not twice.
    if (edge->target != edge->source) edges_by_node[edge->target].push_back(&*edge);
  }
  std::vector<Mapping> live;
  for (const auto& [id, mapping] : mappings) {
    if (mapping) live.push_back(*mapping);
  }
  // With no live mapping the matcher stays null, even if the layer records removed ones; merge
  // tests for that.
  if (live.empty()) return;
  std::sort(live.begin(), live.end(), [](const Mapping& a, const Mapping& b) {
    return older(a.created_at, a.id, b.created_at, b.id);
  });
  matcher = MappingMatcher::build(std::move(live), previous);
}

// Copies both layers, since snapshots still in use may share them. An entry of none is kept, not
// dropped: it must go on hiding a row of the same id in a layer further down or in the base.
std::shared_ptr<const GraphSnapshot::Layer> GraphSnapshot::Layer::merge(const Layer& lower, const Layer& upper) {
  auto merged = std::make_unique<Layer>();
  merged->nodes = lower.nodes;
  for (const auto& [id, node] : upper.nodes) merged->nodes.insert_or_assign(id, node);
  merged->edges = lower.edges;
  for (const auto& [id, edge] : upper.edges) merged->edges.insert_or_assign(id, edge);
  merged->mappings = lower.mappings;
  for (const auto& [id, mapping] : upper.mappings) merged->mappings.insert_or_assign(id, mapping);
  // A node's group below the merged layer is the one its lowest layer noted.
  merged->touched_groups = lower.touched_groups;
  merged->touched_groups.insert(upper.touched_groups.begin(), upper.touched_groups.end());
  merged->index(lower.matcher ? lower.matcher.get() : upper.matcher.get());
  return freed_apart(std::move(merged));
}

// Copies the list of layer pointers, not the layers, so a snapshot holding `below` keeps its own
// stack. `below` is null when the snapshot has only its base.
std::shared_ptr<const GraphSnapshot::Overlay> Access::stacked(const GraphSnapshot::Overlay* below,
                                                             std::shared_ptr<const GraphSnapshot::Layer> layer) {
  auto overlay = std::make_shared<GraphSnapshot::Overlay>();
  if (below) overlay->layers = below->layers;
  overlay->layers.push_back(std::move(layer));
  auto& layers = overlay->layers;
  auto merge_at = [&](std::size_t lower) {
    // The result takes the lower one's place, which keeps the stack oldest first.
    layers[lower] = GraphSnapshot::Layer::merge(*layers[lower], *layers[lower + 1]);
    layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(lower) + 1);
  };
  // Small layers fold together as they come, like the digits of a binary counter.
  while (layers.size() >= 2) {
    const std::size_t lower = layers[layers.size() - 2]->size(), upper = layers.back()->size();
    // Sizes 8 and 3 with a new layer of 2: 3 is at most 4, so those two merge, into 5 if they
    // share no id; 8 is at most 10, so that joins too, giving 13. Under a layer of 20, a new one
    // of 3 stays apart.
    if (lower > 2 * upper || lower + upper > kMergeEntries) break;
    merge_at(layers.size() - 2);
  }
  // Past that the layers stay as they are: a large overlay is about to be replaced by a read
  // of the whole graph, and copying it meanwhile would only slow the lookups that wait for it.
  // Too many layers: the neighbours that are smallest together become one.
  while (layers.size() > kMaxLayers) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < layers.size(); ++i) {
      // Sizes 900, 500, 300, 700 give sums of 1400, 800 and 1000, so the 500 and the 300 merge.
      // kMergeEntries does not limit this merge.
      if (layers[i]->size() + layers[i + 1]->size() < layers[best]->size() + layers[best + 1]->size()) best = i;
    }
    merge_at(best);
  }
  return overlay;
}

// Rows are read as `conn` sees them now, not as each change left them, so a row changed three
// times still gives one entry. A failed read returns the error before anything is built on `from`.
Result<std::shared_ptr<const GraphSnapshot>> Access::with_changes(db::Connection& conn, const GraphSnapshot& from,
                                                                 std::string_view project_id,
                                                                 const std::vector<journal::Change>& changes,
                                                                 int64_t position) {
  auto layer = std::make_unique<GraphSnapshot::Layer>();
  std::vector<std::string> node_ids, edge_ids, mapping_ids;
  for (const auto& change : changes) {
    switch (change.kind) {
      case journal::ChangeKind::Node:
        node_ids.push_back(change.row_id);
        layer->nodes[change.row_id].reset();  // gone unless read below
        break;
      case journal::ChangeKind::Edge:
        edge_ids.push_back(change.row_id);
        layer->edges[change.row_id].reset();
        break;
      case journal::ChangeKind::Mapping:
        mapping_ids.push_back(change.row_id);
        layer->mappings[change.row_id].reset();
        break;
    }
  }
  auto status = read_by_ids(
      conn, "SELECT project_id, id, type, scope_level, scope_name, active, created_at, rowid FROM context_node "
      "WHERE id IN ({})",
      node_ids, [&](const db::Statement& row) -> Status {
        auto project = row.text(0);
        if (!project) return fail(project.error());
        auto node = read_shape(row, 1);
        if (!node) return fail(node.error());
        // A node now in another project fails this test and keeps the none set above, which hides
        // its old entry below.
        if (*project == project_id) layer->nodes[node->id] = std::move(*node);
        return {};
      });
  if (!status) return fail(status.error());
  status = read_by_ids(
      conn, "SELECT id, source_node_id, target_node_id, relationship, created_at FROM context_edge WHERE id IN ({})",
      edge_ids, [&](const db::Statement& row) -> Status {
        GraphSnapshot::EdgeShape edge;
        std::string relationship;
        Status s;
        if (!(s = db::take(row.text(0), edge.id)) || !(s = db::take(row.text(1), edge.source)) ||
            !(s = db::take(row.text(2), edge.target)) || !(s = db::take(row.text(3), relationship)) ||
            !(s = db::take(row.text(4), edge.created_at))) {
          return s;
        }
        edge.depends_on = relationship == "depends_on";
        layer->edges[edge.id] = std::move(edge);
        return {};
      });
  if (!status) return fail(status.error());
  status = read_by_ids(
      conn, "SELECT project_id, glob_pattern, context_node_id, id, created_at FROM file_mapping WHERE id IN ({})",
      mapping_ids, [&](const db::Statement& row) -> Status {
        std::string project;
        Mapping m;
        Status s;
        if (!(s = db::take(row.text(0), project)) || !(s = db::take(row.text(1), m.glob_pattern)) ||
            !(s = db::take(row.text(2), m.context_node_id)) || !(s = db::take(row.text(3), m.id)) ||
            !(s = db::take(row.text(4), m.created_at))) {
          return s;
        }
        if (project == project_id) layer->mappings[m.id] = std::move(m);
        return {};
      });
  if (!status) return fail(status.error());
  std::shared_ptr<const GraphSnapshot::Overlay> overlay = from.overlay_;
  std::vector<std::string> touched;
  // Entries of none count towards the size, so a batch of nothing but removals still adds a layer.
  if (layer->size() > 0) {
    layer->touch(from);
    layer->index(nullptr);
    // Kept apart: stacking may merge the layer into another.
    touched.assign(layer->touched_groups.begin(), layer->touched_groups.end());
    overlay = Access::stacked(from.overlay_.get(), freed_apart(std::move(layer)));
  }
  auto next = Access::make();
  // Changes must come in journal order, as the last one's seq is taken for the newest. If `from`
  // is valid from 40 and the changes end at 45, the result is valid from 45; with no changes it
  // stays 40.
  const int64_t last = changes.empty() ? Access::valid_from(from) : changes.back().seq;
  Access::set(*next, from.base_, std::move(overlay), position, std::max(Access::valid_from(from), last));
  next->carry_scope_names(from, touched);
  return std::shared_ptr<const GraphSnapshot>(std::move(next));
}

}  // namespace quorvane::context_engine::graph_snapshot
