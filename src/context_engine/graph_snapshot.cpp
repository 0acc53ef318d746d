#include "context_engine/graph_snapshot.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "context_engine/resolver.h"
#include "db/context_graph_change.h"
#include "db/file_mapping.h"
#include "db/file_mapping_version.h"
#include "logging/log.h"

namespace quorvane::context_engine::graph_snapshot {

using mapping_matcher::Mapping;
using mapping_matcher::MappingMatcher;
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
  std::shared_ptr<const MappingMatcher> matcher;
  // Per mapping of the matcher, the place of its node among `nodes`; kNoNode when the base does
  // not hold it.
  std::vector<uint32_t> mapping_nodes;
  static constexpr uint32_t kNoNode = UINT32_MAX;
  std::size_t bytes = 0;
};

struct GraphSnapshot::EdgeShape {
  std::string id;
  std::string created_at;
  std::string source;
  std::string target;
  bool depends_on = false;
};

// What changed since the base, as a stack of layers, oldest first. A layer holds every node,
// edge and mapping that its changes touched as it then stood (none: gone, or no longer the
// project's), and indexes over them: its nodes by scope, its "depends_on" edges by end, its
// mappings compiled into a matcher. An entry of a layer holds unless a layer above it has the
// same row. A new snapshot shares the layers below with the one it grew from and adds one of
// its own. Small layers merge as they come (one that grows to half the size of the one below
// it joins it), so an update copies about what it changed and a few small layers; large ones
// stay apart until the whole graph is read anew, and lookups look at a dozen layers at most.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <typename T>
using ById = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

struct GraphSnapshot::Layer {
  ById<std::optional<NodeShape>> nodes;
  ById<std::optional<EdgeShape>> edges;
  ById<std::optional<Mapping>> mappings;

  // The groups a node of this layer is in, or was in just below it.
  std::unordered_set<std::string, TextHash, std::equal_to<>> touched_groups;
  std::unordered_map<std::string, std::vector<const NodeShape*>> groups;  // oldest first
  std::unordered_map<std::string_view, std::vector<const EdgeShape*>> edges_by_node;
  std::shared_ptr<const MappingMatcher> matcher;  // the live mappings; null when none

  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  std::size_t size() const { return nodes.size() + edges.size() + mappings.size(); }
  // Notes the groups its nodes were in on the state it is laid over.
  void touch(const GraphSnapshot& below);
  // Builds the indexes over its own entries; `previous` lends compiled mapping sets.
  void index(const MappingMatcher* previous);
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
    for (std::size_t i = from; i < layers.size(); ++i) {
      if (((*layers[i]).*Rows).contains(id)) return true;
    }
    return false;
  }
};

namespace {

// A test's hold on one of this module's threads; empty (the default) runs nothing.
class Seam {
 public:
  void set(std::function<void()> seam) {
    std::lock_guard guard(mutex_);
    seam_ = std::move(seam);
  }
  void run() {
    std::function<void()> seam;
    {
      std::lock_guard guard(mutex_);
      seam = seam_;
    }
    if (seam) seam();
  }

 private:
  std::mutex mutex_;
  std::function<void()> seam_;
};

Seam g_free_seam;
Seam g_read_seam;

// Frees the parts of graph copies on a thread of its own. The last holder of a replaced copy
// may be a hook, or a lookup publishing under the cache's mutex that every hook takes; a whole
// graph is tens of megabytes of small allocations, which take tens of milliseconds to free.
std::atomic<bool> g_reaper_gone{false};

class Reaper {
 public:
  ~Reaper() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    g_reaper_gone.store(true);
  }

  void retire(std::function<void()> free) {
    std::unique_lock lock(mutex_);
    if (!stopping_ && !thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        stopping_ = true;  // no thread: everything is freed where it is let go
      }
    }
    if (stopping_) {
      lock.unlock();
      free();
      return;
    }
    pending_.push_back(std::move(free));
    wake_.notify_one();
  }

  // Waits until everything retired so far is freed.
  void drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_.empty() && !freeing_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and nothing left
      std::vector<std::function<void()>> batch;
      batch.swap(pending_);
      freeing_ = true;
      lock.unlock();
      g_free_seam.run();
      for (auto& free : batch) free();
      batch.clear();
      lock.lock();
      freeing_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<std::function<void()>> pending_;
  bool freeing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

// Shares `made`, freeing it on the reaper's thread once the last holder lets it go.
template <typename T>
std::shared_ptr<const T> freed_apart(std::unique_ptr<T> made) {
  return std::shared_ptr<const T>(made.release(), [](const T* part) {
    if (g_reaper_gone.load()) {
      delete part;
      return;
    }
    reaper().retire([part] { delete part; });
  });
}

std::string group_key(std::string_view level, std::string_view name) {
  std::string key;
  key.reserve(level.size() + 1 + name.size());
  key.append(level);
  key.push_back('\0');
  key.append(name);
  return key;
}

bool older(std::string_view a_created, std::string_view a_id, std::string_view b_created, std::string_view b_id) {
  return std::tie(a_created, a_id) < std::tie(b_created, b_id);
}

bool node_older(const NodeShape* a, const NodeShape* b) { return older(a->created_at, a->id, b->created_at, b->id); }

std::size_t text_bytes(const std::string& text) { return sizeof(std::string) + (text.size() > 15 ? text.size() + 1 : 0); }

std::size_t shape_bytes(const NodeShape& node) {
  return text_bytes(node.id) + text_bytes(node.type) + text_bytes(node.scope_level) + text_bytes(node.scope_name) +
         text_bytes(node.created_at) + sizeof(bool) + 64;  // and its index and group entries
}

// "?, ?, ..." for `count` parameters.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

constexpr std::size_t kReadBatch = 256;
// Layers an overlay holds at most (lookups test each), and the size up to which two adjacent
// ones are merged as they come.
constexpr std::size_t kMaxLayers = 12;
constexpr std::size_t kMergeEntries = 1024;

// Runs `read_row` over the rows of `sql` (whose "{}" takes the placeholders) for the ids, a
// batch at a time.
template <typename ReadRow>
Status read_by_ids(db::Connection& conn, std::string_view sql, const std::vector<std::string>& ids, ReadRow read_row) {
  for (std::size_t start = 0; start < ids.size(); start += kReadBatch) {
    const std::size_t count = std::min(kReadBatch, ids.size() - start);
    std::string text(sql);
    text.replace(text.find("{}"), 2, placeholders(count));
    auto stmt = conn.prepare(text);
    if (!stmt) return fail(stmt.error());
    for (std::size_t i = 0; i < count; ++i) {
      if (auto s = stmt->bind(static_cast<int>(i + 1), ids[start + i]); !s) return s;
    }
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (auto s = read_row(*stmt); !s) return s;
    }
  }
  return {};
}

// id, type, scope_level, scope_name, active, created_at, rowid from column `first` on.
Result<NodeShape> read_shape(const db::Statement& stmt, int first) {
  NodeShape node;
  int64_t active = 0;
  Status s;
  if (!(s = db::take(stmt.text(first), node.id)) || !(s = db::take(stmt.text(first + 1), node.type)) ||
      !(s = db::take(stmt.text(first + 2), node.scope_level)) ||
      !(s = db::take(stmt.text(first + 3), node.scope_name)) || !(s = db::take(stmt.int64(first + 4), active)) ||
      !(s = db::take(stmt.text(first + 5), node.created_at)) || !(s = db::take(stmt.int64(first + 6), node.row))) {
    return fail(s.error());
  }
  node.active = active != 0;
  return node;
}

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

// Ends a read transaction this module began.
class ReadTransaction {
 public:
  explicit ReadTransaction(db::Connection& conn) : conn_(conn) {}
  Status begin() {
    if (!conn_.autocommit()) return {};
    if (auto s = conn_.exec("BEGIN"); !s) return s;
    began_ = true;
    return {};
  }
  ~ReadTransaction() {
    if (began_) (void)conn_.exec("ROLLBACK");
  }

 private:
  db::Connection& conn_;
  bool began_ = false;
};

}  // namespace

void GraphSnapshot::Layer::touch(const GraphSnapshot& below) {
  for (const auto& [id, node] : nodes) {
    if (const auto* was = below.find(id)) touched_groups.insert(group_key(was->scope_level, was->scope_name));
    if (node) touched_groups.insert(group_key(node->scope_level, node->scope_name));
  }
}

void GraphSnapshot::Layer::index(const MappingMatcher* previous) {
  for (const auto& [id, node] : nodes) {
    if (node) groups[group_key(node->scope_level, node->scope_name)].push_back(&*node);
  }
  for (auto& [key, members] : groups) std::sort(members.begin(), members.end(), node_older);
  for (const auto& [id, edge] : edges) {
    if (!edge || !edge->depends_on) continue;
    edges_by_node[edge->source].push_back(&*edge);
    if (edge->target != edge->source) edges_by_node[edge->target].push_back(&*edge);
  }
  std::vector<Mapping> live;
  for (const auto& [id, mapping] : mappings) {
    if (mapping) live.push_back(*mapping);
  }
  if (live.empty()) return;
  std::sort(live.begin(), live.end(), [](const Mapping& a, const Mapping& b) {
    return older(a.created_at, a.id, b.created_at, b.id);
  });
  matcher = MappingMatcher::build(std::move(live), previous);
}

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

  static Result<std::shared_ptr<const GraphSnapshot::Base>> read_base(db::Connection& conn,
                                                                      std::string_view project_id,
                                                                      const GraphSnapshot* previous);
  // `below`'s layers with `layer` on top; small neighbours merged, and never more than
  // kMaxLayers.
  static std::shared_ptr<const GraphSnapshot::Overlay> stacked(const GraphSnapshot::Overlay* below,
                                                               std::shared_ptr<const GraphSnapshot::Layer> layer);
  static Result<std::shared_ptr<const GraphSnapshot>> with_changes(db::Connection& conn, const GraphSnapshot& from,
                                                                   std::string_view project_id,
                                                                   const std::vector<journal::Change>& changes,
                                                                   int64_t position);
};

std::shared_ptr<const GraphSnapshot::Overlay> Access::stacked(const GraphSnapshot::Overlay* below,
                                                             std::shared_ptr<const GraphSnapshot::Layer> layer) {
  auto overlay = std::make_shared<GraphSnapshot::Overlay>();
  if (below) overlay->layers = below->layers;
  overlay->layers.push_back(std::move(layer));
  auto& layers = overlay->layers;
  auto merge_at = [&](std::size_t lower) {
    layers[lower] = GraphSnapshot::Layer::merge(*layers[lower], *layers[lower + 1]);
    layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(lower) + 1);
  };
  // Small layers fold together as they come, like the digits of a binary counter.
  while (layers.size() >= 2) {
    const std::size_t lower = layers[layers.size() - 2]->size(), upper = layers.back()->size();
    if (lower > 2 * upper || lower + upper > kMergeEntries) break;
    merge_at(layers.size() - 2);
  }
  // Past that the layers stay as they are: a large overlay is about to be replaced by a read
  // of the whole graph, and copying it meanwhile would only slow the lookups that wait for it.
  // Too many layers: the neighbours that are smallest together become one.
  while (layers.size() > kMaxLayers) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < layers.size(); ++i) {
      if (layers[i]->size() + layers[i + 1]->size() < layers[best]->size() + layers[best + 1]->size()) best = i;
    }
    merge_at(best);
  }
  return overlay;
}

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
  return freed_apart(std::move(base));
}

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
  if (layer->size() > 0) {
    layer->touch(from);
    layer->index(nullptr);
    overlay = Access::stacked(from.overlay_.get(), freed_apart(std::move(layer)));
  }
  auto next = Access::make();
  const int64_t last = changes.empty() ? Access::valid_from(from) : changes.back().seq;
  Access::set(*next, from.base_, std::move(overlay), position, std::max(Access::valid_from(from), last));
  return std::shared_ptr<const GraphSnapshot>(std::move(next));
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
  return std::shared_ptr<const GraphSnapshot>(std::move(snapshot));
}

std::size_t GraphSnapshot::overlay_size() const { return overlay_ ? overlay_->size() : 0; }

std::size_t GraphSnapshot::approximate_bytes() const {
  return base_->bytes + overlay_size() * 256;
}

mapping_matcher::MappingMatcher::Stats GraphSnapshot::matcher_stats() const { return base_->matcher->stats(); }

std::optional<const NodeShape*> GraphSnapshot::in_layers(std::string_view id) const {
  if (overlay_) {
    for (auto layer = overlay_->layers.rbegin(); layer != overlay_->layers.rend(); ++layer) {
      auto found = (*layer)->nodes.find(id);
      if (found != (*layer)->nodes.end()) return found->second ? &*found->second : nullptr;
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
  // A node of the base is found by its place, not its id.
  const NodeShape* first = base_->nodes.data();
  const bool in_base = std::less_equal<const NodeShape*>{}(first, &node) &&
                       std::less<const NodeShape*>{}(&node, first + base_->nodes.size());
  if (!overlay_) {
    // Nothing changed since the base: its links are the answer, in their order.
    std::vector<const NodeShape*> out;
    if (!in_base) return out;
    const auto& links = base_->neighbours[static_cast<std::size_t>(&node - first)];
    out.reserve(links.size());
    for (const auto& link : links) out.push_back(&base_->nodes[link.other]);
    return out;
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
  std::vector<const NodeShape*> out;
  out.reserve(steps.size());
  for (const auto& step : steps) {
    if (const auto* other = step.in_base ? find_from_base(*step.in_base) : find(step.other)) out.push_back(other);
  }
  return out;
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
// nodes as a rule: a scan of those collected answers whether one is new, and a hash set takes
// over past kScan of them.
class GraphSnapshot::Collected {
 public:
  bool add(const NodeShape* node) {
    if (order_.size() < kScan) {
      if (std::find(order_.begin(), order_.end(), node) != order_.end()) return false;
    } else {
      if (seen_.empty()) seen_.insert(order_.begin(), order_.end());
      if (!seen_.insert(node).second) return false;
    }
    order_.push_back(node);
    return true;
  }
  const std::vector<const NodeShape*>& order() const { return order_; }

 private:
  static constexpr std::size_t kScan = 64;
  std::vector<const NodeShape*> order_;
  std::unordered_set<const NodeShape*> seen_;
};

BundleNodes GraphSnapshot::bundle_from(Collected& collected, const std::vector<std::string_view>& names) const {
  for (const auto name : names) {
    for (const auto* node : group("feature", name)) collected.add(node);
    for (const auto* node : group("domain", resolver::scope_domain(name))) collected.add(node);
  }
  for (const auto* node : group("project", "")) collected.add(node);
  // One hop from every node collected before it, in that order.
  const std::size_t walked = collected.order().size();
  for (std::size_t w = 0; w < walked; ++w) {
    for (const auto* other : neighbours(*collected.order()[w])) collected.add(other);
  }

  BundleNodes bundle;
  int64_t kept = 0;
  for (const auto* node : collected.order()) {
    if (!node->active) continue;
    ++kept;
    const NodeRef ref{node->id, node->row};
    if (node->type == "rule") {
      bundle.rules.push_back(ref);
    } else if (node->type == "spec") {
      bundle.specs.push_back(ref);
    } else if (node->type == "standard") {
      bundle.standards.push_back(ref);
    }
  }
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

drift::DriftLevel GraphSnapshot::file_drift(std::string_view declared_scope, const Governing& governing) const {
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
  return drift::drift_from(reads, declared_scope);
}

std::optional<drift::DriftLevel> GraphSnapshot::drift(std::string_view declared_scope,
                                                      std::string_view file_path) const {
  auto governing = governing_of(file_path);
  if (!governing) return std::nullopt;
  return file_drift(declared_scope, *governing);
}

// ---- The cache and its builder -------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  std::string file;
  std::string project_id;
  std::shared_ptr<const GraphSnapshot> latest;
  // The last read found nothing to hold (or failed) at this position; not read again until the
  // project changes.
  std::optional<int64_t> empty_at;
  bool queued = false;
  // Held by the lookup that brings `latest` up to date.
  std::shared_ptr<std::mutex> updating = std::make_shared<std::mutex>();
  uint64_t used = 0;
  Clock::time_point last_used;
};

struct Job {
  std::string key;
  std::string file;
  std::string project_id;
};

constexpr int kCatchUpRounds = 4;

// `from` brought up to the state `conn` reads now, from the journal; null when the journal no
// longer holds every change since `from`.
Result<std::shared_ptr<const GraphSnapshot>> advance(db::Connection& conn, const GraphSnapshot& from,
                                                     const std::string& project_id) {
  ReadTransaction transaction(conn);
  if (auto s = transaction.begin(); !s) return fail(s.error());
  auto position = journal::position(conn);
  if (!position) return fail(position.error());
  if (!*position) return std::shared_ptr<const GraphSnapshot>();
  const int64_t since = Access::verified(from).load();
  auto complete = journal::complete_since(conn, since);
  if (!complete) return fail(complete.error());
  if (!*complete) return std::shared_ptr<const GraphSnapshot>();
  auto changes = journal::changes_since(conn, project_id, since, static_cast<std::size_t>(journal::kKeptChanges));
  if (!changes) return fail(changes.error());
  return Access::with_changes(conn, from, project_id, *changes, **position);
}

class Cache {
 public:
  // The matchers' cache, which builds publish to, is set up first, so it is torn down only
  // after the destructor below has joined the builder (one may be finishing a build at exit).
  // So is the reaper, which frees what the cache lets go of until then.
  Cache() {
    mapping_matcher::release_cached();
    reaper();
  }
  ~Cache() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t clock_ = 0;

  // Called with the mutex held.
  Entry& touch(const std::string& key, std::string_view file, std::string_view project_id) {
    auto& entry = entries_[key];
    if (entry.project_id.empty()) {
      entry.file = std::string(file);
      entry.project_id = std::string(project_id);
    }
    entry.used = ++clock_;
    entry.last_used = Clock::now();
    return entry;
  }

  // Called with the mutex held: the newest snapshot stays.
  void publish(Entry& entry, std::shared_ptr<const GraphSnapshot> snapshot) {
    if (!entry.latest || snapshot->position() >= entry.latest->position()) entry.latest = std::move(snapshot);
    entry.empty_at.reset();
    trim();
  }

  // Called with the mutex held. A build is queued once per project at a time.
  void schedule(const std::string& key, Entry& entry) {
    if (entry.queued || stopping_) return;
    entry.queued = true;
    jobs_.push_back({key, entry.file, entry.project_id});
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        entry.queued = false;
        jobs_.pop_back();
        return;
      }
    }
    wake_.notify_one();
  }

  void wait_for_builds() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
  }

  void release(Clock::time_point now, bool everything) {
    {
      std::lock_guard guard(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        const bool idle = everything || it->second.last_used + kIdleRelease <= now;
        if (idle && !it->second.queued) {
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      release_connections_ = true;
    }
    // The matchers of the copies just dropped go too, unless the database path still uses them.
    mapping_matcher::release_unused(now - kIdleRelease);
    wake_.notify_one();
    reaper().drain();
    malloc_trim(0);
  }

 private:
  // Called with the mutex held: the least recently used go first, never the newest.
  void trim() {
    auto total = [&] {
      std::size_t bytes = 0;
      std::size_t held = 0;
      for (const auto& [key, entry] : entries_) {
        if (!entry.latest) continue;
        bytes += entry.latest->approximate_bytes();
        ++held;
      }
      return std::pair{bytes, held};
    };
    while (true) {
      auto [bytes, held] = total();
      if (held <= 1 || (held <= kMaxProjects && bytes <= kMaxCacheBytes)) return;
      auto oldest = entries_.end();
      uint64_t newest = 0;
      for (const auto& [key, entry] : entries_) newest = std::max(newest, entry.used);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->second.latest || it->second.used == newest) continue;
        if (oldest == entries_.end() || it->second.used < oldest->second.used) oldest = it;
      }
      if (oldest == entries_.end()) return;
      oldest->second.latest.reset();
    }
  }

  db::Connection* connection_for(const std::string& file) {
    auto found = connections_.find(file);
    if (found != connections_.end()) return &found->second;
    auto conn = db::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) {
      logging::debug("context graph snapshot reader unavailable", {{"error", conn.error().display()}});
      return nullptr;
    }
    sqlite3_busy_timeout(conn->get(), 5000);
    return &connections_.emplace(file, std::move(*conn)).first->second;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (release_connections_) {
        release_connections_ = false;
        if (!connections_.empty()) {
          connections_.clear();
          malloc_trim(0);  // what the closed connections' caches held
        }
      }
      if (jobs_.empty()) {
        if (wake_.wait_for(lock, kIdleSweep) == std::cv_status::timeout && jobs_.empty() && !stopping_) {
          lock.unlock();
          release(Clock::now(), false);
          lock.lock();
        }
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      std::shared_ptr<const GraphSnapshot> previous;
      if (auto found = entries_.find(job.key); found != entries_.end()) previous = found->second.latest;
      lock.unlock();

      std::optional<int64_t> at;
      Result<std::shared_ptr<const GraphSnapshot>> read = fail_other("no reader");
      if (db::Connection* conn = connection_for(job.file)) {
        if (auto position = journal::position(*conn); position) at = *position;
        read = GraphSnapshot::read(*conn, job.project_id, previous.get());
      }
      if (!read) {
        logging::debug("context graph snapshot not built",
                       {{"project_id", job.project_id}, {"error", read.error().display()}});
        connections_.erase(job.file);  // opened afresh next time
      }
      g_read_seam.run();

      lock.lock();
      // Lookups may have moved the held copy past the state this read saw (a project written
      // without pause): the read is brought up to that point from the journal, or its fold would
      // be thrown away as older and the held overlay would keep growing.
      for (int round = 0; round < kCatchUpRounds && read && *read && !stopping_; ++round) {
        auto found = entries_.find(job.key);
        if (found == entries_.end() || !found->second.latest ||
            (*read)->position() >= found->second.latest->position()) {
          break;
        }
        lock.unlock();
        db::Connection* conn = connection_for(job.file);
        auto advanced = conn ? advance(*conn, **read, job.project_id) : fail_other("no reader");
        lock.lock();
        if (!advanced || !*advanced) break;
        read = std::move(advanced);
      }
      if (auto found = entries_.find(job.key); found != entries_.end()) {
        found->second.queued = false;
        if (read && *read) {
          publish(found->second, std::move(*read));
        } else if (at) {
          found->second.empty_at = *at;
        }
      }
      --running_;
      done_.notify_all();
    }
    jobs_.clear();
    running_ = 0;
    done_.notify_all();
  }

  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job> jobs_;
  int running_ = 0;
  bool stopping_ = false;
  bool release_connections_ = false;
  std::thread thread_;
  // The builder's own read-only connections, one per database file; used by its thread only.
  std::unordered_map<std::string, db::Connection> connections_;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

// The file behind a connection's main database; empty for one in memory or temporary.
std::string database_file(db::Connection& conn) {
  const char* name = sqlite3_db_filename(conn.get(), "main");
  return name ? std::string(name) : std::string();
}

enum class Mode { Held, Current, Renew, Build };

// Whether the journal shows no change of the project after `after` (up to the reader's state).
Result<bool> unchanged_since(db::Connection& conn, std::string_view project_id, int64_t after) {
  auto complete = journal::complete_since(conn, after);
  if (!complete) return fail(complete.error());
  if (!*complete) return false;
  auto changes = journal::changes_since(conn, project_id, after, 1);
  if (!changes) return fail(changes.error());
  return changes->empty();
}

// Whether `conn` is inside a transaction that has read and written nothing but reads.
bool in_read_transaction(db::Connection& conn) {
  return !conn.autocommit() && sqlite3_txn_state(conn.get(), nullptr) == SQLITE_TXN_READ;
}

std::shared_ptr<const GraphSnapshot> lookup(db::Connection& conn, std::string_view project_id, Mode mode) {
  auto position = journal::position(conn);
  if (!position || !*position) return nullptr;
  const int64_t at = **position;
  const std::string file = database_file(conn);
  const std::string key = file + '\0' + std::string(project_id);
  Cache& c = cache();

  std::shared_ptr<const GraphSnapshot> held;
  std::optional<int64_t> empty_at;
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard guard(c.mutex_);
    auto& entry = c.touch(key, file, project_id);
    held = entry.latest;
    empty_at = entry.empty_at;
    gate = entry.updating;
  }

  // Reads the snapshot on `conn` itself, for a database without a second connection or a
  // caller that waits.
  auto build_here = [&]() -> std::shared_ptr<const GraphSnapshot> {
    auto read = GraphSnapshot::read(conn, project_id, held.get());
    std::lock_guard guard(c.mutex_);
    auto& entry = c.touch(key, file, project_id);
    if (read && *read) {
      c.publish(entry, *read);
      return *read;
    }
    if (!read) {
      logging::debug("context graph snapshot not built",
                     {{"project_id", std::string(project_id)}, {"error", read.error().display()}});
    }
    entry.empty_at = at;
    return nullptr;
  };
  auto elsewhere = [&]() -> std::shared_ptr<const GraphSnapshot> {
    if (mode == Mode::Held) return nullptr;
    if (mode == Mode::Build || file.empty()) return build_here();
    std::lock_guard guard(c.mutex_);
    c.schedule(key, c.touch(key, file, project_id));
    return nullptr;
  };

  if (!held) {
    if (empty_at && *empty_at <= at) {
      auto unchanged = unchanged_since(conn, project_id, *empty_at);
      if (unchanged && *unchanged) return nullptr;  // still nothing to hold
    }
    return elsewhere();
  }

  // One lookup at a time brings the copy up to date: the others wait for it, then take its
  // result when it describes their state, instead of each applying the same changes.
  std::unique_lock<std::mutex> updating;
  while (true) {
    auto& verified = Access::verified(*held);
    if (Access::valid_from(*held) <= at && at <= verified.load()) return held;
    if (at < Access::valid_from(*held)) {
      // The reader's state is older than the copy. A reader that has kept nothing of its state
      // moves on to the newest one, which includes everything the copy does.
      if (mode != Mode::Renew || !in_read_transaction(conn)) return nullptr;
      if (updating.owns_lock()) updating.unlock();
      if (!conn.exec("ROLLBACK") || !conn.exec("BEGIN")) return nullptr;
      return lookup(conn, project_id, Mode::Current);
    }

    auto complete = journal::complete_since(conn, verified.load());
    if (!complete) return nullptr;
    const std::size_t limit = mode == Mode::Held ? 1 : kMaxInlineChanges + 1;
    auto changes = *complete ? journal::changes_since(conn, project_id, verified.load(), limit)
                             : Result<std::vector<journal::Change>>(std::vector<journal::Change>{});
    if (!changes) return nullptr;
    if (*complete && changes->empty()) {
      int64_t seen = verified.load();
      while (seen < at && !verified.compare_exchange_weak(seen, at)) {
      }
      return held;
    }
    if (!*complete || changes->size() > kMaxInlineChanges || mode == Mode::Held) return elsewhere();

    if (!updating.owns_lock()) {
      updating = std::unique_lock(*gate);
      std::shared_ptr<const GraphSnapshot> latest;
      {
        std::lock_guard guard(c.mutex_);
        latest = c.touch(key, file, project_id).latest;
      }
      if (!latest) return elsewhere();  // dropped meanwhile
      held = std::move(latest);  // perhaps brought up to date while this lookup waited
      continue;
    }

    auto updated = Access::with_changes(conn, *held, project_id, *changes, at);
    if (!updated) {
      logging::debug("context graph changes not applied",
                     {{"project_id", std::string(project_id)}, {"error", updated.error().display()}});
      return elsewhere();
    }
    std::lock_guard guard(c.mutex_);
    auto& entry = c.touch(key, file, project_id);
    c.publish(entry, *updated);
    if ((*updated)->overlay_size() > kFoldChanges && !file.empty()) c.schedule(key, entry);
    return *updated;
  }
}

}  // namespace

void refresh_held(db::Connection& conn, std::string_view project_id) {
  if (!conn.autocommit()) return;  // a state not committed yet is never published
  const std::string file = database_file(conn);
  if (file.empty()) return;
  const std::string key = file + '\0' + std::string(project_id);
  Cache& c = cache();
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard guard(c.mutex_);
    auto found = c.entries_.find(key);
    if (found == c.entries_.end() || !found->second.latest) return;
    gate = found->second.updating;
  }
  std::lock_guard updating(*gate);
  std::shared_ptr<const GraphSnapshot> held;
  {
    std::lock_guard guard(c.mutex_);
    auto found = c.entries_.find(key);
    if (found == c.entries_.end() || !found->second.latest) return;
    held = found->second.latest;
  }
  ReadTransaction transaction(conn);
  if (!transaction.begin()) return;
  auto position = journal::position(conn);
  if (!position || !*position) return;
  const int64_t at = **position;
  auto& verified = Access::verified(*held);
  const int64_t since = verified.load();
  if (at <= since || at < Access::valid_from(*held)) return;
  auto complete = journal::complete_since(conn, since);
  if (!complete || !*complete) return;
  auto changes = journal::changes_since(conn, project_id, since, kMaxInlineChanges + 1);
  if (!changes || changes->size() > kMaxInlineChanges) return;  // left to the lookups
  if (changes->empty()) {
    int64_t seen = since;
    while (seen < at && !verified.compare_exchange_weak(seen, at)) {
    }
    return;
  }
  auto updated = Access::with_changes(conn, *held, project_id, *changes, at);
  if (!updated) return;
  std::lock_guard guard(c.mutex_);
  auto found = c.entries_.find(key);
  if (found == c.entries_.end()) return;  // dropped meanwhile
  c.publish(found->second, *updated);
  if ((*updated)->overlay_size() > kFoldChanges) c.schedule(key, found->second);
}

std::shared_ptr<const GraphSnapshot> current_snapshot(db::Connection& conn, std::string_view project_id) {
  return lookup(conn, project_id, Mode::Current);
}

std::shared_ptr<const GraphSnapshot> renewed_snapshot(db::Connection& conn, std::string_view project_id) {
  return lookup(conn, project_id, Mode::Renew);
}

std::shared_ptr<const GraphSnapshot> held_snapshot(db::Connection& conn, std::string_view project_id) {
  return lookup(conn, project_id, Mode::Held);
}

std::shared_ptr<const GraphSnapshot> snapshot_for(db::Connection& conn, std::string_view project_id) {
  return lookup(conn, project_id, Mode::Build);
}

void release_idle(std::chrono::steady_clock::time_point now, bool everything) {
  cache().release(now, everything);
  if (everything) mapping_matcher::release_cached();
}

void wait_for_builds() { cache().wait_for_builds(); }

void set_free_seam(std::function<void()> seam) { g_free_seam.set(std::move(seam)); }

void set_read_seam(std::function<void()> seam) { g_read_seam.set(std::move(seam)); }

}  // namespace quorvane::context_engine::graph_snapshot
