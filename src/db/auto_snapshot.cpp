#include "db/auto_snapshot.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/auto_snapshot_json.h"
#include "db/context_node.h"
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
const std::string kNodeRow = fmt::format("{} WHERE rowid = ?1", context_node::kSelectColumns);
constexpr std::string_view kMappingOrder =
    "SELECT rowid FROM file_mapping WHERE project_id = ?1 ORDER BY created_at, id";
constexpr std::string_view kMappingRow =
    "SELECT id, project_id, glob_pattern, context_node_id, created_at FROM file_mapping WHERE rowid = ?1";
// Every node's project and id, each project's in document order (the covering page index gives
// them without reading a row), and every edge, each row read once in the table's own order.
constexpr std::string_view kNodeOrdinals =
    "SELECT project_id, id FROM context_node ORDER BY project_id, created_at, id";
constexpr std::string_view kAllEdges =
    "SELECT id, source_node_id, target_node_id, relationship, origin, confidence, last_verified_at, signals_json, "
    "created_at FROM context_edge";
constexpr int kEdgeSourceColumn = 1;
constexpr int kEdgeTargetColumn = 2;
constexpr int kEdgeCreatedColumn = 8;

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

// Every project's edges in document order: each edge once, at the first node that lists it, a
// node listing its edges by their time, then id, projects in `project_ids`' order. A node any of
// whose edges cannot be read lists none, as a failed listing of that node's edges would; the
// other node of such an edge still lists its readable ones. A failed read of the edges leaves
// every project without any, as if every listing had failed.
Status emit_edges(Connection& conn, const RecordSink& sink, const std::vector<std::string_view>& project_ids) {
  // Where each node stands: its project's place in the document, then its own in the project.
  struct Place {
    uint32_t project;
    uint32_t node;
    auto operator<=>(const Place&) const = default;
  };
  constexpr Place kNowhere{std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()};
  std::unordered_map<std::string_view, uint32_t> project_place;
  for (uint32_t i = 0; i < project_ids.size(); ++i) project_place.emplace(project_ids[i], i);

  std::string node_ids;
  struct Node {
    std::size_t begin, size;
    Place place;
  };
  std::vector<Node> nodes;
  {
    auto stmt = conn.prepare(kNodeOrdinals);
    if (!stmt) return fail(stmt.error());
    std::string project;
    uint32_t project_index = kNowhere.project, ordinal = 0;
    while (true) {
      auto row = stmt->step();
      if (!row) return {};
      if (!*row) break;
      const std::string_view row_project = column_text(*stmt, 0);
      if (nodes.empty() || row_project != project) {
        project.assign(row_project);
        auto found = project_place.find(project);
        project_index = found == project_place.end() ? kNowhere.project : found->second;
        ordinal = 0;
      }
      const std::string_view id = column_text(*stmt, 1);
      nodes.push_back({node_ids.size(), id.size(), {project_index, ordinal++}});
      node_ids.append(id);
    }
  }
  std::unordered_map<std::string_view, uint32_t> node_index;
  node_index.reserve(nodes.size());
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].place.project != kNowhere.project) {
      node_index.emplace(std::string_view(node_ids).substr(nodes[i].begin, nodes[i].size), i);
    }
  }
  constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();
  // The node a column names among the listed projects' nodes; an id that is not text names none.
  auto node_at = [&node_index](const Statement& row, int column) {
    if (sqlite3_column_type(row.get(), column) != SQLITE_TEXT) return kNoNode;
    auto found = node_index.find(column_text(row, column));
    return found == node_index.end() ? kNoNode : found->second;
  };

  struct Edge {
    uint32_t source, target;           // indexes into `nodes`, kNoNode for none
    std::size_t text_begin, text_end;  // its text in `texts`
    std::size_t key_begin;             // its created_at, then its id, in `keys`
    uint32_t created_size, id_size;
  };
  std::string texts, keys;
  std::vector<Edge> edges;
  std::vector<bool> unreadable(nodes.size(), false);
  {
    auto stmt = conn.prepare(kAllEdges);
    if (!stmt) return fail(stmt.error());
    while (true) {
      auto row = stmt->step();
      if (!row) return {};
      if (!*row) break;
      Edge edge{node_at(*stmt, kEdgeSourceColumn), node_at(*stmt, kEdgeTargetColumn), texts.size(), 0, keys.size(),
                0, 0};
      if (edge.source == kNoNode && edge.target == kNoNode) continue;  // no listed project's node lists it
      if (!record_json::append_row(*stmt, 0, record_json::kEdgeColumns, texts)) {
        for (uint32_t node : {edge.source, edge.target}) {
          if (node != kNoNode) unreadable[node] = true;
        }
        continue;
      }
      edge.text_end = texts.size();
      const std::string_view created = column_text(*stmt, kEdgeCreatedColumn);
      const std::string_view id = column_text(*stmt, 0);
      keys.append(created);
      keys.append(id);
      edge.created_size = static_cast<uint32_t>(created.size());
      edge.id_size = static_cast<uint32_t>(id.size());
      edges.push_back(edge);
    }
  }

  // Each edge is listed at the first of its readable nodes.
  struct Listed {
    Place place;
    uint32_t edge;
  };
  std::vector<Listed> listed;
  listed.reserve(edges.size());
  for (uint32_t i = 0; i < edges.size(); ++i) {
    Place first = kNowhere;
    for (uint32_t node : {edges[i].source, edges[i].target}) {
      if (node != kNoNode && !unreadable[node]) first = std::min(first, nodes[node].place);
    }
    if (first != kNowhere) listed.push_back({first, i});
  }
  auto created_of = [&keys](const Edge& edge) {
    return std::string_view(keys).substr(edge.key_begin, edge.created_size);
  };
  auto id_of = [&keys](const Edge& edge) {
    return std::string_view(keys).substr(edge.key_begin + edge.created_size, edge.id_size);
  };
  std::sort(listed.begin(), listed.end(), [&](const Listed& a, const Listed& b) {
    if (a.place != b.place) return a.place < b.place;
    const Edge& x = edges[a.edge];
    const Edge& y = edges[b.edge];
    if (int order = created_of(x).compare(created_of(y)); order != 0) return order < 0;
    return id_of(x) < id_of(y);
  });
  for (const auto& one : listed) {
    const Edge& edge = edges[one.edge];
    auto text = std::string_view(texts).substr(edge.text_begin, edge.text_end - edge.text_begin);
    if (auto s = sink(kEdges, id_of(edge), text); !s) return s;
  }
  return {};
}

Status keep_in_transaction(Connection& version_db, std::vector<snapshot_store::Part>& parts) {
  // The caller holds the version database for the whole snapshot here: the new parts are
  // compressed under that hold.
  auto fresh = snapshot_store::parts_not_kept(version_db, parts);
  if (!fresh) return fail(fresh.error());
  snapshot_store::PartPacker packer;
  snapshot_store::pack_parts(packer, parts, *fresh);
  if (!version_db.autocommit()) return snapshot_store::keep_parts(version_db, parts);
  auto transaction = Transaction::begin(version_db);
  if (!transaction) return fail(transaction.error());
  if (auto kept = snapshot_store::keep_parts(version_db, parts); !kept) return kept;
  return transaction->commit();
}

}  // namespace

namespace {

// The records read after the nodes: every edge, then every project's mappings.
Status collect_late_members(Connection& conn, const RecordSink& sink, const std::vector<std::string>& project_ids) {
  std::vector<std::string_view> ids(project_ids.begin(), project_ids.end());
  if (auto s = emit_edges(conn, sink, ids); !s) return s;
  for (const auto& id : project_ids) {
    auto s = emit_project_rows(conn, sink, kMappings, kMappingOrder, kMappingRow, record_json::kMappingColumns, id);
    if (!s) return s;
  }
  return {};
}

// Records gathered on a thread of their own, kept as text until their turn comes.
class Gathered {
 public:
  Status add(int member, std::string_view id, std::string_view json) {
    if (stop_.load(std::memory_order_relaxed)) return fail(QuorvaneError::internal("snapshot collection stopped"));
    records_.push_back({member, text_.size(), id.size(), json.size()});
    text_.append(id);
    text_.append(json);
    return {};
  }
  void stop() { stop_.store(true, std::memory_order_relaxed); }
  // Hands every record to `sink` in the order gathered; then the gathering's own end.
  Status replay(const RecordSink& sink, const Status& ended) const {
    for (const auto& record : records_) {
      const std::string_view id = std::string_view(text_).substr(record.begin, record.id_size);
      const std::string_view json = std::string_view(text_).substr(record.begin + record.id_size, record.json_size);
      if (auto s = sink(record.member, id, json); !s) return s;
    }
    return ended;
  }

 private:
  struct Record {
    int member;
    std::size_t begin, id_size, json_size;
  };
  std::string text_;
  std::vector<Record> records_;
  std::atomic<bool> stop_{false};
};

// Where the records read beside the nodes go as they are read, on the helper's thread, instead
// of being held for `sink`: `add` takes each, `done` is called after the last.
struct LateSink {
  RecordSink add;
  std::function<Status()> done;
};

Status collect_in_order(Connection& main_db, Connection* helper, const RecordSink& sink,
                        const LateSink* late_sink = nullptr) {
  auto projects = project::list_projects(main_db);
  if (!projects) return fail(projects.error());
  for (auto& record : *projects) record.mcp_token.clear();
  std::vector<std::string> project_ids;
  for (const auto& one : *projects) project_ids.push_back(one.id);

  // With a helper connection on the same state, the edges and mappings are read beside the
  // nodes, the most of the state, and handed on after them.
  Gathered gathered;
  Status late_ended;
  std::atomic<bool> late_stop{false};
  std::thread late;
  if (helper) {
    try {
      late = std::thread([&] {
        if (late_sink) {
          late_ended = collect_late_members(*helper, [&](int member, std::string_view id, std::string_view json) {
            if (late_stop.load(std::memory_order_relaxed)) {
              return Status{fail(QuorvaneError::internal("snapshot collection stopped"))};
            }
            return late_sink->add(member, id, json);
          }, project_ids);
          if (late_ended && !late_stop.load(std::memory_order_relaxed)) late_ended = late_sink->done();
          return;
        }
        late_ended = collect_late_members(*helper, [&gathered](int member, std::string_view id, std::string_view json) {
          return gathered.add(member, id, json);
        }, project_ids);
      });
    } catch (const std::system_error&) {
      // No thread to spare: everything is read here.
    }
  }
  auto early = [&]() -> Status {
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
    return {};
  }();
  if (!late.joinable()) {
    if (!early) return early;
    return collect_late_members(main_db, sink, project_ids);
  }
  if (!early) {
    gathered.stop();
    late_stop.store(true, std::memory_order_relaxed);
  }
  late.join();
  if (!early) return early;
  if (late_sink) return late_ended;
  return gathered.replay(sink, late_ended);
}

// Runs `collect` in one read transaction of `conn` (it only reads): outside one, every row read
// by its id would begin and end a read transaction of its own.
Status in_read_transaction(Connection& conn, const std::function<Status()>& collect) {
  if (!conn.autocommit()) return collect();
  if (auto begun = conn.exec("BEGIN"); !begun) return begun;
  auto collected = collect();
  (void)conn.exec("ROLLBACK");
  return collected;
}

}  // namespace

Status collect_records(Connection& main_db, const RecordSink& sink) { return collect_records(main_db, nullptr, sink); }

Status collect_records(Connection& main_db, Connection* helper, const RecordSink& sink) {
  return in_read_transaction(main_db, [&] { return collect_in_order(main_db, helper, sink); });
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
  return collect_parts(main_db, nullptr, sink);
}

Result<std::string> collect_parts(Connection& main_db, Connection* helper, const snapshot_store::PartSink& sink) {
  if (!helper) {
    snapshot_store::PartWriter writer(sink);
    auto collected = collect_records(main_db, [&writer](int member, std::string_view id, std::string_view json) {
      return writer.add(member, id, json);
    });
    if (!collected) return fail(collected.error());
    return writer.finish();
  }
  // The records read beside the nodes are cut into parts, hashed and handed over on the
  // helper's thread as they are read, so that their parts are kept while the nodes are still
  // read instead of all after them; their list entries follow the nodes' ones. The two writers
  // hand their batches over one at a time.
  std::mutex handing;
  const snapshot_store::PartSink one_at_a_time = [&handing, &sink](std::vector<snapshot_store::Part>& parts) {
    std::lock_guard lock(handing);
    return sink(parts);
  };
  snapshot_store::PartWriter writer(one_at_a_time);
  snapshot_store::PartWriter late_writer(one_at_a_time, snapshot_store::PartWriter::Listing::kEntriesOnly);
  std::vector<std::string> late_entries;
  const LateSink late{
      .add = [&late_writer](int member, std::string_view id,
                            std::string_view json) { return late_writer.add(member, id, json); },
      .done = [&late_writer, &late_entries]() -> Status {
        auto entries = late_writer.finish_entries();
        if (!entries) return fail(entries.error());
        late_entries = std::move(*entries);
        return {};
      }};
  auto collected = in_read_transaction(main_db, [&] {
    return collect_in_order(main_db, helper, [&writer](int member, std::string_view id, std::string_view json) {
      return writer.add(member, id, json);
    }, &late);
  });
  if (!collected) return fail(collected.error());
  if (auto listed = writer.add_entries(std::move(late_entries)); !listed) return fail(listed.error());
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
