#include "db/governs.h"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "context_engine/glob_set.h"
#include "db/file_mapping.h"
#include "db/fs_snapshot.h"

namespace quorvane::db::governs {

namespace {

Result<std::unordered_map<std::string, uint64_t>> degrees(Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare(
      "SELECT source_id FROM topology_edge WHERE project_id = ?1 UNION ALL "
      "SELECT target_id FROM topology_edge WHERE project_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return fail(bound.error());
  std::unordered_map<std::string, uint64_t> counts;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return fail(id.error());
    ++counts[std::move(*id)];
  }
  return counts;
}

struct Candidate {
  GovernedNode node;
  uint64_t degree = 0;
};

}  // namespace

void to_json(nlohmann::ordered_json& out, const GovernedNode& node) {
  out = nlohmann::ordered_json::object();
  out["id"] = node.id;
  out["kind"] = node.kind;
  out["name"] = node.name;
  out["source_file"] = node.source_file;
}

Result<GovernsResult> compute_governs(Connection& conn, std::string_view project_id, std::string_view context_node_id,
                                      uint32_t limit) {
  auto globs = file_mapping::globs_for_node(conn, project_id, context_node_id);
  if (!globs) return fail(globs.error());
  if (globs->empty()) return GovernsResult{};
  auto set = context_engine::glob_set::GlobSet::build(*globs);
  if (!set) return fail(set.error());

  auto degree_of = degrees(conn, project_id);
  if (!degree_of) return fail(degree_of.error());

  auto stmt = conn.prepare(
      "SELECT id, kind, name, source_file FROM topology_node WHERE project_id = ?1 AND source_file IS NOT NULL");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return fail(bound.error());
  std::vector<Candidate> candidates;
  std::string normalised;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto source_file = stmt->text(3);
    if (!source_file) return fail(source_file.error());
    normalised = *source_file;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    if (!set->is_match(normalised)) continue;
    Candidate candidate;
    auto id = stmt->text(0);
    auto kind = stmt->text(1);
    auto name = stmt->text(2);
    if (!id) return fail(id.error());
    if (!kind) return fail(kind.error());
    if (!name) return fail(name.error());
    candidate.node = GovernedNode{std::move(*id), std::move(*kind), std::move(*name), std::move(*source_file)};
    if (auto it = degree_of->find(candidate.node.id); it != degree_of->end()) candidate.degree = it->second;
    candidates.push_back(std::move(candidate));
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.degree != b.degree) return a.degree > b.degree;
    return a.node.name < b.node.name;
  });

  GovernsResult result;
  result.total = candidates.size();
  result.capped = result.total > limit;
  const std::size_t kept_nodes = std::min<std::size_t>(candidates.size(), limit);
  result.nodes.reserve(kept_nodes);
  for (std::size_t i = 0; i < kept_nodes; ++i) result.nodes.push_back(std::move(candidates[i].node));

  auto snapshot = fs_snapshot::load_snapshot(conn, project_id);
  if (!snapshot) return fail(snapshot.error());
  std::vector<std::string> files;
  for (const auto& [path, entry] : *snapshot) {
    if (set->is_match(path)) files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  result.total_files = files.size();
  if (files.size() > limit) files.resize(limit);
  result.files = std::move(files);
  return result;
}

}  // namespace quorvane::db::governs
