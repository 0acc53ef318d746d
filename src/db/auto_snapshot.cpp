#include "db/auto_snapshot.h"

#include <sqlite3.h>

#include <span>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/auto_snapshot_json.h"
#include "db/decision.h"
#include "db/hook.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/task.h"
#include "db/version.h"

namespace quorvane::db::auto_snapshot {

namespace {

using nlohmann::ordered_json;

enum Member { kProjects, kPhases, kTasks, kDecisions, kHooks, kNodes, kEdges, kMappings };

// The big members are ordered by their row ids first, then each row is read by its id: sorting
// whole rows would move every byte of them (a node's content is most of the database) through
// SQLite's sorter, and past its memory through temporary files. The row queries' columns are
// in their records' key order (record_json's layouts).
constexpr std::string_view kNodeOrder =
    "SELECT rowid FROM context_node WHERE project_id = ?1 ORDER BY created_at, id";
constexpr std::string_view kNodeRow =
    "SELECT id, project_id, name, type, scope_level, scope_name, content, active, phase_id, task_id, created_at, "
    "updated_at FROM context_node WHERE rowid = ?1";
constexpr std::string_view kMappingOrder =
    "SELECT rowid FROM file_mapping WHERE project_id = ?1 ORDER BY created_at, id";
constexpr std::string_view kMappingRow =
    "SELECT id, project_id, glob_pattern, context_node_id, created_at FROM file_mapping WHERE rowid = ?1";
// Every edge that touches a node of the project, once at each of its nodes in the project (a
// self-edge once), in document order: the node's created_at and id, then its edges' created_at
// and id. Each row: the node's id and the edge's row id.
constexpr std::string_view kProjectEdgeOrder =
    "SELECT n.created_at, n.id, e.created_at, e.id, e.rowid FROM context_node n "
    "JOIN context_edge e ON e.source_node_id = n.id WHERE n.project_id = ?1 "
    "UNION ALL "
    "SELECT n.created_at, n.id, e.created_at, e.id, e.rowid FROM context_node n "
    "JOIN context_edge e ON e.target_node_id = n.id WHERE n.project_id = ?1 AND e.source_node_id IS NOT n.id "
    "ORDER BY 1, 2, 3, 4";
constexpr std::string_view kEdgeRow =
    "SELECT id, source_node_id, target_node_id, relationship, origin, confidence, last_verified_at, signals_json, "
    "created_at FROM context_edge WHERE rowid = ?1";

// The text of a column known to hold text (or none).
std::string_view column_text(const Statement& row, int index) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(row.get(), index));
  return data ? std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(row.get(), index)))
              : std::string_view();
}

// The small members go through their records' own JSON form. Text that is not UTF-8 cannot be
// written as JSON: a Serialization error, as for the big members.
template <typename T>
Result<std::string> record_text(const T& record) {
  try {
    return ordered_json(record).dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(QuorvaneError::serialization(fmt::format("snapshot record {}: {}", record.id, error.what())));
  }
}

template <typename T>
Status emit_each(const RecordSink& sink, int member, const std::vector<T>& records) {
  for (const auto& record : records) {
    auto text = record_text(record);
    if (!text) return fail(text.error());
    if (auto s = sink(member, record.id, *text); !s) return s;
  }
  return {};
}

template <typename T>
Status emit_all(const RecordSink& sink, int member, const Result<std::vector<T>>& records) {
  if (!records) return fail(records.error());
  return emit_each(sink, member, *records);
}

Result<std::vector<int64_t>> ordered_row_ids(Connection& conn, std::string_view sql, std::string_view project_id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return fail(bound.error());
  std::vector<int64_t> ids;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return ids;
    ids.push_back(sqlite3_column_int64(stmt->get(), 0));
  }
}

// One project's rows of a big member in order, each record's text written straight from its
// row; the first row that cannot be read or written ends the read with its error. A row gone
// since it was ordered (only when the caller does not hold one state) is passed over.
Status emit_project_rows(Connection& conn, const RecordSink& sink, int member, std::string_view order_sql,
                         std::string_view row_sql, std::span<const record_json::Column> layout,
                         std::string_view project_id) {
  auto row_ids = ordered_row_ids(conn, order_sql, project_id);
  if (!row_ids) return fail(row_ids.error());
  auto stmt = conn.prepare(row_sql);
  if (!stmt) return fail(stmt.error());
  std::string text;
  for (int64_t row_id : *row_ids) {
    stmt->reset();
    if (auto bound = stmt->bind(1, row_id); !bound) return bound;
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    text.clear();
    if (auto s = record_json::append_row(*stmt, 0, layout, text); !s) return s;
    if (auto s = sink(member, column_text(*stmt, 0), text); !s) return s;
  }
  return {};
}

// The project's edges in document order: each at the first node that lists it and has not
// been written yet. A node any of whose edges cannot be read lists none, as a failed listing of
// that node's edges would; the other node of such an edge still lists its readable ones. A
// failed read of the edges leaves the project without any, as if every listing had failed.
Status emit_project_edges(Connection& conn, const RecordSink& sink, std::string_view project_id,
                          std::unordered_set<std::string>& written) {
  struct Listed {
    int64_t row_id;
    uint32_t node;  // the listing node's ordinal in the project
  };
  std::vector<Listed> listed;
  {
    auto stmt = conn.prepare(kProjectEdgeOrder);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(1, project_id); !bound) return bound;
    std::string node;
    uint32_t ordinal = 0;
    while (true) {
      auto row = stmt->step();
      if (!row) return {};
      if (!*row) break;
      const std::string_view row_node = column_text(*stmt, 1);
      if (listed.empty() || row_node != node) {
        node.assign(row_node);
        ++ordinal;
      }
      listed.push_back({sqlite3_column_int64(stmt->get(), 4), ordinal});
    }
  }
  if (listed.empty()) return {};

  struct Edge {
    std::string id;
    std::size_t begin = 0, end = 0;  // its text in the buffer that holds it
  };
  std::string texts;  // the project's edges, in document order
  std::vector<Edge> edges;
  std::string node_texts;  // the edges of the node being read, read so far
  std::vector<Edge> node_edges;
  bool node_readable = true;
  auto end_node = [&] {
    if (node_readable) {
      for (auto& edge : node_edges) {
        if (!written.insert(edge.id).second) continue;
        const std::size_t begin = texts.size();
        texts.append(node_texts, edge.begin, edge.end - edge.begin);
        edges.push_back({std::move(edge.id), begin, texts.size()});
      }
    }
    node_texts.clear();
    node_edges.clear();
    node_readable = true;
  };
  auto forget = [&] {
    for (const auto& edge : edges) written.erase(edge.id);
  };

  auto stmt = conn.prepare(kEdgeRow);
  if (!stmt) return fail(stmt.error());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && listed[i].node != listed[i - 1].node) end_node();
    stmt->reset();
    if (auto bound = stmt->bind(1, listed[i].row_id); !bound) {
      forget();
      return {};
    }
    auto row = stmt->step();
    if (!row) {
      forget();
      return {};
    }
    if (!*row) continue;
    const std::size_t begin = node_texts.size();
    if (record_json::append_row(*stmt, 0, record_json::kEdgeColumns, node_texts)) {
      node_edges.push_back({std::string(column_text(*stmt, 0)), begin, node_texts.size()});
    } else {
      node_readable = false;
    }
  }
  end_node();
  for (const auto& edge : edges) {
    if (auto s = sink(kEdges, edge.id, std::string_view(texts).substr(edge.begin, edge.end - edge.begin)); !s) {
      return s;
    }
  }
  return {};
}

Status keep_in_transaction(Connection& version_db, std::vector<snapshot_store::Part>& parts) {
  if (!version_db.autocommit()) return snapshot_store::keep_parts(version_db, parts);
  auto transaction = Transaction::begin(version_db);
  if (!transaction) return fail(transaction.error());
  if (auto kept = snapshot_store::keep_parts(version_db, parts); !kept) return kept;
  return transaction->commit();
}

}  // namespace

namespace {

Status collect_in_order(Connection& main_db, const RecordSink& sink) {
  auto projects = project::list_projects(main_db);
  if (!projects) return fail(projects.error());
  for (auto& record : *projects) record.mcp_token.clear();
  if (auto s = emit_each(sink, kProjects, *projects); !s) return s;

  std::vector<std::vector<std::string>> phase_ids(projects->size());
  for (std::size_t p = 0; p < projects->size(); ++p) {
    auto phases = phase::list_phases(main_db, (*projects)[p].id);
    if (!phases) return fail(phases.error());
    for (const auto& one : *phases) phase_ids[p].push_back(one.id);
    if (auto s = emit_all(sink, kPhases, phases); !s) return s;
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
    auto s = emit_project_rows(main_db, sink, kNodes, kNodeOrder, kNodeRow, record_json::kNodeColumns, one.id);
    if (!s) return s;
  }
  // An edge is listed at both of its nodes; it is written once, where it is first met.
  std::unordered_set<std::string> written_edges;
  for (const auto& one : *projects) {
    if (auto s = emit_project_edges(main_db, sink, one.id, written_edges); !s) return s;
  }
  for (const auto& one : *projects) {
    auto s =
        emit_project_rows(main_db, sink, kMappings, kMappingOrder, kMappingRow, record_json::kMappingColumns, one.id);
    if (!s) return s;
  }
  return {};
}

}  // namespace

Status collect_records(Connection& main_db, const RecordSink& sink) {
  if (!main_db.autocommit()) return collect_in_order(main_db, sink);
  // One read transaction for the whole collection (it only reads): outside one, every row read
  // by its id would begin and end a read transaction of its own.
  if (auto begun = main_db.exec("BEGIN"); !begun) return begun;
  auto collected = collect_in_order(main_db, sink);
  (void)main_db.exec("ROLLBACK");
  return collected;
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
