#include "context_engine/graph_snapshot_base.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "context_engine/graph_snapshot_layers.h"
#include "context_engine/graph_snapshot_reaper.h"
#include "db/file_mapping_version.h"

namespace quorvane::context_engine::graph_snapshot {

using detail::freed_apart;
using detail::group_key;
using detail::older;
using detail::read_shape;
using detail::ReadTransaction;
using detail::shape_bytes;
using detail::text_bytes;
using mapping_matcher::Mapping;
using mapping_matcher::MappingMatcher;

namespace {

Result<std::vector<Mapping>> read_mappings(db::Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare(
      "SELECT glob_pattern, context_node_id, id, created_at FROM file_mapping WHERE project_id = ?1 "
      "ORDER BY created_at, id");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id); !bound) return fail(bound.error());
  std::vector<Mapping> mappings;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return mappings;
    Mapping m;
    Status s;
    if (!(s = db::take(stmt->text(0), m.glob_pattern)) || !(s = db::take(stmt->text(1), m.context_node_id)) ||
        !(s = db::take(stmt->text(2), m.id)) || !(s = db::take(stmt->text(3), m.created_at))) {
      return fail(s.error());
    }
    mappings.push_back(std::move(m));
  }
}

// The journal position of the last change of the project that a state at `position` includes.
Result<int64_t> last_change(db::Connection& conn, std::string_view project_id, int64_t position) {
  auto last = conn.query_optional_int64("SELECT max(seq) FROM context_graph_change WHERE project_id = ?1", project_id);
  if (!last) return fail(last.error());
  if (*last) return **last;
  // None kept: the project's changes, if any, lie before the journal's oldest row.
  auto oldest = conn.query_optional_int64("SELECT min(seq) FROM context_graph_change");
  if (!oldest) return fail(oldest.error());
  return *oldest ? **oldest - 1 : position;
}

}  // namespace

Result<std::shared_ptr<const GraphSnapshot::Base>> Access::read_base(db::Connection& conn,
                                                                    std::string_view project_id,
                                                                    const GraphSnapshot* previous) {
  auto base = std::make_unique<GraphSnapshot::Base>();
  // The nodes' structure comes from the paging index, which holds every column read here: the
  // contents are never touched.
  auto nodes = conn.prepare(
      "SELECT id, type, scope_level, scope_name, active, created_at, rowid FROM context_node WHERE project_id = ?1 "
      "ORDER BY created_at, id");
  if (!nodes) return fail(nodes.error());
  if (auto bound = nodes->bind_all(project_id); !bound) return fail(bound.error());
  while (true) {
    auto row = nodes->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto node = read_shape(*nodes, 0);
    if (!node) return fail(node.error());
    base->bytes += shape_bytes(*node);
    base->nodes.push_back(std::move(*node));
  }
  base->index.reserve(base->nodes.size());
  for (uint32_t i = 0; i < base->nodes.size(); ++i) {
    const auto& node = base->nodes[i];
    base->index.emplace(node.id, i);
    base->groups[group_key(node.scope_level, node.scope_name)].push_back(i);
  }

  // The edges whose both ends are the project's: a neighbour in another project is never
  // collected, by the resolution or by the drift scoring.
  auto stmt = conn.prepare(
      "SELECT e.id, e.source_node_id, e.target_node_id, e.created_at FROM context_node s "
      "CROSS JOIN context_edge e ON e.source_node_id = s.id "
      "WHERE s.project_id = ?1 AND e.relationship = 'depends_on'");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id); !bound) return fail(bound.error());
  struct Edge {
    GraphSnapshot::Base::Edge edge;
    uint32_t source, target;
  };
  std::vector<Edge> edges;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    Edge edge;
    std::string source, target;
    Status s;
    if (!(s = db::take(stmt->text(0), edge.edge.id)) || !(s = db::take(stmt->text(1), source)) ||
        !(s = db::take(stmt->text(2), target)) || !(s = db::take(stmt->text(3), edge.edge.created_at))) {
      return fail(s.error());
    }
    auto from = base->index.find(source);
    auto to = base->index.find(target);
    if (from == base->index.end() || to == base->index.end()) continue;
    edge.source = from->second;
    edge.target = to->second;
    edges.push_back(std::move(edge));
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    return older(a.edge.created_at, a.edge.id, b.edge.created_at, b.edge.id);
  });
  base->neighbours.resize(base->nodes.size());
  base->edges.reserve(edges.size());
  for (auto& edge : edges) {
    const auto at = static_cast<uint32_t>(base->edges.size());
    base->neighbours[edge.source].push_back({at, edge.target});
    base->neighbours[edge.target].push_back({at, edge.source});
    base->bytes += text_bytes(edge.edge.id) + text_bytes(edge.edge.created_at) + 2 * sizeof(GraphSnapshot::Base::Link);
    base->edges.push_back(std::move(edge.edge));
  }

  // The previous matcher serves as it is when no mapping changed since it was read.
  if (previous) {
    const auto* overlay = Access::overlay(*previous);
    if (!overlay || overlay->mapping_changes() == 0) {
      auto complete = journal::complete_since(conn, previous->position());
      if (!complete) return fail(complete.error());
      auto changed = conn.query_exists(
          "SELECT 1 FROM context_graph_change WHERE project_id = ?1 AND kind = 2 AND seq > ?2", project_id,
          previous->position());
      if (!changed) return fail(changed.error());
      if (*complete && !*changed) base->matcher = Access::base(*previous).matcher;
    }
  }
  if (!base->matcher) {
    auto mappings = read_mappings(conn, project_id);
    if (!mappings) return fail(mappings.error());
    base->matcher =
        MappingMatcher::build(std::move(*mappings), previous ? Access::base(*previous).matcher.get() : nullptr);
    // The database path answers from the same matcher while its stamp holds.
    auto version = db::file_mapping_version::read_file_mapping_version(conn, project_id);
    if (version && *version) mapping_matcher::share_matcher(project_id, **version, base->matcher);
  }
  base->bytes += base->matcher->stats().approximate_bytes;
  const auto& mappings = base->matcher->mappings();
  base->mapping_nodes.reserve(mappings.size());
  for (const auto& m : mappings) {
    auto found = base->index.find(m.context_node_id);
    base->mapping_nodes.push_back(found == base->index.end() ? GraphSnapshot::Base::kNoNode : found->second);
  }
  base->bytes += base->mapping_nodes.size() * sizeof(uint32_t);

  // The weights the previous copy's hooks measured, and the contents they handed over, stay with
  // the nodes unchanged since (a name or content edit is journalled): a copy read anew, as when
  // writers make the overlay fold, weighs and answers from them instead of reading every
  // folder's rows again.
  if (previous) {
    auto complete = journal::complete_since(conn, previous->position());
    if (!complete) return fail(complete.error());
    if (*complete) {
      auto changes = journal::changes_since(conn, project_id, previous->position(),
                                            static_cast<std::size_t>(journal::kKeptChanges));
      if (!changes) return fail(changes.error());
      std::unordered_set<std::string_view> changed;
      for (const auto& change : *changes) {
        if (change.kind == journal::ChangeKind::Node) changed.insert(change.row_id);
      }
      // Only the shapes that kept a weight are looked up: a project whose folders no hook weighed
      // costs one pass over the previous copy's shapes.
      auto carry = [&](const NodeShape& was) {
        const NodeWeight* weight = was.weight.get();
        if (!weight || changed.contains(was.id) || previous->find(was.id) != &was) return;
        auto at = base->index.find(was.id);
        if (at == base->index.end()) return;
        NodeShape& node = base->nodes[at->second];
        if (node.row != was.row) return;
        node.weight.keep(*weight);
        node.weight.keep_content(was.weight.content());
      };
      for (const auto& node : Access::base(*previous).nodes) carry(node);
      if (const auto* overlay = Access::overlay(*previous)) {
        for (const auto& layer : overlay->layers) {
          for (const auto& [id, node] : layer->nodes) {
            if (node) carry(*node);
          }
        }
      }
    }
  }
  return freed_apart(std::move(base));
}

Result<std::shared_ptr<const GraphSnapshot>> GraphSnapshot::read(db::Connection& conn, std::string_view project_id,
                                                                 const GraphSnapshot* previous) {
  ReadTransaction transaction(conn);
  if (auto s = transaction.begin(); !s) return fail(s.error());
  auto position = journal::position(conn);
  if (!position) return fail(position.error());
  if (!*position) return std::shared_ptr<const GraphSnapshot>();
  auto base = Access::read_base(conn, project_id, previous);
  if (!base) return fail(base.error());
  if ((*base)->nodes.empty() && (*base)->matcher->size() == 0) return std::shared_ptr<const GraphSnapshot>();
  auto valid_from = last_change(conn, project_id, **position);
  if (!valid_from) return fail(valid_from.error());
  auto snapshot = Access::make();
  Access::set(*snapshot, std::move(*base), nullptr, **position, std::min(*valid_from, **position));
  // Worked out here, off the hooks' path, so that the snapshots that follow this one by a few
  // changes carry them instead of each working them out anew on a hook.
  (void)snapshot->shared_scope_names();
  return std::shared_ptr<const GraphSnapshot>(std::move(snapshot));
}

}  // namespace quorvane::context_engine::graph_snapshot
