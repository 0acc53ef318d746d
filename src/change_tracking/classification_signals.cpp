/*
 * Collects the facts a change is classified by. The governing nodes are found first and kept in a
 * ClassificationSignals, because the mapping lookup, the task overlap and the walk from the
 * declared scope all measure against that list. With no governing node the mapping lookup is
 * skipped, no task can match and the hop count stays at kNoPath. The facts taken from the change
 * type and the path need no database.
 */
#include "change_tracking/classification_signals.h"

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "context_engine/mapping_matcher.h"
#include "db/file_mapping.h"
#include "session/session.h"

namespace quorvane::change_tracking::classification_signals {

namespace {

// Bare names compared as suffixes, so packages/web/package.json matches just as a manifest at the
// top of the project does.
constexpr std::array<std::string_view, 16> kDependencyFiles = {
    "package.json", "package-lock.json", "yarn.lock",      "pnpm-lock.yaml", "Cargo.toml",   "Cargo.lock",
    "requirements.txt", "Pipfile",       "poetry.lock",    "pyproject.toml", "go.mod",       "go.sum",
    "Gemfile",      "Gemfile.lock",      "composer.json",  "composer.lock"};

constexpr uint32_t kMaxScopeDepth = 10;

// The distinct node ids of a task's context_dependencies; none when it is not a JSON array of
// texts or is empty.
std::optional<std::set<std::string>> task_dependencies(std::string_view text) {
  // With exceptions turned off, bad text yields a discarded value, which the caller treats like an
  // empty list: the task is passed over.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& item : parsed) {
    // One entry that is not a text voids the whole list, so an overlap is never computed from part
    // of it.
    if (!item.is_string()) return std::nullopt;
    ids.insert(item.get<std::string>());
  }
  return ids;
}

Status align_task(db::Connection& conn, ClassificationSignals& signals) {
  auto stmt = conn.prepare(
      "SELECT id, phase_id, name, status, spec, constraints, acceptance_criteria, context_dependencies, created_at, "
      "updated_at FROM task WHERE status = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, "in_progress"); !bound) return bound;
  const std::unordered_set<std::string> governing(signals.governing_node_ids.begin(),
                                                  signals.governing_node_ids.end());
  double best = 0.0;
  while (true) {
    auto row = stmt->step();
    // A row that cannot be read is skipped; a failing statement ends the reading.
    if (!row || !*row) break;
    // The governing set is empty in this case, so parsing the lists could find nothing shared.
    if (!signals.governed) continue;
    auto id = stmt->text(0);
    auto dependencies = stmt->text(7);
    if (!id || !dependencies) continue;
    auto entries = task_dependencies(*dependencies);
    if (!entries) continue;
    const auto shared = std::count_if(entries->begin(), entries->end(),
                                      [&](const std::string& entry) { return governing.contains(entry); });
    if (shared == 0) continue;
    // Both counts are over distinct ids: a list of a, b, b, c with a and c governing shares 2 of
    // 3, about 0.67. Tasks sharing nothing were passed over above, so an aligned task has an
    // overlap above 0 and at most 1.
    const double overlap = static_cast<double>(shared) / static_cast<double>(entries->size());
    if (overlap > best) {
      best = overlap;
      signals.matched_task_id = std::move(*id);
      signals.task_overlap = overlap;
      signals.task_aligned = true;
    }
  }
  return {};
}

// Targets are tested as their edge is read, so the first governing node met is also the nearest.
// With edges s to a and a to g, where g governs, s is expanded at depth 0 and a at depth 1, which
// returns 2.
Result<uint32_t> hops_from_scope(db::Connection& conn, const std::string& scope,
                                 const std::vector<std::string>& governing_ids) {
  if (governing_ids.empty()) return kNoPath;
  const std::unordered_set<std::string> governing(governing_ids.begin(), governing_ids.end());
  if (governing.contains(scope)) return 0u;
  auto stmt =
      conn.prepare("SELECT target_node_id FROM context_edge WHERE source_node_id = ?1 AND relationship = 'depends_on'");
  if (!stmt) return fail(stmt.error());
  std::deque<std::pair<std::string, uint32_t>> queue{{scope, 0}};
  // Nodes are marked when queued, not when expanded, so a cycle ends and a node with several
  // incoming edges is expanded once.
  std::unordered_set<std::string> visited{scope};
  while (!queue.empty()) {
    auto [node, depth] = std::move(queue.front());
    queue.pop_front();
    // Nodes at depth 10 are still expanded, so the largest hop count returned is 11. Their other
    // targets are queued at depth 11 and dropped here.
    if (depth > kMaxScopeDepth) continue;
    // One prepared statement serves every node, and SQLite refuses a new binding until the
    // previous run has been reset.
    stmt->reset();
    if (auto bound = stmt->bind(1, node); !bound) return fail(bound.error());
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto target = stmt->text(0);
      if (!target) continue;
      if (governing.contains(*target)) return depth + 1;
      if (visited.insert(*target).second) queue.emplace_back(std::move(*target), depth + 1);
    }
  }
  return kNoPath;
}

}  // namespace

bool is_dependency_file(std::string_view path) {
  return std::any_of(kDependencyFiles.begin(), kDependencyFiles.end(),
                     [path](std::string_view name) { return path.ends_with(name); });
}

Result<ClassificationSignals> gather_signals(db::Connection& conn, std::string_view project_id,
                                             std::string_view file_path, std::string_view change_type,
                                             const std::optional<std::string>& session_id,
                                             session::SessionManager* sessions) {
  ClassificationSignals signals;

  // Through the project's compiled matcher: a burst of file changes in a project of many
  // mappings must not test every pattern once per change.
  auto nodes = context_engine::mapping_matcher::governing_nodes(conn, project_id, file_path);
  if (!nodes) return fail(nodes.error());
  for (const auto& node : *nodes) signals.governing_node_ids.push_back(node.id);
  signals.governed = !signals.governing_node_ids.empty();

  if (signals.governed) {
    auto mappings = db::file_mapping::list_file_mappings_for_nodes(conn, project_id, signals.governing_node_ids);
    if (!mappings) return fail(mappings.error());
    if (!mappings->empty()) signals.matched_file_mapping_id = mappings->front().id;
  }

  // Must follow the filling of governing_node_ids and governed, which align_task reads from the
  // same struct it writes its match to.
  if (auto aligned = align_task(conn, signals); !aligned) return fail(aligned.error());

  if (session_id && sessions) {
    auto session = sessions->get_session_summary(*session_id);
    if (session && session->declared_scope) {
      // Set before the walk, so a declared scope with no route to a governing node can be told
      // from no scope at all; scope_hops is kNoPath in both cases.
      signals.has_declared_scope = true;
      auto hops = hops_from_scope(conn, *session->declared_scope, signals.governing_node_ids);
      if (!hops) return fail(hops.error());
      signals.scope_hops = *hops;
    }
  }

  signals.is_new = change_type == "file_add" || change_type == "symbol_add";
  signals.dependency_file = is_dependency_file(file_path);
  return signals;
}

}  // namespace quorvane::change_tracking::classification_signals
