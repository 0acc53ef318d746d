#include "context_engine/graph_snapshot.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "context_engine/resolver.h"
#include "db/context_graph_version.h"
#include "logging/log.h"

namespace quorvane::context_engine::graph_snapshot {

namespace {

using db::context_node::ContextNode;

std::string group_key(std::string_view level, std::string_view name) {
  std::string key;
  key.reserve(level.size() + 1 + name.size());
  key.append(level);
  key.push_back('\0');
  key.append(name);
  return key;
}

// Nodes collected in first-seen order, each once.
struct Collected {
  std::vector<std::size_t> order;
  std::vector<bool> seen;

  explicit Collected(std::size_t nodes) : seen(nodes, false) {}
  void add(std::size_t node) {
    if (seen[node]) return;
    seen[node] = true;
    order.push_back(node);
  }
};

// The cache of snapshots, one per project, each valid at one graph stamp.
struct Entry {
  int64_t stamp = 0;
  bool settled = false;   // `snapshot` is the answer at `stamp` (null: not held at that stamp)
  bool building = false;  // a caller is reading this project's graph right now
  uint64_t used = 0;
  std::shared_ptr<const GraphSnapshot> snapshot;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
  uint64_t clock = 0;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

// Called with the mutex held: drops the least recently used projects beyond the limit, never
// one being built.
void trim(Cache& c) {
  while (c.entries.size() > kMaxProjects) {
    auto oldest = c.entries.end();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->second.building) continue;
      if (oldest == c.entries.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest == c.entries.end()) return;
    c.entries.erase(oldest);
  }
}

}  // namespace

Result<std::shared_ptr<const GraphSnapshot>> GraphSnapshot::read(db::Connection& conn, std::string_view project_id) {
  std::shared_ptr<GraphSnapshot> snapshot(new GraphSnapshot());
  snapshot->project_id_ = std::string(project_id);
  auto matcher = mapping_matcher::matcher_for(conn, project_id);
  if (!matcher) return fail(matcher.error());
  snapshot->matcher_ = std::move(*matcher);

  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  std::size_t bytes = 0;
  for (const auto& node : *nodes) bytes += node.content.size();
  if (bytes > kMaxContentBytes) return std::shared_ptr<const GraphSnapshot>();
  snapshot->nodes_ = std::move(*nodes);
  for (std::size_t i = 0; i < snapshot->nodes_.size(); ++i) {
    auto& node = snapshot->nodes_[i];
    node.content = resolver::envelope(node.id, node.type, node.content);
    snapshot->index_.emplace(node.id, i);
    snapshot->groups_[group_key(node.scope_level, node.scope_name)].push_back(i);
  }

  // The edges whose both ends are the project's: a neighbour in another project is never
  // collected, by the resolution or by the drift scoring.
  auto stmt = conn.prepare(
      "SELECT e.source_node_id, e.target_node_id, e.created_at, e.id FROM context_node s "
      "CROSS JOIN context_edge e ON e.source_node_id = s.id "
      "WHERE s.project_id = ?1 AND e.relationship = 'depends_on'");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id); !bound) return fail(bound.error());
  struct Edge {
    std::string created_at, id;
    std::size_t source, target;
  };
  std::vector<Edge> edges;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto source = stmt->text(0);
    auto target = stmt->text(1);
    auto created_at = stmt->text(2);
    auto id = stmt->text(3);
    if (!source) return fail(source.error());
    if (!target) return fail(target.error());
    if (!created_at) return fail(created_at.error());
    if (!id) return fail(id.error());
    auto from = snapshot->index_.find(*source);
    auto to = snapshot->index_.find(*target);
    if (from == snapshot->index_.end() || to == snapshot->index_.end()) continue;
    edges.push_back({std::move(*created_at), std::move(*id), from->second, to->second});
  }
  std::sort(edges.begin(), edges.end(),
            [](const Edge& a, const Edge& b) { return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id); });
  snapshot->neighbours_.resize(snapshot->nodes_.size());
  for (const auto& edge : edges) {
    snapshot->neighbours_[edge.source].push_back(edge.target);
    snapshot->neighbours_[edge.target].push_back(edge.source);
  }
  return std::shared_ptr<const GraphSnapshot>(std::move(snapshot));
}

const std::vector<std::size_t>& GraphSnapshot::group(std::string_view level, std::string_view name) const {
  static const std::vector<std::size_t> kNone;
  auto found = groups_.find(group_key(level, name));
  return found == groups_.end() ? kNone : found->second;
}

std::optional<std::vector<std::size_t>> GraphSnapshot::governing(std::string_view file_path) const {
  std::vector<std::size_t> out;
  for (const auto& id : matcher_->node_ids_for(file_path)) {
    auto found = index_.find(id);
    if (found == index_.end()) return std::nullopt;
    out.push_back(found->second);
  }
  return out;
}

std::optional<ContextBundle> GraphSnapshot::resolve(std::string_view scope) const {
  Collected collected(nodes_.size());
  std::vector<std::string> names;
  if (scope.starts_with(resolver::kFileScopePrefix)) {
    auto governing_nodes = governing(scope.substr(resolver::kFileScopePrefix.size()));
    if (!governing_nodes) return std::nullopt;
    std::set<std::string> scope_names;
    for (std::size_t i : *governing_nodes) {
      const auto& node = nodes_[i];
      if (!node.scope_name.empty()) scope_names.insert(node.scope_name);
      if (node.active) collected.add(i);
    }
    names.assign(scope_names.begin(), scope_names.end());
  } else {
    names.emplace_back(scope);
  }
  for (const auto& name : names) {
    for (std::size_t i : group("feature", name)) collected.add(i);
    for (std::size_t i : group("domain", resolver::scope_domain(name))) collected.add(i);
  }
  for (std::size_t i : group("project", "")) collected.add(i);
  // One hop from every node collected before it, in that order.
  const std::size_t walked = collected.order.size();
  for (std::size_t w = 0; w < walked; ++w) {
    for (std::size_t other : neighbours_[collected.order[w]]) collected.add(other);
  }

  // Dropped, grouped and logged as the database path does (the contents are already wrapped).
  resolver::ResolutionReads reads;
  reads.collected.reserve(collected.order.size());
  for (std::size_t i : collected.order) reads.collected.push_back(nodes_[i]);
  return resolver::raw_bundle_from(std::move(reads));
}

std::optional<drift::DriftLevel> GraphSnapshot::drift(std::string_view declared_scope,
                                                      std::string_view file_path) const {
  auto governing_nodes = governing(file_path);
  if (!governing_nodes) return std::nullopt;
  drift::DriftReads reads;
  for (std::size_t i : *governing_nodes) reads.governing.push_back({nodes_[i].scope_level, nodes_[i].scope_name});
  // The scopes one "depends_on" edge away from the declared scope's nodes (any level) and from
  // the domain nodes of its domain. drift_from consults them only when no governing node settles
  // the level by itself.
  auto connect = [&](const std::vector<std::size_t>& seeds) {
    for (std::size_t seed : seeds) {
      for (std::size_t other : neighbours_[seed]) reads.connected.insert(nodes_[other].scope_name);
    }
  };
  for (std::string_view level : {"project", "domain", "feature"}) connect(group(level, declared_scope));
  const std::string domain = drift::derive_domain(declared_scope);
  if (domain != declared_scope) connect(group("domain", domain));
  return drift::drift_from(reads, declared_scope);
}

std::shared_ptr<const GraphSnapshot> held_snapshot(db::Connection& conn, std::string_view project_id) {
  auto stamp = db::context_graph_version::read_context_graph_version(conn, project_id);
  if (!stamp || !*stamp) return nullptr;
  Cache& c = cache();
  std::lock_guard guard(c.mutex);
  auto found = c.entries.find(project_id);
  if (found == c.entries.end() || !found->second.settled || found->second.stamp != **stamp) return nullptr;
  found->second.used = ++c.clock;
  return found->second.snapshot;
}

std::shared_ptr<const GraphSnapshot> snapshot_for(db::Connection& conn, std::string_view project_id) {
  auto stamp = db::context_graph_version::read_context_graph_version(conn, project_id);
  if (!stamp || !*stamp) return nullptr;
  const int64_t at = **stamp;
  Cache& c = cache();
  {
    std::lock_guard guard(c.mutex);
    auto& entry = c.entries[std::string(project_id)];
    if (entry.settled && entry.stamp == at) {
      entry.used = ++c.clock;
      return entry.snapshot;
    }
    if (entry.building) return nullptr;
    entry.building = true;
    entry.used = ++c.clock;
  }
  auto read = GraphSnapshot::read(conn, project_id);
  if (!read) {
    logging::debug("context graph snapshot not built", {{"project_id", std::string(project_id)},
                                                        {"error", read.error().display()}});
  }
  std::shared_ptr<const GraphSnapshot> snapshot = read ? std::move(*read) : nullptr;
  std::lock_guard guard(c.mutex);
  auto& entry = c.entries[std::string(project_id)];
  entry.building = false;
  entry.settled = true;
  entry.stamp = at;
  entry.snapshot = snapshot;
  entry.used = ++c.clock;
  trim(c);
  return snapshot;
}

}  // namespace quorvane::context_engine::graph_snapshot
