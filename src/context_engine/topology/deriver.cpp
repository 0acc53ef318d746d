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

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& pair) const {
    return std::hash<std::string>{}(pair.first) * 31 + std::hash<std::string>{}(pair.second);
  }
};
using PairSet = std::unordered_set<std::pair<std::string, std::string>, PairHash>;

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
    struct stat info {};
    if (::stat(entry.path.c_str(), &info) != 0) {
      ++counters.unreadable;
      continue;
    }
    const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    if (size > kMaxFileBytes || counters.total_bytes + size > kMaxTotalBytes) {
      ++counters.oversize;
      continue;
    }
    auto bytes = repo.read_prefix(entry.path, kMaxFileBytes + 1);
    if (!bytes || !scanner::is_utf8(bytes->data)) {
      ++counters.unreadable;
      continue;
    }
    if (!bytes->complete || bytes->data.size() > kMaxFileBytes) {
      ++counters.oversize;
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
  namespace store = db::topology;
  auto run = db::topology_run::open_extraction_run(
      conn, db::topology_run::ExtractionRunOpen{std::string(project_id), std::string(trigger_text(trigger))});
  if (!run) return fail(run.error());

  TopologyDeriveResult result;
  result.run_id = run->id;
  result.files_processed = extraction.files_processed;
  result.errors = std::move(extraction.errors);

  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail_other(fmt::format("tx: {}", tx.error().message()));
  {
    store::TopologyWriter writer(conn);
    std::unordered_map<NodeRef, std::string, NodeRefHash> ids;
    for (auto& [id, output] : extraction.outputs) {
      for (auto& node : output.nodes) {
        NodeRef key = node.node_ref();
        auto stored = writer.upsert_node(store::TopologyNodeUpsert{std::string(project_id), std::move(node.kind),
                                                                   std::move(node.name), std::move(node.qualifier),
                                                                   std::move(node.source_file), node.source_line,
                                                                   std::move(node.attrs_json)});
        if (!stored) return fail(stored.error());
        ids[std::move(key)] = std::move(stored->id);
        ++result.nodes_upserted;
      }
    }
    PairSet touched;
    for (auto& [id, output] : extraction.outputs) {
      for (auto& candidate : output.edges) {
        auto source = ids.find(candidate.source);
        if (source == ids.end()) continue;
        auto target = ids.find(candidate.target);
        if (target == ids.end()) continue;
        if (candidate.source_file) touched.emplace(*candidate.source_file, id);
        auto stored = writer.upsert_edge(store::TopologyEdgeUpsert{
            std::string(project_id), source->second, target->second, std::move(candidate.relation), id,
            std::move(candidate.source_file), candidate.source_line, std::move(candidate.attrs_json)});
        if (!stored) return fail(stored.error());
        ++result.edges_upserted;
      }
    }

    // Files a completed extractor read but that yielded no edge of it lose their stored edges
    // of that extractor. Only pairs that still have stored edges need a statement.
    PairSet stored_pairs;
    {
      auto pairs = db::read_rows(
          conn,
          "SELECT DISTINCT source_file, extractor FROM topology_edge WHERE project_id = ?1 AND source_file IS NOT NULL",
          [](db::Statement& row) -> Result<std::pair<std::string, std::string>> {
            auto file = row.text(0);
            if (!file) return fail(file.error());
            auto ex = row.text(1);
            if (!ex) return fail(ex.error());
            return std::pair{std::move(*file), std::move(*ex)};
          },
          project_id);
      if (!pairs) return fail(pairs.error());
      stored_pairs.insert(pairs->begin(), pairs->end());
    }
    PairSet reset(extraction.reset_candidates.begin(), extraction.reset_candidates.end());
    auto remove = conn.prepare("DELETE FROM topology_edge WHERE project_id = ?1 AND source_file = ?2 AND extractor = ?3");
    if (!remove) return fail(remove.error());
    for (const auto& pair : reset) {
      if (touched.contains(pair) || !stored_pairs.contains(pair)) continue;
      remove->reset();
      if (auto bound = remove->bind_all(project_id, pair.first, pair.second); !bound) return fail(bound.error());
      if (auto ran = remove->run(); !ran) return fail(ran.error());
      result.edges_deleted += conn.changes();
    }
  }
  auto orphans = store::delete_orphan_topology_nodes(conn, project_id);
  if (!orphans) return fail(orphans.error());
  result.nodes_deleted = *orphans;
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
