/*
 * Creates the journal and its triggers, and reads it back; the rows themselves are written by SQL
 * triggers, never by a C++ function here. A write to a node, file mapping or edge fires a trigger
 * that inserts into the journal, and that insert can in turn fire the pruning trigger. A reader
 * remembers a position, later asks complete_since whether its tail survives, and then fetches it
 * with changes_since. Those calls belong in one read transaction, since a prune between them could
 * remove rows the answer had counted on.
 */
#include "db/context_graph_change.h"

#include <fmt/format.h>

#include <initializer_list>
#include <vector>

#include "db/schema_triggers.h"

namespace quorvane::db::context_graph_change {

namespace {

// Only the columns a graph copy holds or weighs a node by make a node change: its structure, its
// name and its content (a copy keeps the name and the content's size of the nodes a hook has
// weighed, never the content). An edge's review fields (confidence, signals) do not either.
constexpr std::string_view kJournalSql = R"sql(CREATE TABLE IF NOT EXISTS context_graph_change (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL,
    kind INTEGER NOT NULL,
    row_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_context_graph_change_project ON context_graph_change(project_id, seq);
INSERT INTO sqlite_sequence (name, seq)
    SELECT 'context_graph_change', (random() & 281474976710655) + 1
    WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'context_graph_change');
)sql";

// Pruning runs on one insert in 1024, so the journal holds up to 1023 rows more than kKeptChanges
// between runs. For example, the insert of seq 131072 deletes everything up to 65536 and leaves
// 65537 to 131072. Deleting rows does not lower the AUTOINCREMENT counter, so numbers are not
// handed out again.
std::string prune_trigger() {
  return fmt::format(R"sql(CREATE TRIGGER trg_context_graph_change_prune AFTER INSERT ON context_graph_change
    WHEN NEW.seq % 1024 = 0 BEGIN
    DELETE FROM context_graph_change WHERE seq <= NEW.seq - {};
END)sql",
                     kKeptChanges);
}

// The first entry of each pair must equal the trigger name inside its SQL. The literals 1 and 2
// are ChangeKind::Node and ChangeKind::Mapping and must change with them. An update that moves
// node n from project A to B writes (A, 1, n) and then (B, 1, n), so a copy of A also learns to
// look again. IS NOT is used because, unlike <>, it gives a definite answer when a side is NULL.
constexpr std::string_view kNodeAndMappingTriggers[][2] = {
    {"trg_context_graph_change_node_insert",
     R"sql(CREATE TRIGGER trg_context_graph_change_node_insert AFTER INSERT ON context_node BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (NEW.project_id, 1, NEW.id);
END)sql"},
    {"trg_context_graph_change_node_update",
     R"sql(CREATE TRIGGER trg_context_graph_change_node_update AFTER UPDATE ON context_node
    WHEN OLD.id IS NOT NEW.id OR OLD.project_id IS NOT NEW.project_id OR OLD.type IS NOT NEW.type
      OR OLD.scope_level IS NOT NEW.scope_level OR OLD.scope_name IS NOT NEW.scope_name
      OR OLD.active IS NOT NEW.active OR OLD.created_at IS NOT NEW.created_at
      OR OLD.name IS NOT NEW.name OR OLD.content IS NOT NEW.content BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id)
        SELECT OLD.project_id, 1, OLD.id WHERE OLD.id IS NOT NEW.id OR OLD.project_id IS NOT NEW.project_id;
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (NEW.project_id, 1, NEW.id);
END)sql"},
    {"trg_context_graph_change_node_delete",
     R"sql(CREATE TRIGGER trg_context_graph_change_node_delete AFTER DELETE ON context_node BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (OLD.project_id, 1, OLD.id);
END)sql"},
    {"trg_context_graph_change_mapping_insert",
     R"sql(CREATE TRIGGER trg_context_graph_change_mapping_insert AFTER INSERT ON file_mapping BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (NEW.project_id, 2, NEW.id);
END)sql"},
    {"trg_context_graph_change_mapping_update",
     R"sql(CREATE TRIGGER trg_context_graph_change_mapping_update AFTER UPDATE ON file_mapping BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id)
        SELECT OLD.project_id, 2, OLD.id WHERE OLD.id IS NOT NEW.id OR OLD.project_id IS NOT NEW.project_id;
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (NEW.project_id, 2, NEW.id);
END)sql"},
    {"trg_context_graph_change_mapping_delete",
     R"sql(CREATE TRIGGER trg_context_graph_change_mapping_delete AFTER DELETE ON file_mapping BEGIN
    INSERT INTO context_graph_change (project_id, kind, row_id) VALUES (OLD.project_id, 2, OLD.id);
END)sql"},
};

// One journal row `row_id` per distinct project among the nodes `ends`, when `condition` holds.
// Each end is found by its key and compared with the ends before it: no DISTINCT and no IN
// list, for which SQLite would open and close a temporary table on every row the trigger fires
// for (with a page cache of its own, allocated and freed each time; where that memory is
// handed back to the system, each edge written waited on it for milliseconds).
std::string edge_rows(std::string_view row_id, std::initializer_list<std::string_view> ends,
                      std::string_view condition) {
  std::string sql = "    INSERT INTO context_graph_change (project_id, kind, row_id)";
  std::vector<std::string_view> before;
  for (std::string_view end : ends) {
    sql += before.empty() ? "\n        SELECT" : "\n        UNION ALL SELECT";
    sql += fmt::format(" project_id, 3, {} FROM context_node WHERE id = {}", row_id, end);
    // With both ends in project P the second SELECT demands that P differ from P, so a single row
    // is written. If an earlier end has no node, its subquery is NULL, the comparison holds and
    // the later end still gets its row.
    for (std::string_view earlier : before) {
      sql += fmt::format("\n            AND project_id IS NOT (SELECT project_id FROM context_node WHERE id = {})",
                         earlier);
    }
    // The condition is repeated in each branch because a WHERE clause covers just its own SELECT
    // of the UNION ALL.
    if (!condition.empty()) sql += fmt::format(" AND {}", condition);
    before.push_back(end);
  }
  return sql + ";\n";
}

std::vector<schema_triggers::TriggerText> journal_triggers() {
  std::vector<schema_triggers::TriggerText> triggers;
  triggers.push_back({"trg_context_graph_change_prune", prune_trigger()});
  for (const auto& [name, sql] : kNodeAndMappingTriggers) triggers.push_back({std::string(name), std::string(sql)});
  triggers.push_back(
      {"trg_context_graph_change_edge_insert",
       "CREATE TRIGGER trg_context_graph_change_edge_insert AFTER INSERT ON context_edge BEGIN\n" +
           edge_rows("NEW.id", {"NEW.source_node_id", "NEW.target_node_id"}, "") + "END"});
  // The old ends are listed after the new ones so that a project the edge has left is told too.
  // Retargeting an edge from A-B to A-C writes one row each for A, C and B; if the ends stay put,
  // the last two SELECTs add nothing. A changed id first journals the old id for the old projects.
  // Columns missing from WHEN, origin among them, journal nothing, so turning an automatic edge
  // manual leaves no row.
  triggers.push_back({"trg_context_graph_change_edge_update",
                      "CREATE TRIGGER trg_context_graph_change_edge_update AFTER UPDATE ON context_edge\n"
                      "    WHEN OLD.id IS NOT NEW.id OR OLD.source_node_id IS NOT NEW.source_node_id\n"
                      "      OR OLD.target_node_id IS NOT NEW.target_node_id OR OLD.relationship IS NOT NEW.relationship\n"
                      "      OR OLD.created_at IS NOT NEW.created_at BEGIN\n" +
                          edge_rows("OLD.id", {"OLD.source_node_id", "OLD.target_node_id"}, "OLD.id IS NOT NEW.id") +
                          edge_rows("NEW.id",
                                    {"NEW.source_node_id", "NEW.target_node_id", "OLD.source_node_id",
                                     "OLD.target_node_id"},
                                    "") +
                          "END"});
  // The projects are looked up after the edge is gone, through nodes that must still exist. An end
  // whose node was deleted first yields no row here; that node's own delete row is then what tells
  // its project.
  triggers.push_back(
      {"trg_context_graph_change_edge_delete",
       "CREATE TRIGGER trg_context_graph_change_edge_delete AFTER DELETE ON context_edge BEGIN\n" +
           edge_rows("OLD.id", {"OLD.source_node_id", "OLD.target_node_id"}, "") + "END"});
  return triggers;
}

}  // namespace

Status ensure_context_graph_change(Connection& conn) {
  // The table must exist before the triggers that are attached to it or write to it. Creating it
  // also makes SQLite provide sqlite_sequence, which the seeding insert needs. The seed lies
  // between 1 and 2^48 and is written once, so later openings keep the counter.
  if (auto s = exec_atomically(conn, kJournalSql); !s) return s;
  return schema_triggers::ensure_triggers(conn, journal_triggers());
}

// Reads the counter instead of max(seq), so an empty journal has a position as well: seeded at
// 500, it answers 500, and the first change gets 501.
Result<std::optional<int64_t>> position(Connection& conn) {
  auto stmt = conn.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'context_graph_change'");
  if (!stmt) return std::optional<int64_t>{};  // no table with a sequence at all
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>{};
  return stmt->optional_int64(0);
}

// `after` is exclusive, so a caller pages by passing the last seq it received. A row changed
// several times appears several times, and its id may no longer exist in its table.
Result<std::vector<Change>> changes_since(Connection& conn, std::string_view project_id, int64_t after,
                                          std::size_t limit) {
  auto stmt = conn.prepare(
      "SELECT seq, kind, row_id FROM context_graph_change WHERE project_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id, after, static_cast<int64_t>(limit)); !bound) return fail(bound.error());
  std::vector<Change> changes;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return changes;
    Change change;
    int64_t kind = 0;
    if (auto s = take(stmt->int64(0), change.seq); !s) return fail(s.error());
    if (auto s = take(stmt->int64(1), kind); !s) return fail(s.error());
    if (auto s = take(stmt->text(2), change.row_id); !s) return fail(s.error());
    // Checked before the cast so that no Change carries a value outside the enum; one bad row
    // fails the whole call.
    if (kind < 1 || kind > 3) return fail(QuorvaneError::database(fmt::format("unknown graph change kind {}", kind)));
    change.kind = static_cast<ChangeKind>(kind);
    changes.push_back(std::move(change));
  }
}

Result<bool> complete_since(Connection& conn, int64_t after) {
  auto oldest = conn.query_optional_int64("SELECT min(seq) FROM context_graph_change");
  if (!oldest) return fail(oldest.error());
  // The minimum is taken over all projects, as pruning is. With oldest row 101, `after` 100 is
  // complete, but 99 is not, because row 100 is gone.
  if (*oldest) return **oldest <= after + 1;
  auto end = position(conn);
  if (!end) return fail(end.error());
  // With no rows left, the tail is complete only if no number past `after` was handed out. `after`
  // must be a position taken from this same database.
  return !*end || **end <= after;
}

}  // namespace quorvane::db::context_graph_change
