// Helpers shared by the schema and migration tests: reading sqlite_master and single values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace quorvane::db::schema_testing {

// Reads the schema and single values back from a SQLite connection, and builds the SQL text that
// fills one project's tables with test data. The readers share one way of failing: a query error
// is recorded as a non-fatal test failure and a fallback value is returned, so the calling test
// keeps running. Schema rows come back in a fixed order and compare field by field, so a test can
// take them before and after a change and compare the two lists directly. The project SQL is only
// returned as text, and the caller has to execute it.
struct MasterRow {
  std::string type;
  std::string name;
  std::string tbl_name;
  // Empty where SQLite stores no CREATE text, as for the indexes it makes itself for UNIQUE and
  // PRIMARY KEY constraints.
  std::optional<std::string> sql;
  int64_t rootpage = 0;

  // The root page takes part in equality, so a table dropped and recreated with identical SQL can
  // still compare unequal when its b-tree lands on another page.
  bool operator==(const MasterRow&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print rows when a
// comparison fails.
inline std::ostream& operator<<(std::ostream& out, const MasterRow& row) {
  return out << row.type << " " << row.name << " on " << row.tbl_name << " @" << row.rootpage << ": "
             << row.sql.value_or("NULL");
}

inline std::vector<MasterRow> master_rows(Connection& conn) {
  std::vector<MasterRow> rows;
  // The order by type and name makes two results comparable position by position, whatever order
  // the objects were created in.
  auto stmt = conn.prepare("SELECT type, name, tbl_name, sql, rootpage FROM sqlite_master ORDER BY type, name");
  // GoogleTest's ASSERT macros need a function returning void, so this records the failure and the
  // next line leaves by hand.
  EXPECT_TRUE(stmt) << stmt.error();
  if (!stmt) return rows;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << row.error();
    // Ends on an error as well as after the last row; after an error the rows read so far are
    // still returned.
    if (!row || !*row) break;
    rows.push_back({*stmt->text(0), *stmt->text(1), *stmt->text(2), *stmt->optional_text(3),
                    stmt->is_null(4) ? 0 : *stmt->int64(4)});
  }
  return rows;
}

// The stored CREATE text of an object, or empty when there is none.
inline std::string object_sql(Connection& conn, std::string_view name) {
  // Matches by name alone, whatever the object's type, and SQLite compares the name
  // case-sensitively here.
  auto sql = conn.query_optional_text("SELECT sql FROM sqlite_master WHERE name = ?1", name);
  EXPECT_TRUE(sql) << sql.error();
  return sql && *sql ? **sql : std::string();
}

inline bool object_exists(Connection& conn, std::string_view type, std::string_view name) {
  auto found = conn.query_exists("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2", type, name);
  EXPECT_TRUE(found) << found.error();
  // A failed query also answers false, so a test expecting absence is failed by the expectation
  // above, not by this result.
  return found && *found;
}

inline int64_t int_value(Connection& conn, std::string_view sql) {
  auto value = conn.query_int64(sql);
  EXPECT_TRUE(value) << sql << ": " << value.error();
  // No COUNT(*) can be -1, so a failed count is not mistaken for an empty table.
  return value ? *value : -1;
}

// The first column of the first row as text; "<null>" for NULL, "<none>" without a row.
inline std::string text_value(Connection& conn, std::string_view sql) {
  auto value = conn.query_optional_text(sql);
  EXPECT_TRUE(value) << sql << ": " << value.error();
  if (!value) return "<error>";
  return value->value_or("<null>");
}

inline int64_t row_count(Connection& conn, std::string_view table) {
  // SQLite cannot bind a table name as a parameter, so the name is spliced in and must be valid
  // SQL as written.
  return int_value(conn, "SELECT COUNT(*) FROM " + std::string(table));
}

// One project with a row in every table that hangs off it; ids are derived from `p`.
inline std::string project_graph_sql(const std::string& p) {
  // Parents are inserted before the rows that refer to them. The project and its task point at
  // each other, so active_task_id is set by an UPDATE once the task exists.
  std::string sql = R"sql(
INSERT INTO project (id, name, goal_statement) VALUES ('@', 'name @', 'goal');
INSERT INTO phase (id, project_id, name, phase_order) VALUES ('@-ph', '@', 'phase', 1);
INSERT INTO task (id, phase_id, name) VALUES ('@-t', '@-ph', 'task');
UPDATE project SET active_task_id = '@-t' WHERE id = '@';
INSERT INTO decision_log (id, project_id, task_id, decision, made_by) VALUES ('@-d', '@', '@-t', 'd', 'user');
INSERT INTO context_node (id, project_id, name, type, scope_level, content, phase_id, task_id)
  VALUES ('@-n1', '@', 'n1', 'rule', 'project', 'c', '@-ph', '@-t'),
         ('@-n2', '@', 'n2', 'spec', 'project', 'c', NULL, NULL);
INSERT INTO context_edge (id, source_node_id, target_node_id, relationship) VALUES ('@-e', '@-n1', '@-n2', 'depends_on');
INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES ('@-fm', '@', 'src/**', '@-n1');
INSERT INTO hook (project_id, name, trigger_event) VALUES ('@', 'h', 'stop');
INSERT INTO taxonomy_entry (project_id, canonical, synonym, source) VALUES ('@', 'c', 's', 'user');
INSERT INTO change_event (id, project_id, source, change_type, file_path, matched_node_id, matched_task_id, matched_file_mapping_id)
  VALUES ('@-ce', '@', 'file_watch', 'file_add', 'a.txt', '@-n1', '@-t', '@-fm');
INSERT INTO repo_connection (project_id, path) VALUES ('@', '/repo/@');
INSERT INTO fs_snapshot (project_id, relative_path, size, mtime_ms) VALUES ('@', 'a.txt', 1, 2);
INSERT INTO ingestion_item (project_id, scan_id, pass, category, source_path, title) VALUES ('@', 's', 1, 'relationship', 'a', 't');
INSERT INTO ingestion_gap (project_id, scan_id, category, description) VALUES ('@', 's', 'ci', 'd');
INSERT INTO topology_node (id, project_id, kind, name) VALUES ('@-tn1', '@', 'module', 'a'), ('@-tn2', '@', 'module', 'b');
INSERT INTO topology_edge (project_id, source_id, target_id, relation, extractor) VALUES ('@', '@-tn1', '@-tn2', 'imports', 'x');
INSERT INTO topology_extraction_run (project_id, started_at, trigger) VALUES ('@', '2024-01-01T00:00:00.000Z', 'manual');
INSERT INTO edge_derive_run (project_id, trigger) VALUES ('@', 'manual');
INSERT INTO edge_derive_progress (run_id, project_id, inputs_digest)
  SELECT id, project_id, 'digest' FROM edge_derive_run WHERE project_id = '@';
INSERT INTO edge_change_event (id, project_id, derive_run_id, source_node_id, target_node_id, relationship, action, prior_edge_id)
  VALUES ('@-ece', '@', 'r', '@-n1', '@-n2', 'depends_on', 'remove', '@-e');
INSERT INTO task_report (task_id, definitions, premises, analysis, counterexample, formal_conclusion, answer)
  VALUES ('@-t', 'd', 'p', 'a', 'c', 'f', 'YES');
INSERT INTO drift_baseline (project_id, relative_path, size, mtime_ms) VALUES ('@', 'a.txt', 1, 2);
INSERT INTO drift_report (id, project_id, generated_at, trigger_kind, entries, diagnostics, coverage)
  VALUES ('@-dr', '@', '2024-01-01T00:00:00.000Z', 'full_scan', '[]', '[]', '{}');
INSERT INTO enforcement_proposal (id, project_id, target_kind, target_ref, payload, source)
  VALUES ('@-ep', '@', 'constraint', 'r', '{}', 'manual');
INSERT INTO specs_fts (entity_type, entity_id, name, content)
  VALUES ('project', '@', 'n', 'c'), ('phase', '@-ph', 'n', 'c'), ('task', '@-t', 'n', 'c'),
         ('context_node', '@-n1', 'n', 'c');
)sql";
  std::string out;
  // Replaces each '@' in the template: with p = "a", '@-ph' becomes 'a-ph'. Only the template is
  // scanned, so an '@' inside p is copied as it is. The text lands inside quoted SQL literals, so
  // p must not contain a single quote.
  for (char c : sql) {
    if (c == '@') {
      out += p;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorvane::db::schema_testing
