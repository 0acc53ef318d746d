#include "context_engine/topology/deriver.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/thread_clock.h"
#include "core/utf8_lossy.h"
#include "db/project_import.h"
#include "db/topology.h"
#include "db/topology_run.h"
#include "db/util.h"
#include "logging/log.h"
#include "repo/tree_walk.h"

namespace quorvane::context_engine::topology::deriver {

namespace {

constexpr std::array<std::string_view, 14> kSourceExtensions = {"rs", "ts",  "tsx", "js", "jsx",  "mjs", "cjs",
                                                                "py", "pyi", "kt",  "kts", "java", "go",  "mod"};

bool is_source_name(std::string_view name) {
  auto extension = repo::extension_of(name);
  if (!extension) return false;
  for (auto wanted : kSourceExtensions) {
    if (*extension == wanted) return true;
  }
  return false;
}

// (file, extractor) pairs and node ids, as views of texts that outlive the sets.
struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& pair) const {
    return std::hash<std::string_view>{}(pair.first) * 31 + std::hash<std::string_view>{}(pair.second);
  }
};
using PairSet = std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash>;
using IdSet = std::unordered_set<std::string_view>;

// What makes a node one node (kind, name and qualifier, an absent qualifier differing from the
// empty one), as views of texts that outlive the key: a pass names its nodes by the extractors'
// own texts and copies none of them.
struct NodeKey {
  std::string_view kind;
  std::string_view name;
  std::optional<std::string_view> qualifier;
  bool operator==(const NodeKey&) const = default;
};

struct NodeKeyHash {
  std::size_t operator()(const NodeKey& key) const {
    std::size_t h = std::hash<std::string_view>{}(key.kind);
    h = h * 31 + std::hash<std::string_view>{}(key.name);
    return h * 31 + (key.qualifier ? std::hash<std::string_view>{}(*key.qualifier) + 1 : 0);
  }
};

template <typename Named>
NodeKey node_key(const Named& node) {
  return NodeKey{node.kind, node.name,
                 node.qualifier ? std::optional<std::string_view>(*node.qualifier) : std::nullopt};
}

// What makes an edge one edge, as views likewise.
struct EdgeKey {
  std::string_view source_id;
  std::string_view target_id;
  std::string_view relation;
  std::string_view extractor;
  bool operator==(const EdgeKey&) const = default;
  auto tied() const { return std::tie(source_id, target_id, relation, extractor); }
};

struct EdgeKeyHash {
  std::size_t operator()(const EdgeKey& edge) const {
    std::size_t h = std::hash<std::string_view>{}(edge.source_id);
    h = h * 31 + std::hash<std::string_view>{}(edge.target_id);
    h = h * 31 + std::hash<std::string_view>{}(edge.relation);
    return h * 31 + std::hash<std::string_view>{}(edge.extractor);
  }
};

// Whether a stored row already holds the values a candidate would write.
template <typename Stored, typename Candidate>
bool same_values(const Stored& stored, const Candidate& candidate) {
  return stored.source_file == candidate.source_file && stored.source_line == candidate.source_line &&
         stored.attrs_json == candidate.attrs_json;
}

// One distinct node of a pass: its key, its last candidate, whether an edge candidate of the pass
// joins it, and its id once settled (a stored row's, or one drawn for it; empty for a new node
// that is not written).
struct TopologyPassNode {
  NodeKey key;
  const extractor::NodeCandidate* last = nullptr;
  bool joined = false;
  std::string_view id;
};

// An edge candidate whose two endpoints were reported in the pass, by their TopologyPassNode index.
struct TopologyPassEdge {
  const extractor::EdgeCandidate* candidate;
  std::string_view extractor;
  std::size_t source;
  std::size_t target;
};

// The project's rows as a pass found them.
struct StoredTopology {
  std::vector<db::topology::TopologyNodeKey> nodes;
  std::vector<db::topology::TopologyEdgeKey> edges;
};

// Keys read per page of a stored read.
constexpr int64_t kReadPageRows = 20000;

// An edge to write: its id, identity and the candidate whose values it takes.
struct PlannedEdge {
  std::string_view id;
  EdgeKey key;
  const extractor::EdgeCandidate* values;
};

// Every write of one pass, in the order they are made. The writes view the pass's nodes, the
// stored keys and the ids drawn, which the plan keeps, and the extraction's candidates, which
// must outlive the plan: a pass over a large tree copies none of its texts to plan its writes.
struct TopologyPlan {
  StoredTopology stored;
  std::vector<TopologyPassNode> nodes;
  // Fresh ids; a deque, so that the views of those drawn stay put while more are drawn.
  std::deque<std::string> drawn;

  std::vector<const TopologyPassNode*> node_inserts;
  std::vector<const TopologyPassNode*> node_updates;
  std::vector<PlannedEdge> edge_inserts;
  std::vector<PlannedEdge> edge_updates;
  // The stored edges of the (file, extractor) pairs that yield none any more, by id: the plan
  // holds every stored edge, so they need no lookup by file.
  std::vector<std::string_view> edge_resets;
  std::vector<std::string_view> node_deletes;
};

// Fresh row ids in the form the tables' default gives (32 lowercase hexadecimal characters),
// made to sort in the order they are drawn: the pass's start time in milliseconds (12
// characters), a counter (8) and random bits drawn once per pass (12). A pass writes its new rows
// in id order, so they land at the end of the id indexes instead of all over them: a first pass
// over a large tree then touches each index page once instead of once per row. Two processes
// drawing in the same millisecond differ in the random part; a clash would be refused by the
// primary key, never merged.
class IdSource {
 public:
  Result<std::string> next() {
    if (prefix_.empty()) {
      auto drawn = db::util::random_token_hex(6);
      if (!drawn) return fail(drawn.error());
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      prefix_ = fmt::format("{:012x}", static_cast<uint64_t>(now.count()) & 0xffffffffffffULL);
      random_ = std::move(*drawn);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(prefix_.size() + 8 + random_.size());
    id += prefix_;
    for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(count_ >> shift) & 0xf];
    id += random_;
    ++count_;
    return id;
  }

 private:
  std::string prefix_;
  std::string random_;
  uint32_t count_ = 0;
};

// Reads the project's stored node and edge keys page by page; `with_page` lends the connection
// for each page (the lock may be let go between pages, since only the topology sink writes these
// rows).
Status read_stored(const std::function<Status(const std::function<Status(db::Connection&)>&)>& with_page,
                   std::string_view project_id, StoredTopology& stored) {
  namespace store = db::topology;
  for (bool more = true; more;) {
    const int64_t after = stored.nodes.empty() ? 0 : stored.nodes.back().rowid;
    auto status = with_page([&](db::Connection& conn) -> Status {
      auto page = store::list_topology_node_keys_after(conn, project_id, after, kReadPageRows);
      if (!page) return fail(page.error());
      more = page->size() == kReadPageRows;
      std::move(page->begin(), page->end(), std::back_inserter(stored.nodes));
      return {};
    });
    if (!status) return status;
  }
  for (bool more = true; more;) {
    const int64_t after = stored.edges.empty() ? 0 : stored.edges.back().rowid;
    auto status = with_page([&](db::Connection& conn) -> Status {
      auto page = store::list_topology_edge_keys_after(conn, project_id, after, kReadPageRows);
      if (!page) return fail(page.error());
      more = page->size() == kReadPageRows;
      std::move(page->begin(), page->end(), std::back_inserter(stored.edges));
      return {};
    });
    if (!status) return status;
  }
  return {};
}

// Decides what one pass writes, from the stored rows and the extraction, without the database:
// only rows that change are written (a node or edge whose stored row already holds the pass's
// values is left alone, so a node's updated_at is the time its place or attributes last
// changed), and a new node that no edge of the pass joins is not inserted at all, since the
// orphan sweep would remove it again. The files a completed extractor read that no longer yield
// an edge of it lose their stored edges of that extractor, and a node survives only while an
// edge touches it. The upsert counts are what the pass leaves stored: its distinct edges and the
// distinct nodes they join (a node reported twice counts once, a node no edge joins not at all),
// so a run's counts say what its topology holds; the deletion counts come from the writes.
Result<TopologyPlan> plan_topology(const Extraction& extraction, StoredTopology stored, TopologyDeriveResult& result) {
  TopologyPlan plan;
  plan.stored = std::move(stored);
  IdSource ids;
  const auto draw = [&]() -> Result<std::string_view> {
    auto fresh = ids.next();
    if (!fresh) return fail(fresh.error());
    return std::string_view(plan.drawn.emplace_back(std::move(*fresh)));
  };
  std::size_t node_candidates = 0;
  std::size_t edge_candidates = 0;
  for (const auto& [id, output] : extraction.outputs) {
    node_candidates += output.nodes.size();
    edge_candidates += output.edges.size();
  }

  // Extractors name the same node (a file, an import target) many times over: each distinct
  // node is settled once, with the values of its last candidate, which is what writing every
  // candidate in turn would leave stored.
  auto& nodes = plan.nodes;
  std::vector<TopologyPassEdge> pass_edges;
  {
    std::unordered_map<NodeKey, std::size_t, NodeKeyHash> node_at;
    node_at.reserve(node_candidates);
    for (const auto& [id, output] : extraction.outputs) {
      for (const auto& node : output.nodes) {
        auto [at, fresh] = node_at.try_emplace(node_key(node), nodes.size());
        if (fresh) nodes.push_back(TopologyPassNode{at->first});
        nodes[at->second].last = &node;
      }
    }
    // Edges join only nodes reported in this pass.
    pass_edges.reserve(edge_candidates);
    for (const auto& [id, output] : extraction.outputs) {
      for (const auto& candidate : output.edges) {
        auto source = node_at.find(node_key(candidate.source));
        if (source == node_at.end()) continue;
        auto target = node_at.find(node_key(candidate.target));
        if (target == node_at.end()) continue;
        nodes[source->second].joined = true;
        nodes[target->second].joined = true;
        pass_edges.push_back(TopologyPassEdge{&candidate, id, source->second, target->second});
      }
    }
    result.nodes_upserted = std::count_if(nodes.begin(), nodes.end(), [](const TopologyPassNode& node) { return node.joined; });
  }

  {
    std::unordered_map<NodeKey, const db::topology::TopologyNodeKey*, NodeKeyHash> stored_nodes;
    stored_nodes.reserve(plan.stored.nodes.size());
    for (const auto& key : plan.stored.nodes) stored_nodes.emplace(node_key(key), &key);
    // In the order of the identity index (NULL qualifiers first, bytes compared as SQLite's
    // BINARY collation does), so that the new rows, whose ids follow the same order, are appended
    // to both the id and the identity index.
    std::vector<TopologyPassNode*> ordered;
    ordered.reserve(nodes.size());
    for (auto& node : nodes) ordered.push_back(&node);
    std::sort(ordered.begin(), ordered.end(), [](const TopologyPassNode* a, const TopologyPassNode* b) {
      return std::tie(a->key.kind, a->key.name, a->key.qualifier) < std::tie(b->key.kind, b->key.name, b->key.qualifier);
    });
    for (TopologyPassNode* node : ordered) {
      auto known = stored_nodes.find(node->key);
      if (known != stored_nodes.end()) {
        node->id = known->second->id;
        if (!same_values(*known->second, *node->last)) plan.node_updates.push_back(node);
        continue;
      }
      if (!node->joined) continue;
      auto fresh = draw();
      if (!fresh) return fail(fresh.error());
      node->id = *fresh;
      // Not among the stored nodes: a node is inserted only when an edge of the pass joins it,
      // and an edge of the pass is never reset, so it is never an orphan.
      plan.node_inserts.push_back(node);
    }
  }

  // Edges likewise: one write per distinct edge with its last candidate's values, and none at
  // all where the stored row already holds exactly those values.
  const auto& stored_edges = plan.stored.edges;
  std::unordered_map<EdgeKey, std::size_t, EdgeKeyHash> stored_at;
  stored_at.reserve(stored_edges.size());
  for (std::size_t i = 0; i < stored_edges.size(); ++i) {
    const auto& key = stored_edges[i];
    stored_at.emplace(EdgeKey{key.source_id, key.target_id, key.relation, key.extractor}, i);
  }
  std::vector<std::pair<EdgeKey, const extractor::EdgeCandidate*>> edge_writes;
  edge_writes.reserve(pass_edges.size());
  // Only stored edges can be reset: with none (a first pass) the pairs the pass touched are not
  // needed.
  const bool resettable = !stored_edges.empty();
  PairSet touched;
  {
    std::unordered_map<EdgeKey, std::size_t, EdgeKeyHash> edge_at;
    edge_at.reserve(pass_edges.size());
    for (const auto& edge : pass_edges) {
      const auto& candidate = *edge.candidate;
      if (resettable && candidate.source_file) touched.emplace(*candidate.source_file, edge.extractor);
      const EdgeKey key{nodes[edge.source].id, nodes[edge.target].id, candidate.relation, edge.extractor};
      auto [at, fresh] = edge_at.try_emplace(key, edge_writes.size());
      if (fresh) {
        edge_writes.emplace_back(key, &candidate);
      } else {
        edge_writes[at->second].second = &candidate;
      }
    }
    result.edges_upserted = static_cast<int64_t>(edge_writes.size());
  }
  pass_edges = {};
  // New edges are written in the order of their identity index and take ids in that order.
  std::sort(edge_writes.begin(), edge_writes.end(),
            [](const auto& a, const auto& b) { return a.first.tied() < b.first.tied(); });
  // A stored edge the pass names again is never reset: its file and extractor are among the
  // pairs the pass touched (or it has no file).
  std::vector<bool> named(stored_edges.size(), false);
  for (const auto& [key, candidate] : edge_writes) {
    auto known = stored_at.find(key);
    if (known != stored_at.end()) {
      named[known->second] = true;
      const auto& stored_edge = stored_edges[known->second];
      if (!same_values(stored_edge, *candidate)) plan.edge_updates.push_back(PlannedEdge{stored_edge.id, key, candidate});
      continue;
    }
    auto fresh = draw();
    if (!fresh) return fail(fresh.error());
    plan.edge_inserts.push_back(PlannedEdge{*fresh, key, candidate});
  }
  edge_writes = {};
  stored_at = {};

  // Only stored nodes can be left without an edge: with no stored row at all there is nothing to
  // reset or remove.
  if (!resettable && plan.stored.nodes.empty()) return plan;

  // The (file, extractor) pairs a completed extractor read that yield no edge of it any more.
  PairSet reset;
  if (resettable) {
    for (const auto& [file, extractor_id] : extraction.reset_candidates) {
      const std::pair<std::string_view, std::string_view> pair(file, extractor_id);
      if (!touched.contains(pair)) reset.insert(pair);
    }
  }

  // The edges left are known here, so the nodes none of them touches are found without a scan
  // of the tables.
  IdSet touched_nodes;
  touched_nodes.reserve((stored_edges.size() + plan.edge_inserts.size()) * 2);
  for (const auto& edge : plan.edge_inserts) {
    touched_nodes.insert(edge.key.source_id);
    touched_nodes.insert(edge.key.target_id);
  }
  for (std::size_t i = 0; i < stored_edges.size(); ++i) {
    const auto& edge = stored_edges[i];
    if (!named[i] && edge.source_file && reset.contains({*edge.source_file, edge.extractor})) {
      plan.edge_resets.push_back(edge.id);
      continue;
    }
    touched_nodes.insert(edge.source_id);
    touched_nodes.insert(edge.target_id);
  }
  std::sort(plan.edge_resets.begin(), plan.edge_resets.end());
  for (const auto& node : plan.stored.nodes) {
    if (!touched_nodes.contains(node.id)) plan.node_deletes.push_back(node.id);
  }
  return plan;
}

// Carries a plan's writes over one or more transactions: nodes inserted and updated first, then
// edges (whose ends then exist), then the resets and last the orphan nodes.
class PlanWriter {
 public:
  PlanWriter(std::string_view project_id, const TopologyPlan& plan, TopologyDeriveResult& result)
      : project_id_(project_id), plan_(plan), result_(result) {}

  bool done() const { return stage_ == kStages; }

  // Writes from where the last call stopped, inside the caller's transaction, until everything
  // is written, `max_rows` rows are, or `deadline` has passed.
  Status write_some(db::Connection& conn, std::size_t max_rows, std::chrono::steady_clock::time_point deadline) {
    db::topology::TopologyWriter writer(conn);
    // The rows of one step are written in one transaction: they take its time, read once.
    writer.stamp_with(db::util::now_timestamp());
    std::unique_ptr<db::Statement> reset_edges, remove_node;
    std::size_t rows = 0;
    while (stage_ < kStages) {
      if (at_ >= stage_size(stage_)) {
        ++stage_;
        at_ = 0;
        continue;
      }
      if (rows >= max_rows || ((rows & 31) == 0 && rows > 0 && std::chrono::steady_clock::now() >= deadline)) break;
      const std::size_t i = at_++;
      ++rows;
      Status status;
      switch (stage_) {
        case 0: {
          const TopologyPassNode& node = *plan_.node_inserts[i];
          const extractor::NodeCandidate& values = *node.last;
          status = writer.insert_node_as(node.id, project_id_, values.kind, values.name, values.qualifier,
                                         values.source_file, values.source_line, values.attrs_json);
          break;
        }
        case 1: {
          const TopologyPassNode& node = *plan_.node_updates[i];
          status = writer.update_node(node.id, node.last->source_file, node.last->source_line, node.last->attrs_json);
          break;
        }
        case 2: {
          const PlannedEdge& edge = plan_.edge_inserts[i];
          status = writer.insert_edge_as(edge.id, project_id_, edge.key.source_id, edge.key.target_id,
                                         edge.key.relation, edge.key.extractor, edge.values->source_file,
                                         edge.values->source_line, edge.values->attrs_json);
          break;
        }
        case 3: {
          const PlannedEdge& edge = plan_.edge_updates[i];
          status = writer.update_edge(edge.id, edge.values->source_file, edge.values->source_line,
                                      edge.values->attrs_json);
          break;
        }
        case 4:
          status = run_counted(conn, reset_edges, "DELETE FROM topology_edge WHERE project_id = ?1 AND id = ?2",
                               result_.edges_deleted, project_id_, plan_.edge_resets[i]);
          break;
        default:
          status = run_counted(conn, remove_node, "DELETE FROM topology_node WHERE project_id = ?1 AND id = ?2",
                               result_.nodes_deleted, project_id_, plan_.node_deletes[i]);
          break;
      }
      if (!status) return status;
    }
    return {};
  }

 private:
  static constexpr int kStages = 6;

  std::size_t stage_size(int stage) const {
    switch (stage) {
      case 0: return plan_.node_inserts.size();
      case 1: return plan_.node_updates.size();
      case 2: return plan_.edge_inserts.size();
      case 3: return plan_.edge_updates.size();
      case 4: return plan_.edge_resets.size();
      default: return plan_.node_deletes.size();
    }
  }

  template <typename... Args>
  static Status run_counted(db::Connection& conn, std::unique_ptr<db::Statement>& slot, std::string_view sql,
                            int64_t& counter, const Args&... args) {
    if (!slot) {
      auto prepared = conn.prepare(sql);
      if (!prepared) return fail(prepared.error());
      slot = std::make_unique<db::Statement>(std::move(*prepared));
    }
    slot->reset();
    if (auto bound = slot->bind_all(args...); !bound) return bound;
    if (auto ran = slot->run(); !ran) return ran;
    counter += conn.changes();
    return {};
  }

  std::string project_id_;
  const TopologyPlan& plan_;
  TopologyDeriveResult& result_;
  int stage_ = 0;
  std::size_t at_ = 0;
};

std::string errors_text(const std::vector<std::string>& errors) {
  try {
    return nlohmann::json(errors).dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

db::topology_run::ExtractionRunClose run_close(const TopologyDeriveResult& result) {
  return db::topology_run::ExtractionRunClose{result.run_id,        result.files_processed, result.nodes_upserted,
                                              result.edges_upserted, result.nodes_deleted,   result.edges_deleted,
                                              errors_text(result.errors)};
}

// Leaves the lock free while another thread waits for it, up to as long as the step before held
// it (kStepPause at least): a pass then takes at most about half of a lock others want.
void pause_while_wanted(const LockWanted& lock_wanted, std::chrono::steady_clock::duration held) {
  if (!lock_wanted) {
    std::this_thread::sleep_for(kStepPause);
    return;
  }
  const auto until = std::chrono::steady_clock::now() +
                     std::max<std::chrono::steady_clock::duration>(kStepPause, held);
  while (lock_wanted() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::mutex& gate_mutex() {
  static std::mutex mutex;
  return mutex;
}

StepGate& step_gate_slot() {
  static StepGate gate;
  return gate;
}

StepGate current_step_gate() {
  std::lock_guard lock(gate_mutex());
  return step_gate_slot();
}

}  // namespace

Result<std::vector<OwnedFile>> load_project_files_from_disk(std::string_view project_id, const std::string& repo_path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(repo_path, ec)) {
    return fail_other(fmt::format("topology derive: repo_connection path missing or not a directory: {}", repo_path));
  }
  auto canonical = std::filesystem::canonical(repo_path, ec);
  if (ec) {
    return fail_other(fmt::format("topology derive: cannot canonicalize repo_path {}: {}", repo_path, ec.message()));
  }
  const repo::RepoRoot repo(canonical);

  std::vector<OwnedFile> files;
  WalkCounters counters;
  // Warned once the walk is over: a walk that starts over reports its links again.
  std::vector<std::string> escapes;
  repo::TreeWalkVisitor visitor;
  visitor.on_file = [&](const repo::WalkedFile& file) {
    if (!is_source_name(file.name)) return;
    auto bytes = repo::read_walked_file(repo, file, kMaxFileBytes);
    if (!bytes) {
      ++counters.unreadable;
      return;
    }
    if (!bytes->complete || counters.total_bytes + bytes->data.size() > kMaxTotalBytes) {
      ++counters.oversize;
      return;
    }
    if (!core::utf8::is_utf8(bytes->data)) {
      ++counters.unreadable;
      return;
    }
    counters.total_bytes += bytes->data.size();
    files.push_back(OwnedFile{std::string(file.relative), std::move(bytes->data)});
  };
  visitor.on_escape = [&](std::string_view relative) {
    escapes.emplace_back(relative);
    ++counters.escapes;
  };
  visitor.on_restart = [&] {
    files.clear();
    escapes.clear();
    counters = WalkCounters{};
  };
  repo::walk_tree(repo, kMaxWalkDepth, visitor);

  for (const auto& escape : escapes) {
    logging::warn("topology derive: rejected path traversal attempt (escape via symlink)", {{"source_path", escape}});
  }
  if (counters.escapes != 0 || counters.unreadable != 0) {
    logging::warn(fmt::format("topology derive: skipped {} escape-attempt and {} unreadable files", counters.escapes,
                              counters.unreadable),
                  {{"project_id", std::string(project_id)},
                   {"skipped_escape", counters.escapes},
                   {"skipped_read_error", counters.unreadable}});
  }
  if (counters.oversize != 0) {
    logging::warn(fmt::format("topology derive: skipped {} files over the size limit", counters.oversize),
                  {{"project_id", std::string(project_id)},
                   {"skipped_oversize", counters.oversize},
                   {"max_file_bytes", kMaxFileBytes}});
  }
  return files;
}

StepGate install_step_gate(StepGate gate) {
  std::lock_guard lock(gate_mutex());
  return std::exchange(step_gate_slot(), std::move(gate));
}

TopologyDeriver::TopologyDeriver() : extractors_(extractor::registered_extractors()) {}

TopologyDeriver::TopologyDeriver(std::vector<std::unique_ptr<extractor::Extractor>> extractors,
                                 std::size_t write_step_rows, std::chrono::milliseconds write_step_time)
    : extractors_(std::move(extractors)), write_step_rows_(std::max<std::size_t>(write_step_rows, 1)),
      write_step_time_(write_step_time) {}

Result<std::optional<std::string>> TopologyDeriver::find_repo_path(db::Connection& conn,
                                                                   std::string_view project_id) const {
  auto connection = db::project_import::get_repo_connection_by_project(conn, project_id);
  if (!connection) return fail(connection.error());
  if (!*connection) return std::optional<std::string>{};
  return std::optional<std::string>((*connection)->path);
}

Extraction TopologyDeriver::extract_files(const std::vector<OwnedFile>& files) const {
  Extraction extraction;
  extraction.files_processed = static_cast<int64_t>(files.size());
  std::vector<extractor::FileInput> inputs;
  inputs.reserve(files.size());
  for (const auto& file : files) inputs.push_back(extractor::FileInput{file.path, file.content});

  // The extractors share nothing but the files they read, so they run side by side on a few
  // threads; their results are gathered in their registered order, as one thread would leave them.
  struct Ran {
    std::vector<extractor::FileInput> accepted;
    extractor::ExtractorOutput output;
    bool failed = false;
  };
  std::vector<Ran> ran(extractors_.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < extractors_.size(); i = next++) {
      const auto& ex = extractors_[i];
      Ran& one = ran[i];
      try {
        for (const auto& input : inputs) {
          if (ex->accepts(input.path)) one.accepted.push_back(input);
        }
        one.output = ex->extract(one.accepted);
      } catch (...) {
        // One failing extractor must not cost the others' results.
        one.failed = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min<std::size_t>(kExtractThreads, extractors_.size()) - 1;
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // No thread to spare: the ones there are (this one at least) do the work.
    }
  }
  work();
  for (auto& helper : helpers) helper.join();

  for (std::size_t i = 0; i < extractors_.size(); ++i) {
    const std::string id(extractors_[i]->name());
    Ran& one = ran[i];
    if (one.failed) {
      extraction.errors.push_back(fmt::format("{}: panicked during extract", id));
      continue;
    }
    for (const auto& error : one.output.errors) extraction.errors.push_back(fmt::format("{}: {}", id, error.message));
    for (const auto& input : one.accepted) extraction.reset_candidates.emplace_back(std::string(input.path), id);
    extraction.outputs.emplace_back(id, std::move(one.output));
  }
  return extraction;
}

Result<Extraction> TopologyDeriver::extract(std::string_view project_id,
                                            const std::optional<std::string>& repo_path) const {
  // The run covers the walk and the extraction too, not only the write steps after them.
  std::string started_at = db::util::now_timestamp();
  std::vector<OwnedFile> files;
  if (repo_path) {
    auto loaded = load_project_files_from_disk(project_id, *repo_path);
    if (!loaded) return fail(loaded.error());
    files = std::move(*loaded);
  }
  Extraction extraction = extract_files(files);
  extraction.started_at = std::move(started_at);
  return extraction;
}

Result<TopologyDeriveResult> TopologyDeriver::write(db::Connection& conn, std::string_view project_id,
                                                    DeriveTrigger trigger, Extraction extraction) const {
  const db::topology::DerivedRowsSync sync(conn);
  auto run = db::topology_run::open_extraction_run(
      conn, db::topology_run::ExtractionRunOpen{std::string(project_id), std::string(trigger_text(trigger)),
                                                  extraction.started_at});
  if (!run) return fail(run.error());

  TopologyDeriveResult result;
  result.run_id = run->id;
  result.files_processed = extraction.files_processed;
  result.errors = std::move(extraction.errors);

  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(QuorvaneError::other(fmt::format("tx: {}", tx.error().message())).because(tx.error()));
  StoredTopology stored;
  const auto on_conn = [&conn](const std::function<Status(db::Connection&)>& use) { return use(conn); };
  if (auto read = read_stored(on_conn, project_id, stored); !read) return fail(read.error());
  auto plan = plan_topology(extraction, std::move(stored), result);
  if (!plan) return fail(plan.error());
  PlanWriter writer(project_id, *plan, result);
  if (auto written = writer.write_some(conn, SIZE_MAX, std::chrono::steady_clock::time_point::max()); !written) {
    return fail(written.error());
  }
  if (auto committed = tx->commit(); !committed) {
    return fail(QuorvaneError::other(fmt::format("commit: {}", committed.error().message())).because(committed.error()));
  }
  if (auto closed = db::topology_run::close_extraction_run(conn, run_close(result)); !closed) return fail(closed.error());
  return result;
}

Result<TopologyDeriveResult> TopologyDeriver::write_in_steps(const WithDb& with_db, std::string_view project_id,
                                                             DeriveTrigger trigger, Extraction extraction,
                                                             db::topology::WalCheckpointer* checkpointer,
                                                             const LockWanted& lock_wanted) const {
  // Every hold of the lock is bounded: the stored keys are read a page per hold, the plan is
  // made with the lock free, and the rows are written in steps of their own transaction. The
  // first step opens the run and the last one closes it, so a run cut short stays open (and is
  // closed as interrupted at the next start).
  TopologyDeriveResult result;
  sqlite3* handle = nullptr;  // only to name the connection's checkpoints, outside the lock
  const auto with_page = [&with_db, &result, &handle](const std::function<Status(db::Connection&)>& use) -> Status {
    std::optional<Status> status;
    with_db([&](db::Connection& conn) {
      handle = conn.get();
      HoldTimer hold(result.holds);
      status = use(conn);
      (void)hold.done();
    });
    if (!status) return fail_other("topology derive: the database was not lent");
    return *status;
  };
  result.files_processed = extraction.files_processed;
  result.errors = std::move(extraction.errors);
  StoredTopology stored;
  if (auto read = read_stored(with_page, project_id, stored); !read) return fail(read.error());
  auto plan = plan_topology(extraction, std::move(stored), result);
  if (!plan) return fail(plan.error());

  PlanWriter writer(project_id, *plan, result);
  std::size_t steps = 0;
  while (true) {
    bool last = false;
    bool checkpoint_due = false;
    const TopologyDeriveResult before = result;
    std::chrono::steady_clock::duration held{};
    // A step begun while the log is copied could be the commit that begins it again, whose
    // flush of the log's header would wait for the disk inside the hold.
    db::topology::CheckpointsBeside::wait_until_settled(handle);
    auto status = with_page([&](db::Connection& conn) -> Status {
      const auto taken = std::chrono::steady_clock::now();
      const auto deadline = taken + write_step_time_;
      // Measured from inside the hold, so that a wait for the lock does not count.
      const struct HoldTimer {
        std::chrono::steady_clock::time_point from;
        std::chrono::steady_clock::duration& out;
        ~HoldTimer() { out = std::chrono::steady_clock::now() - from; }
      } timer{taken, held};
      const db::topology::DerivedRowsSync sync(conn);
      std::optional<db::topology::DeferredCheckpoint> deferred;
      if (checkpointer) deferred.emplace(conn);
      auto tx = db::Transaction::begin(conn);
      if (!tx) return fail(QuorvaneError::other(fmt::format("tx: {}", tx.error().message())).because(tx.error()));
      if (steps == 0) {
        auto run = db::topology_run::open_extraction_run(
            conn, db::topology_run::ExtractionRunOpen{std::string(project_id), std::string(trigger_text(trigger)),
                                                  extraction.started_at});
        if (!run) return fail(run.error());
        result.run_id = run->id;
      }
      if (auto s = writer.write_some(conn, write_step_rows_, deadline); !s) return s;
      last = writer.done();
      if (last) {
        if (auto s = db::topology_run::close_extraction_run(conn, run_close(result)); !s) return s;
      }
      if (auto s = tx->commit(); !s) {
        return fail(QuorvaneError::other(fmt::format("commit: {}", s.error().message())).because(s.error()));
      }
      if (deferred) checkpoint_due = deferred->threshold() > 0 && deferred->wal_frames() >= deferred->threshold();
      return {};
    });
    if (!status) {
      result = before;
      return fail(status.error());
    }
    ++steps;
    if (checkpoint_due) {
      // The checkpoint runs on the checkpointer's thread while the next steps are written.
      if (auto checkpointed = checkpointer->request(); !checkpointed) {
        logging::warn("topology derive: checkpoint between write steps failed",
                      {{"project_id", std::string(project_id)}, {"error", checkpointed.error().display()}});
      }
    }
    if (last) break;
    pause_while_wanted(lock_wanted, held);
    if (const StepGate gate = current_step_gate(); gate) gate(project_id, steps);
  }
  return result;
}

Result<TopologyDeriveResult> TopologyDeriver::derive_full(db::Connection& conn, std::string_view project_id,
                                                          DeriveTrigger trigger) const {
  auto repo_path = find_repo_path(conn, project_id);
  if (!repo_path) return fail(repo_path.error());
  auto extraction = extract(project_id, *repo_path);
  if (!extraction) return fail(extraction.error());
  return write(conn, project_id, trigger, std::move(*extraction));
}

}  // namespace quorvane::context_engine::topology::deriver
