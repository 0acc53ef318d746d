/*
 * Gathers a node's patterns and the project's stored nodes, edges and snapshot paths into one
 * struct, then matches and ranks them in memory. GovernsInputs owns its strings, so it stays valid
 * after the connection is released. Each pattern goes either to the refused list or into a single
 * glob set, and that set tests both node source files and snapshot paths. Each list is ordered
 * before it is cut, so the limit keeps the first entries of the full order.
 */
#include "db/governs.h"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "text/glob_rule.h"
#include "text/glob_set.h"
#include "db/file_mapping.h"
#include "db/fs_snapshot.h"

namespace quorvane::db::governs {

namespace {

// Each edge yields two rows, one per end, and UNION ALL keeps the repeats that the count relies
// on. Edges A-B, A-C and A-A give A 4, B 1 and C 1, so an edge from a node to itself counts twice.
// A node without edges has no entry, which match_governs reads as degree 0.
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

// Carries the degree through the sort; only the node reaches the result.
struct Candidate {
  GovernedNode node;
  uint64_t degree = 0;
};

}  // namespace

void to_json(nlohmann::ordered_json& out, const GovernedNode& node) {
  // ordered_json writes keys in the order they were inserted, so the order of these assignments is
  // the order in the output.
  out = nlohmann::ordered_json::object();
  out["id"] = node.id;
  out["kind"] = node.kind;
  out["name"] = node.name;
  out["source_file"] = node.source_file;
}

Result<GovernsInputs> read_governs_inputs(Connection& conn, std::string_view project_id,
                                          std::string_view context_node_id) {
  GovernsInputs inputs;
  auto globs = file_mapping::globs_for_node(conn, project_id, context_node_id);
  if (!globs) return fail(globs.error());
  inputs.globs = std::move(*globs);
  if (inputs.globs.empty()) return inputs;

  auto degree_of = degrees(conn, project_id);
  if (!degree_of) return fail(degree_of.error());
  inputs.degrees = std::move(*degree_of);

  // There is no ORDER BY, so nodes that tie on degree and name later stay in whatever order SQLite
  // returned them. Rows with a NULL source_file are left out, as they have nothing to match.
  auto stmt = conn.prepare(
      "SELECT id, kind, name, source_file FROM topology_node WHERE project_id = ?1 AND source_file IS NOT NULL");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return fail(bound.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    GovernedNode node;
    if (auto status = take(stmt->text(0), node.id); !status) return fail(status.error());
    if (auto status = take(stmt->text(1), node.kind); !status) return fail(status.error());
    if (auto status = take(stmt->text(2), node.name); !status) return fail(status.error());
    if (auto status = take(stmt->text(3), node.source_file); !status) return fail(status.error());
    inputs.topology.push_back(std::move(node));
  }

  auto snapshot = fs_snapshot::load_snapshot(conn, project_id);
  if (!snapshot) return fail(snapshot.error());
  inputs.files.reserve(snapshot->size());
  for (auto& [path, entry] : *snapshot) inputs.files.push_back(path);
  return inputs;
}

Result<GovernsResult> match_governs(const GovernsInputs& inputs, uint32_t limit) {
  if (inputs.globs.empty()) return GovernsResult{};
  // A stored pattern that can never work is named for the caller rather than failing the answer
  // for the node's good patterns too.
  GovernsResult result;
  std::vector<std::string> usable;
  for (const auto& glob : inputs.globs) {
    if (auto fault = text::glob_rule::pattern_fault(glob)) {
      result.invalid_patterns.push_back({glob, std::move(*fault)});
    } else {
      usable.push_back(glob);
    }
  }
  auto set = text::glob_set::GlobSet::build(usable);
  if (!set) return fail(set.error());

  std::vector<Candidate> candidates;
  std::string normalised;
  for (const auto& node : inputs.topology) {
    // Only this working copy gets its slashes changed; the node keeps source_file as stored.
    // Snapshot paths use "/" already and are matched as they are.
    normalised = node.source_file;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    if (!set->is_match(normalised)) continue;
    Candidate candidate{node, 0};
    if (auto it = inputs.degrees.find(node.id); it != inputs.degrees.end()) candidate.degree = it->second;
    candidates.push_back(std::move(candidate));
  }
  // Degree falls, then name rises by bytes: z with 5, b with 3 and a with 3 come out as z, a, b.
  // The sort has to be stable to keep the database order of full ties.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.degree != b.degree) return a.degree > b.degree;
    return a.node.name < b.node.name;
  });

  // The total is taken before the cut: 12 matches with a limit of 10 give total 12, capped true
  // and 10 nodes. A limit of 0 returns no nodes but still reports the totals.
  result.total = candidates.size();
  result.capped = result.total > limit;
  const std::size_t kept_nodes = std::min<std::size_t>(candidates.size(), limit);
  result.nodes.reserve(kept_nodes);
  for (std::size_t i = 0; i < kept_nodes; ++i) result.nodes.push_back(std::move(candidates[i].node));

  std::vector<std::string> files;
  for (const auto& path : inputs.files) {
    if (set->is_match(path)) files.push_back(path);
  }
  // The paths come from an unordered map, so cutting before sorting would keep an arbitrary
  // subset.
  std::sort(files.begin(), files.end());
  result.total_files = files.size();
  if (files.size() > limit) files.resize(limit);
  result.files = std::move(files);
  return result;
}

Result<GovernsResult> compute_governs(Connection& conn, std::string_view project_id, std::string_view context_node_id,
                                      uint32_t limit) {
  auto inputs = read_governs_inputs(conn, project_id, context_node_id);
  if (!inputs) return fail(inputs.error());
  return match_governs(*inputs, limit);
}

}  // namespace quorvane::db::governs
