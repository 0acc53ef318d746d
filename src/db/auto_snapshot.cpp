#include "db/auto_snapshot.h"

#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/file_mapping.h"
#include "db/hook.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/task.h"
#include "db/version.h"

namespace quorvane::db::auto_snapshot {

namespace {

using nlohmann::ordered_json;

// Appends every record of a list, or passes the list's failure on.
template <typename T>
Status append_all(ordered_json& array, Result<std::vector<T>> records) {
  if (!records) return fail(records.error());
  for (const auto& record : *records) array.push_back(ordered_json(record));
  return {};
}

// The timestamp of the newest snapshot by id, whatever its trigger; none when there is none
// or it cannot be read.
std::optional<std::string> newest_snapshot_timestamp(Connection& version_db) {
  auto newest = version_db.query_optional_text("SELECT timestamp FROM spec_snapshot ORDER BY id DESC LIMIT 1");
  if (!newest) return std::nullopt;
  return *newest;
}

Result<int64_t> count_events_since_newest_snapshot(Connection& version_db) {
  if (auto since = newest_snapshot_timestamp(version_db)) {
    return version_db.query_int64("SELECT COUNT(*) FROM spec_event WHERE timestamp > ?1", *since);
  }
  return version_db.query_int64("SELECT COUNT(*) FROM spec_event");
}

}  // namespace

Result<std::string> collect_project_state(Connection& main_db) {
  ordered_json projects = ordered_json::array(), phases = ordered_json::array(), tasks = ordered_json::array(),
               decisions = ordered_json::array(), hooks = ordered_json::array(), nodes = ordered_json::array(),
               edges = ordered_json::array(), mappings = ordered_json::array();
  // An edge is listed at both of its nodes; it is written once, where it is first met.
  std::unordered_set<std::string> edge_ids;

  auto all_projects = project::list_projects(main_db);
  if (!all_projects) return fail(all_projects.error());
  for (auto& record : *all_projects) {
    record.mcp_token.clear();
    projects.push_back(ordered_json(record));

    auto project_phases = phase::list_phases(main_db, record.id);
    if (!project_phases) return fail(project_phases.error());
    for (const auto& one : *project_phases) {
      if (auto s = append_all(tasks, task::list_tasks(main_db, one.id)); !s) return fail(s.error());
      phases.push_back(ordered_json(one));
    }
    if (auto s = append_all(decisions, decision::list_decisions(main_db, record.id)); !s) return fail(s.error());
    if (auto s = append_all(hooks, hook::list_hooks(main_db, record.id)); !s) return fail(s.error());

    auto project_nodes = context_node::list_context_nodes(main_db, record.id);
    if (!project_nodes) return fail(project_nodes.error());
    for (const auto& node : *project_nodes) {
      // A node whose edges cannot be listed contributes none; the snapshot is still worth taking.
      if (auto touching = context_edge::list_edges_for_node(main_db, node.id)) {
        for (const auto& edge : *touching) {
          if (edge_ids.insert(edge.id).second) edges.push_back(ordered_json(edge));
        }
      }
      nodes.push_back(ordered_json(node));
    }
    if (auto s = append_all(mappings, file_mapping::list_file_mappings(main_db, record.id)); !s) {
      return fail(s.error());
    }
  }

  ordered_json state = ordered_json::object();
  state["projects"] = std::move(projects);
  state["phases"] = std::move(phases);
  state["tasks"] = std::move(tasks);
  state["decisions"] = std::move(decisions);
  state["hooks"] = std::move(hooks);
  state["context_nodes"] = std::move(nodes);
  state["context_edges"] = std::move(edges);
  state["file_mappings"] = std::move(mappings);
  try {
    return state.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(QuorvaneError::serialization(e.what()));
  }
}

Result<int64_t> create_milestone_snapshot(Connection& main_db, Connection& version_db, const std::string& label) {
  auto document = collect_project_state(main_db);
  if (!document) return fail(document.error());
  return version::create_snapshot(version_db, *document, "milestone", label);
}

Result<std::optional<int64_t>> check_event_count_snapshot(Connection& main_db, Connection& version_db) {
  auto count = count_events_since_newest_snapshot(version_db);
  if (!count) return fail(count.error());
  if (*count < kSnapshotEventThreshold) return std::optional<int64_t>{};
  auto document = collect_project_state(main_db);
  if (!document) return fail(document.error());
  auto id = version::create_snapshot(version_db, *document, "auto", std::string(kAutoSnapshotLabel));
  if (!id) return fail(id.error());
  return std::optional<int64_t>(*id);
}

}  // namespace quorvane::db::auto_snapshot
