#include "context_engine/topology/deriver.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/project_import.h"
#include "db/topology.h"
#include "db/topology_run.h"
#include "logging/log.h"

namespace quorvane::context_engine::topology::deriver {

namespace {

namespace scanner = services::project_scanner;
using extractor::NodeRef;
using extractor::NodeRefHash;

constexpr std::array<std::string_view, 14> kSourceExtensions = {"rs", "ts",  "tsx", "js", "jsx",  "mjs", "cjs",
                                                                "py", "pyi", "kt",  "kts", "java", "go",  "mod"};

bool is_source_name(std::string_view name) {
  auto extension = scanner::extension_of(name);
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

// What makes a stored edge one edge, and what a write puts in it.
struct EdgeIdentity {
  std::string source_id;
  std::string target_id;
  std::string relation;
  std::string extractor;
  bool operator==(const EdgeIdentity&) const = default;
};

struct EdgeIdentityHash {
  std::size_t operator()(const EdgeIdentity& edge) const {
    std::size_t h = std::hash<std::string>{}(edge.source_id);
    h = h * 31 + std::hash<std::string>{}(edge.target_id);
    h = h * 31 + std::hash<std::string>{}(edge.relation);
    return h * 31 + std::hash<std::string>{}(edge.extractor);
  }
};

// The id and written values of a stored node, to tell whether a write would change it.
struct StoredTopologyNode {
  std::string id;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
  std::string attrs_json;
};

struct EdgeState {
  std::string id;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
  std::string attrs_json;
};

// A link that resolves outside the root: the walk neither enters nor reads it.
bool is_escaping_link(const scanner::RepoRoot& repo, const scanner::DirEntry& entry) {
  struct stat info {};
  if (::lstat(entry.path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  char* real = ::realpath(entry.path.c_str(), nullptr);
  if (real == nullptr) return false;
  const bool outside = !repo.contains_real(real);
  std::free(real);
  return outside;
}


// One distinct node of a pass: its last candidate, whether a stored edge candidate joins it,
// and the id it has once settled.
struct TopologyPassNode {
  const NodeRef* key = nullptr;
  extractor::NodeCandidate* last = nullptr;
  bool joined = false;
  std::string id;
};

// An edge candidate whose two endpoints were reported in the pass, by their TopologyPassNode index.
struct TopologyPassEdge {
  extractor::EdgeCandidate* candidate;
  const std::string* extractor;
  std::size_t source;
  std::size_t target;
};

// Writes one pass's nodes and edges, resets the edges of files that no longer yield any and
// removes the nodes no edge touches, inside the caller's transaction. Only rows that change are
// written: a node or edge whose stored row already holds the pass's values is left alone (so a
// node's updated_at is the time its place or attributes last changed), and a new node that no
// edge of the pass joins is not inserted at all, since the orphan sweep would remove it again.
// The counts keep their meaning: upserts are the candidates stored (a node reported twice counts
// twice), deletions the rows that existed before the pass and are gone after it.
Status write_topology(db::Connection& conn, std::string_view project_id, Extraction& extraction,
                      TopologyDeriveResult& result) {
  namespace store = db::topology;
  store::TopologyWriter writer(conn);

  // Extractors name the same node (a file, an import target) many times over: each distinct
  // node is settled once, with the values of its last candidate, which is what writing every
  // candidate in turn would leave stored.
  std::unordered_map<NodeRef, std::size_t, NodeRefHash> node_at;
  std::vector<TopologyPassNode> nodes;
  for (auto& [id, output] : extraction.outputs) {
    for (auto& node : output.nodes) {
      ++result.nodes_upserted;
      auto [at, fresh] = node_at.try_emplace(
          NodeRef{std::move(node.kind), std::move(node.name), std::move(node.qualifier)}, nodes.size());
      if (fresh) nodes.push_back(TopologyPassNode{&at->first});
      nodes[at->second].last = &node;
    }
  }
  // Edges join only nodes reported in this pass.
  std::vector<TopologyPassEdge> pass_edges;
  for (auto& [id, output] : extraction.outputs) {
    for (auto& candidate : output.edges) {
      auto source = node_at.find(candidate.source);
      if (source == node_at.end()) continue;
      auto target = node_at.find(candidate.target);
      if (target == node_at.end()) continue;
      nodes[source->second].joined = true;
      nodes[target->second].joined = true;
      pass_edges.push_back(TopologyPassEdge{&candidate, &id, source->second, target->second});
    }
  }

  // Every node id present once the nodes are settled: the stored ones and the inserted ones.
  std::vector<std::string> present;
  {
    auto stored = store::list_topology_node_keys(conn, project_id);
    if (!stored) return fail(stored.error());
    std::unordered_map<NodeRef, StoredTopologyNode, NodeRefHash> stored_nodes;
    stored_nodes.reserve(stored->size());
    present.reserve(stored->size());
    for (auto& key : *stored) {
      present.push_back(key.id);
      stored_nodes.emplace(NodeRef{std::move(key.kind), std::move(key.name), std::move(key.qualifier)},
                           StoredTopologyNode{std::move(key.id), std::move(key.source_file), key.source_line,
                                              std::move(key.attrs_json)});
    }
    stored->clear();
    for (auto& node : nodes) {
      const NodeRef& key = *node.key;
      auto& candidate = *node.last;
      auto known = stored_nodes.find(key);
      if (known != stored_nodes.end()) {
        node.id = std::move(known->second.id);
        if (known->second.source_file == candidate.source_file && known->second.source_line == candidate.source_line &&
            known->second.attrs_json == candidate.attrs_json) {
          continue;
        }
      } else if (!node.joined) {
        continue;
      }
      store::TopologyNodeUpsert input{std::string(project_id), key.kind, key.name, key.qualifier,
                                      std::move(candidate.source_file), candidate.source_line,
                                      std::move(candidate.attrs_json)};
      if (!node.id.empty()) {
        if (auto updated = writer.update_node(node.id, input); !updated) return updated;
        continue;
      }
      auto inserted = writer.insert_node(input);
      if (!inserted) return fail(inserted.error());
      node.id = std::move(*inserted);
      present.push_back(node.id);
    }
  }

  // Edges likewise: one write per distinct edge with its last candidate's values, and none at
  // all where the stored row already holds exactly those values.
  std::unordered_map<EdgeIdentity, EdgeState, EdgeIdentityHash> edges;
  {
    auto stored = store::list_topology_edge_keys(conn, project_id);
    if (!stored) return fail(stored.error());
    edges.reserve(stored->size());
    for (auto& key : *stored) {
      edges.emplace(EdgeIdentity{std::move(key.source_id), std::move(key.target_id), std::move(key.relation),
                                 std::move(key.extractor)},
                    EdgeState{std::move(key.id), std::move(key.source_file), key.source_line,
                              std::move(key.attrs_json)});
    }
  }
  // The candidates stay where the extractors put them (the sets below view their texts); a
  // write copies what it stores.
  std::unordered_map<EdgeIdentity, std::size_t, EdgeIdentityHash> edge_at;
  std::vector<std::pair<const EdgeIdentity*, const extractor::EdgeCandidate*>> edge_writes;
  PairSet touched;
  for (const auto& edge : pass_edges) {
    auto& candidate = *edge.candidate;
    if (candidate.source_file) touched.emplace(*candidate.source_file, *edge.extractor);
    ++result.edges_upserted;
    auto [at, fresh] = edge_at.try_emplace(
        EdgeIdentity{nodes[edge.source].id, nodes[edge.target].id, candidate.relation, *edge.extractor},
        edge_writes.size());
    if (fresh) {
      edge_writes.emplace_back(&at->first, &candidate);
    } else {
      edge_writes[at->second].second = &candidate;
    }
  }
  pass_edges.clear();
  nodes.clear();
  node_at.clear();
  for (const auto& [identity, candidate] : edge_writes) {
    auto known = edges.find(*identity);
    if (known != edges.end() && known->second.source_file == candidate->source_file &&
        known->second.source_line == candidate->source_line && known->second.attrs_json == candidate->attrs_json) {
      continue;
    }
    store::TopologyEdgeUpsert input{std::string(project_id), identity->source_id, identity->target_id,
                                    identity->relation, identity->extractor, candidate->source_file,
                                    candidate->source_line, candidate->attrs_json};
    if (known != edges.end()) {
      if (auto updated = writer.update_edge(known->second.id, input); !updated) return updated;
      known->second.source_file = std::move(input.source_file);
      known->second.source_line = input.source_line;
      known->second.attrs_json = std::move(input.attrs_json);
      continue;
    }
    auto inserted = writer.insert_edge(input);
    if (!inserted) return fail(inserted.error());
    edges.emplace(*identity, EdgeState{std::move(*inserted), std::move(input.source_file), input.source_line,
                                       std::move(input.attrs_json)});
  }
  edge_writes.clear();
  edge_at.clear();

  // Files a completed extractor read but that yielded no edge of it lose their stored edges of
  // that extractor. Only pairs that still have stored edges need a statement.
  PairSet stored_pairs;
  for (const auto& [identity, state] : edges) {
    if (state.source_file) stored_pairs.emplace(*state.source_file, identity.extractor);
  }
  PairSet reset;
  for (const auto& [file, extractor_id] : extraction.reset_candidates) {
    const std::pair<std::string_view, std::string_view> pair(file, extractor_id);
    if (!touched.contains(pair) && stored_pairs.contains(pair)) reset.insert(pair);
  }
  if (!reset.empty()) {
    auto remove =
        conn.prepare("DELETE FROM topology_edge WHERE project_id = ?1 AND source_file = ?2 AND extractor = ?3");
    if (!remove) return fail(remove.error());
    for (const auto& pair : reset) {
      remove->reset();
      if (auto bound = remove->bind_all(project_id, pair.first, pair.second); !bound) return bound;
      if (auto ran = remove->run(); !ran) return ran;
      result.edges_deleted += conn.changes();
    }
  }

  // A node survives only while an edge touches it. The edges left are known here, so the nodes
  // none of them touches are found without a scan of the tables.
  IdSet touched_nodes;
  touched_nodes.reserve(edges.size() * 2);
  for (const auto& [identity, state] : edges) {
    if (state.source_file && reset.contains({*state.source_file, identity.extractor})) continue;
    touched_nodes.insert(identity.source_id);
    touched_nodes.insert(identity.target_id);
  }
  std::unique_ptr<db::Statement> remove_node;
  for (const auto& id : present) {
    if (touched_nodes.contains(id)) continue;
    if (!remove_node) {
      auto prepared = conn.prepare("DELETE FROM topology_node WHERE project_id = ?1 AND id = ?2");
      if (!prepared) return fail(prepared.error());
      remove_node = std::make_unique<db::Statement>(std::move(*prepared));
    }
    remove_node->reset();
    if (auto bound = remove_node->bind_all(project_id, id); !bound) return bound;
    if (auto ran = remove_node->run(); !ran) return ran;
    result.nodes_deleted += conn.changes();
  }
  return {};
}
}  // namespace

void walk_source_files(const scanner::RepoRoot& repo, scanner::Descent& descent, const std::string& dir,
                       const scanner::IgnoreSet& ignore, std::vector<OwnedFile>& out, WalkCounters& counters,
                       std::size_t depth) {
  if (depth > kMaxWalkDepth) return;
  for (const auto& entry : repo.read_dir_entries(dir)) {
    if (scanner::is_ignored(entry.relative, ignore) || scanner::is_agent_artifact(entry.relative)) continue;
    if (entry.is_dir()) {
      if (auto step = descent.enter(entry)) {
        walk_source_files(repo, descent, entry.path, ignore, out, counters, depth + 1);
      }
      continue;
    }
    if (!entry.is_file()) {
      if (is_escaping_link(repo, entry)) {
        logging::warn("topology derive: rejected path traversal attempt (escape via symlink)",
                      {{"source_path", entry.relative}});
        ++counters.escapes;
      }
      continue;
    }
    if (!is_source_name(entry.name)) continue;
    auto bytes = repo.read_entry(entry, kMaxFileBytes);
    if (!bytes) {
      ++counters.unreadable;
      continue;
    }
    if (!bytes->complete || counters.total_bytes + bytes->data.size() > kMaxTotalBytes) {
      ++counters.oversize;
      continue;
    }
    if (!scanner::is_utf8(bytes->data)) {
      ++counters.unreadable;
      continue;
    }
    counters.total_bytes += bytes->data.size();
    out.push_back(OwnedFile{entry.relative, std::move(bytes->data)});
  }
}

Result<std::vector<OwnedFile>> load_project_files_from_disk(std::string_view project_id, const std::string& repo_path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(repo_path, ec)) {
    return fail_other(fmt::format("topology derive: repo_connection path missing or not a directory: {}", repo_path));
  }
  auto canonical = std::filesystem::canonical(repo_path, ec);
  if (ec) {
    return fail_other(fmt::format("topology derive: cannot canonicalize repo_path {}: {}", repo_path, ec.message()));
  }
  const scanner::RepoRoot repo(canonical);
  scanner::IgnoreSet nested;
  scanner::walk_for_nested_repos(repo, repo.path().native(), nested, 0, 4);
  const scanner::IgnoreSet ignore = scanner::build_ignore_set(nested);

  std::vector<OwnedFile> files;
  WalkCounters counters;
  scanner::Descent descent(repo);
  walk_source_files(repo, descent, repo.path().native(), ignore, files, counters, 0);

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

TopologyDeriver::TopologyDeriver() : extractors_(extractor::registered_extractors()) {}

TopologyDeriver::TopologyDeriver(std::vector<std::unique_ptr<extractor::Extractor>> extractors)
    : extractors_(std::move(extractors)) {}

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

  for (const auto& ex : extractors_) {
    std::vector<extractor::FileInput> accepted;
    for (const auto& input : inputs) {
      if (ex->accepts(input.path)) accepted.push_back(input);
    }
    const std::string id(ex->name());
    extractor::ExtractorOutput output;
    try {
      output = ex->extract(accepted);
    } catch (...) {
      // One failing extractor must not cost the others' results.
      extraction.errors.push_back(fmt::format("{}: panicked during extract", id));
      continue;
    }
    for (const auto& error : output.errors) extraction.errors.push_back(fmt::format("{}: {}", id, error.message));
    for (const auto& input : accepted) extraction.reset_candidates.emplace_back(std::string(input.path), id);
    extraction.outputs.emplace_back(id, std::move(output));
  }
  return extraction;
}

Result<Extraction> TopologyDeriver::extract(std::string_view project_id,
                                            const std::optional<std::string>& repo_path) const {
  std::vector<OwnedFile> files;
  if (repo_path) {
    auto loaded = load_project_files_from_disk(project_id, *repo_path);
    if (!loaded) return fail(loaded.error());
    files = std::move(*loaded);
  }
  return extract_files(files);
}

Result<TopologyDeriveResult> TopologyDeriver::write(db::Connection& conn, std::string_view project_id,
                                                    DeriveTrigger trigger, Extraction extraction) const {
  auto run = db::topology_run::open_extraction_run(
      conn, db::topology_run::ExtractionRunOpen{std::string(project_id), std::string(trigger_text(trigger))});
  if (!run) return fail(run.error());

  TopologyDeriveResult result;
  result.run_id = run->id;
  result.files_processed = extraction.files_processed;
  result.errors = std::move(extraction.errors);

  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail_other(fmt::format("tx: {}", tx.error().message()));
  if (auto written = write_topology(conn, project_id, extraction, result); !written) return fail(written.error());
  if (auto committed = tx->commit(); !committed) {
    return fail_other(fmt::format("commit: {}", committed.error().message()));
  }

  std::string errors_json = "[]";
  try {
    errors_json = nlohmann::json(result.errors).dump();
  } catch (const std::exception&) {
    errors_json = "[]";
  }
  auto closed = db::topology_run::close_extraction_run(
      conn, db::topology_run::ExtractionRunClose{result.run_id, result.files_processed, result.nodes_upserted,
                                                 result.edges_upserted, result.nodes_deleted, result.edges_deleted,
                                                 std::move(errors_json)});
  if (!closed) return fail(closed.error());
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
