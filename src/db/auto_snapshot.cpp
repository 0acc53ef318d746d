#include "db/auto_snapshot.h"

#include <unordered_map>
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

enum Member { kProjects, kPhases, kTasks, kDecisions, kHooks, kNodes, kEdges, kMappings };

// The columns of each record's row mapper, in its order.
constexpr std::string_view kNodeRows =
    "SELECT id, project_id, name, type, scope_level, scope_name, content, active, phase_id, task_id, created_at, "
    "updated_at FROM context_node WHERE project_id = ?1 ORDER BY created_at, id";
constexpr std::string_view kMappingRows =
    "SELECT id, project_id, glob_pattern, context_node_id, created_at FROM file_mapping WHERE project_id = ?1 "
    "ORDER BY created_at, id";
// Every edge that touches a node of the project, in the order each node lists its own.
constexpr std::string_view kProjectEdgeRows =
    "SELECT id, source_node_id, target_node_id, relationship, origin, confidence, last_verified_at, signals_json, "
    "created_at FROM context_edge WHERE source_node_id IN (SELECT id FROM context_node WHERE project_id = ?1) "
    "OR target_node_id IN (SELECT id FROM context_node WHERE project_id = ?1) ORDER BY created_at, id";

template <typename T>
std::string record_text(const T& record) {
  return ordered_json(record).dump();
}

template <typename T>
Status emit_all(const RecordSink& sink, int member, Result<std::vector<T>> records) {
  if (!records) return fail(records.error());
  for (const auto& record : *records) {
    if (auto s = sink(member, record.id, record_text(record)); !s) return s;
  }
  return {};
}

// Steps through the rows of one project's query, mapping each; the first row that fails to map
// ends the read with its error.
template <typename Mapper, typename Each>
Status each_project_row(Connection& conn, std::string_view sql, std::string_view project_id, Mapper mapper,
                        Each each) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return bound;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    auto record = mapper(*stmt);
    if (!record) return fail(record.error());
    if (auto s = each(*record); !s) return s;
  }
}

// The project's edges in document order. A node any of whose edges cannot be read lists none,
// as a failed listing of that node's edges would; the other node of such an edge still lists
// its readable ones.
Status emit_project_edges(Connection& conn, const RecordSink& sink, std::string_view project_id,
                          std::unordered_set<std::string>& written) {
  struct Edge {
    std::string id;
    std::string text;
  };
  std::vector<Edge> edges;
  std::unordered_map<std::string, std::vector<std::size_t>> by_node;
  std::unordered_set<std::string> unreadable_nodes;
  {
    auto stmt = conn.prepare(kProjectEdgeRows);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(1, project_id); !bound) return bound;
    while (true) {
      auto row = stmt->step();
      if (!row) return {};  // as if every node's listing failed: the edges already met stand
      if (!*row) break;
      auto edge = context_edge::row_to_context_edge(*stmt);
      if (!edge) {
        for (int column : {1, 2}) {
          if (auto node = stmt->text(column)) unreadable_nodes.insert(std::move(*node));
        }
        continue;
      }
      by_node[edge->source_node_id].push_back(edges.size());
      if (edge->target_node_id != edge->source_node_id) by_node[edge->target_node_id].push_back(edges.size());
      edges.push_back({edge->id, record_text(*edge)});
    }
  }
  if (edges.empty()) return {};
  auto stmt = conn.prepare("SELECT id FROM context_node WHERE project_id = ?1 ORDER BY created_at, id");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return bound;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    auto node = stmt->text(0);
    if (!node) return fail(node.error());
    if (unreadable_nodes.contains(*node)) continue;
    auto touching = by_node.find(*node);
    if (touching == by_node.end()) continue;
    for (std::size_t index : touching->second) {
      const auto& edge = edges[index];
      if (!written.insert(edge.id).second) continue;
      if (auto s = sink(kEdges, edge.id, edge.text); !s) return s;
    }
  }
}

Status keep_in_transaction(Connection& version_db, std::vector<snapshot_store::Part>& parts) {
  if (!version_db.autocommit()) return snapshot_store::keep_parts(version_db, parts);
  auto transaction = Transaction::begin(version_db);
  if (!transaction) return fail(transaction.error());
  if (auto kept = snapshot_store::keep_parts(version_db, parts); !kept) return kept;
  return transaction->commit();
}

}  // namespace

Status collect_records(Connection& main_db, const RecordSink& sink) {
  auto projects = project::list_projects(main_db);
  if (!projects) return fail(projects.error());
  for (auto& record : *projects) {
    record.mcp_token.clear();
    if (auto s = sink(kProjects, record.id, record_text(record)); !s) return s;
  }

  std::vector<std::vector<std::string>> phase_ids(projects->size());
  for (std::size_t p = 0; p < projects->size(); ++p) {
    auto phases = phase::list_phases(main_db, (*projects)[p].id);
    if (!phases) return fail(phases.error());
    for (const auto& one : *phases) phase_ids[p].push_back(one.id);
    if (auto s = emit_all(sink, kPhases, std::move(phases)); !s) return s;
  }
  for (const auto& phases : phase_ids) {
    for (const auto& phase_id : phases) {
      if (auto s = emit_all(sink, kTasks, task::list_tasks(main_db, phase_id)); !s) return s;
    }
  }
  for (const auto& one : *projects) {
    if (auto s = emit_all(sink, kDecisions, decision::list_decisions(main_db, one.id)); !s) return s;
  }
  for (const auto& one : *projects) {
    if (auto s = emit_all(sink, kHooks, hook::list_hooks(main_db, one.id)); !s) return s;
  }
  for (const auto& one : *projects) {
    auto s = each_project_row(main_db, kNodeRows, one.id, context_node::row_to_context_node,
                              [&sink](const context_node::ContextNode& node) {
                                return sink(kNodes, node.id, record_text(node));
                              });
    if (!s) return s;
  }
  // An edge is listed at both of its nodes; it is written once, where it is first met.
  std::unordered_set<std::string> written_edges;
  for (const auto& one : *projects) {
    if (auto s = emit_project_edges(main_db, sink, one.id, written_edges); !s) return s;
  }
  for (const auto& one : *projects) {
    auto s = each_project_row(main_db, kMappingRows, one.id, file_mapping::row_to_file_mapping,
                              [&sink](const file_mapping::FileMapping& mapping) {
                                return sink(kMappings, mapping.id, record_text(mapping));
                              });
    if (!s) return s;
  }
  return {};
}

Result<std::string> collect_project_state(Connection& main_db) {
  std::string out = "{";
  int open_member = -1;
  bool first = true;
  auto open_up_to = [&](int member) {
    while (open_member < member) {
      if (open_member >= 0) out += "],";
      ++open_member;
      out += '"';
      out += snapshot_store::kMembers[open_member];
      out += "\":[";
      first = true;
    }
  };
  auto collected = collect_records(main_db, [&](int member, std::string_view, std::string_view json) -> Status {
    open_up_to(member);
    if (!first) out += ',';
    out += json;
    first = false;
    return {};
  });
  if (!collected) return fail(collected.error());
  open_up_to(snapshot_store::kMemberCount - 1);
  out += "]}";
  return out;
}

Result<std::string> collect_parts(Connection& main_db, const snapshot_store::PartSink& sink) {
  snapshot_store::PartWriter writer(sink);
  auto collected = collect_records(main_db, [&writer](int member, std::string_view id, std::string_view json) {
    return writer.add(member, id, json);
  });
  if (!collected) return fail(collected.error());
  return writer.finish();
}

Result<int64_t> events_since_newest_snapshot(Connection& version_db) {
  // A newest snapshot that cannot be read counts as none.
  auto newest = version_db.query_optional_text("SELECT timestamp FROM spec_snapshot ORDER BY id DESC LIMIT 1");
  if (newest && *newest) {
    return version_db.query_int64("SELECT COUNT(*) FROM spec_event WHERE timestamp > ?1", **newest);
  }
  return version_db.query_int64("SELECT COUNT(*) FROM spec_event");
}

Result<std::optional<int64_t>> store_parts_snapshot(Connection& version_db, const std::string& part_list,
                                                    std::string_view trigger, const std::optional<std::string>& label,
                                                    bool skip_unchanged) {
  if (skip_unchanged) {
    auto newest = version::newest_stored_snapshot(version_db);
    if (!newest) return fail(newest.error());
    if (*newest && (*newest)->layout == snapshot_store::kLayoutParts && (*newest)->project_state == part_list) {
      return std::optional<int64_t>{};
    }
  }
  auto id = version::create_parts_snapshot(version_db, part_list, trigger, label);
  if (!id) return fail(id.error());
  return std::optional<int64_t>(*id);
}

Result<int64_t> create_milestone_snapshot(Connection& main_db, Connection& version_db, const std::string& label) {
  auto parts = collect_parts(main_db, [&version_db](std::vector<snapshot_store::Part>& batch) {
    return keep_in_transaction(version_db, batch);
  });
  if (!parts) return fail(parts.error());
  auto id = store_parts_snapshot(version_db, *parts, "milestone", label, false);
  if (!id) return fail(id.error());
  return **id;
}

Result<std::optional<int64_t>> check_event_count_snapshot(Connection& main_db, Connection& version_db) {
  auto count = events_since_newest_snapshot(version_db);
  if (!count) return fail(count.error());
  if (*count < kSnapshotEventThreshold) return std::optional<int64_t>{};
  auto parts = collect_parts(main_db, [&version_db](std::vector<snapshot_store::Part>& batch) {
    return keep_in_transaction(version_db, batch);
  });
  if (!parts) return fail(parts.error());
  return store_parts_snapshot(version_db, *parts, "auto", std::string(kAutoSnapshotLabel), true);
}

}  // namespace quorvane::db::auto_snapshot
