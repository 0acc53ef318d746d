/*
 * Checks the database that schema::initialize_db builds: its object names, defaults, column order,
 * delete behaviour and unique rules, and what a repeated or failing run leaves behind. The fixture
 * opens a file database in a temporary directory and initializes it before each of its tests. Most
 * tests then fill it with project_graph_sql or plain inserts and read the result back through the
 * helpers of schema_test_util.h. The name sets are compared whole, so an unexpected object fails a
 * test just as a missing one does.
 */
#include "db/schema.h"

#include <gtest/gtest.h>

#include <set>

#include "db/schema_test_util.h"
#include "support/temp_dir.h"

namespace quorvane::db {
namespace {

using namespace schema_testing;

// Must match the schema exactly: a table added to or dropped from the schema needs the same change
// here. The full-text table specs_fts is listed, but not the tables SQLite keeps behind it, which
// names_of leaves out.
const std::set<std::string> kTables = {
    "project",        "phase",           "task",          "decision_log",         "context_node",
    "context_edge",   "file_mapping",    "hook",          "taxonomy_entry",       "change_event",
    "repo_connection", "fs_snapshot",    "ingestion_item", "ingestion_gap",       "topology_node",
    "topology_edge",  "topology_extraction_run", "topology_derive_request", "edge_change_event", "edge_derive_run", "edge_derive_progress", "task_report",
    "drift_baseline", "drift_report",    "enforcement_proposal", "specs_fts",
    "file_mapping_version", "context_graph_version",
    // large projects: the graph change journal and the back-fill stamps
    "context_graph_change", "project_backfill_stamp",
    // milestone snapshots asked for and not yet stored
    "milestone_snapshot_request",
};

// Holds just the indexes the schema names itself. Those SQLite makes for PRIMARY KEY and UNIQUE
// constraints are called sqlite_autoindex_..., and names_of skips them.
const std::set<std::string> kIndexes = {
    "idx_phase_project",
    "idx_phase_order",
    "idx_task_phase",
    "idx_decision_project",
    "idx_decision_task",
    "idx_hook_project",
    "idx_context_node_project",
    "idx_context_node_scope",
    "idx_context_node_name",
    // the search's name tier: names found by their lower-cased text
    "idx_context_node_lower_name",
    "idx_phase_lower_name",
    "idx_task_lower_name",
    "idx_context_edge_source",
    "idx_context_edge_target",
    "idx_file_mapping_project",
    "idx_file_mapping_normalized",
    "idx_taxonomy_unique",
    "idx_taxonomy_synonym",
    "idx_taxonomy_canonical",
    "idx_taxonomy_project",
    "idx_change_event_project",
    "idx_change_event_session",
    "idx_change_event_classification",
    "idx_change_event_user_action",
    "idx_change_event_batch",
    "idx_change_event_file",
    "idx_change_event_timestamp",
    "idx_repo_connection_project",
    "idx_fs_snapshot_project",
    "idx_ingestion_item_project",
    "idx_ingestion_item_scan",
    "idx_ingestion_item_status",
    "idx_ingestion_gap_scan",
    "idx_topology_edge_source",
    "idx_topology_edge_target",
    "idx_topology_extraction_run_project",
    "idx_edge_change_event_pending",
    "idx_edge_derive_run_project",
    "task_report_task_id_idx",
    "drift_report_project_idx",
    "enforcement_proposal_project_idx",
    "idx_project_mcp_token",
    // large projects: paging orders, cascade lookups, the graph change journal
    "idx_context_node_page",
    "idx_file_mapping_page",
    "idx_task_page",
    "idx_hook_page",
    "idx_decision_log_page",
    "idx_project_page",
    "idx_phase_page",
    "idx_file_mapping_node",
    "idx_change_event_matched_node",
    "idx_change_event_matched_mapping",
    "idx_edge_change_event_source",
    "idx_edge_change_event_target",
    "idx_edge_change_event_prior",
    "idx_context_graph_change_project",
};

// A renamed trigger fails the comparison twice over, as one name missing and one too many. Only
// names are compared; what some of the triggers do shows in the delete tests below.
const std::set<std::string> kTriggers = {
    "trg_project_fts_delete",
    "trg_phase_fts_delete",
    "trg_task_fts_delete",
    "trg_context_node_fts_delete",
    "trg_file_mapping_version_insert",
    "trg_file_mapping_version_update",
    "trg_file_mapping_version_delete",
    "trg_context_graph_version_node_insert",
    "trg_context_graph_version_node_update",
    "trg_context_graph_version_node_delete",
    "trg_context_graph_version_edge_insert",
    "trg_context_graph_version_edge_update",
    "trg_context_graph_version_edge_delete",
    "trg_context_graph_version_mapping_insert",
    "trg_context_graph_version_mapping_update",
    "trg_context_graph_version_mapping_delete",
    // large projects: the graph change journal and the back-fill stamps
    "trg_context_graph_change_prune",
    "trg_context_graph_change_node_insert",
    "trg_context_graph_change_node_update",
    "trg_context_graph_change_node_delete",
    "trg_context_graph_change_mapping_insert",
    "trg_context_graph_change_mapping_update",
    "trg_context_graph_change_mapping_delete",
    "trg_context_graph_change_edge_insert",
    "trg_context_graph_change_edge_update",
    "trg_context_graph_change_edge_delete",
    "trg_backfill_stamp_project_insert",
    "trg_backfill_stamp_project_update",
    "trg_backfill_stamp_phase_insert",
    "trg_backfill_stamp_phase_update",
    "trg_backfill_stamp_phase_delete",
    "trg_backfill_stamp_task_insert",
    "trg_backfill_stamp_task_update",
    "trg_backfill_stamp_task_delete",
    "trg_backfill_stamp_node_insert",
    "trg_backfill_stamp_node_update",
    "trg_backfill_stamp_node_delete",
    "trg_backfill_stamp_mapping_insert",
    "trg_backfill_stamp_mapping_update",
    "trg_backfill_stamp_mapping_delete",
};

// Every table that hangs off a project, directly or through another row of it.
const std::vector<std::string> kProjectDependents = {
    "phase",          "task",          "decision_log",      "context_node",
    "context_edge",   "file_mapping",  "hook",              "taxonomy_entry",
    "change_event",   "repo_connection", "fs_snapshot",     "ingestion_item",
    "ingestion_gap",  "topology_node", "topology_edge",     "topology_extraction_run",
    "edge_change_event", "edge_derive_run", "edge_derive_progress", "task_report",  "drift_baseline",
    "drift_report",   "enforcement_proposal", "specs_fts", "file_mapping_version",
    "context_graph_version", "project_backfill_stamp",
};

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file rather than ":memory:", because an in-memory database cannot use write-ahead logging
    // and the journal_mode check would not get "wal".
    auto opened = Connection::open_read_write((dir_ / "quorvane.db").string());
    ASSERT_TRUE(opened) << opened.error();
    conn_ = std::move(*opened);
    auto status = schema::initialize_db(conn_);
    ASSERT_TRUE(status) << status.error();
  }

  // Collects the names of one object type ("table", "index" or "trigger") as a set, so the order
  // in which the schema rows come back does not matter.
  std::set<std::string> names_of(std::string_view type) {
    std::set<std::string> names;
    for (const auto& row : master_rows(conn_)) {
      // SQLite reserves the prefix "sqlite_" for its own objects, and "specs_fts_" covers the
      // full-text table's backing tables. The trailing underscore matters: "specs_fts" itself does
      // not start with it and stays in the set.
      bool internal = row.name.starts_with("sqlite_") || row.name.starts_with("specs_fts_");
      if (row.type == type && !internal) names.insert(row.name);
    }
    return names;
  }

  // Declared before the connection, since members are destroyed in reverse order: the connection
  // goes first, while the directory object still exists.
  testing::TempDir dir_;
  Connection conn_;
};

TEST_F(SchemaTest, FreshDatabaseHasTheWholeSchemaAtVersion14) {
  // SQLite stores user_version but gives it no meaning of its own; it is 0 in a new file, so 14
  // must have been written by initialize_db. A schema version bump has to change this number.
  EXPECT_EQ(int_value(conn_, "PRAGMA user_version"), 14);
  EXPECT_EQ(text_value(conn_, "PRAGMA journal_mode"), "wal");
  // This setting belongs to the connection, not the file, and is off by default in a standard
  // SQLite build. Without it, declared foreign keys would neither be enforced nor cascade.
  EXPECT_EQ(int_value(conn_, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(names_of("table"), kTables);
  EXPECT_EQ(names_of("index"), kIndexes);
  EXPECT_EQ(names_of("trigger"), kTriggers);

  // The name sets cannot show a tokenizer or an index condition, so these look into the stored
  // SQL. SQLite keeps the text after the object's name as it was written, so even the spacing has
  // to match.
  EXPECT_NE(object_sql(conn_, "specs_fts").find("tokenize = 'porter unicode61'"), std::string::npos);
  EXPECT_NE(object_sql(conn_, "idx_project_mcp_token").find("WHERE mcp_token != ''"), std::string::npos);
  // No rebuild ran: a renamed table would carry its name in quotes.
  for (const auto& row : master_rows(conn_)) {
    // The SQL is null for indexes SQLite creates itself, hence the empty fallback.
    EXPECT_EQ(row.sql.value_or("").find("CREATE TABLE \""), std::string::npos) << row;
  }
}

TEST_F(SchemaTest, RowsWithoutIdOrTimeGetTheDatabasesDefaults) {
  // No id or time is given. The second statement selects from project, so it makes one phase for
  // each of the two projects, and both tables end up with two rows.
  ASSERT_TRUE(conn_.exec(
      "INSERT INTO project (name, goal_statement) VALUES ('a', 'g'), ('b', 'g');"
      "INSERT INTO phase (project_id, name, phase_order) SELECT id, 'ph', 1 FROM project;"));
  for (const char* table : {"project", "phase"}) {
    auto stmt = conn_.prepare(std::string("SELECT id, created_at, updated_at FROM ") + table);
    ASSERT_TRUE(stmt);
    std::set<std::string> ids;
    while (*stmt->step()) {
      std::string id = *stmt->text(0);
      // Sixteen bytes written as lower-case hex give 32 characters.
      EXPECT_EQ(id.size(), 32u) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      ids.insert(id);
      for (int column : {1, 2}) {
        std::string time = *stmt->text(column);
        // UTC with milliseconds, e.g. 2024-05-01T10:00:00.123Z
        EXPECT_EQ(time.size(), 24u) << time;
        // Counting from 0, the date fills positions 0 to 9, so 'T' is at 10; the eight characters
        // of the time fill 11 to 18, so the point is at 19. Three digits and 'Z' bring the length
        // to 24.
        EXPECT_EQ(time[10], 'T') << time;
        EXPECT_EQ(time[19], '.') << time;
        EXPECT_TRUE(time.ends_with("Z")) << time;
      }
    }
    // A repeated id would collapse in the set and leave 1. The count also proves that the loop saw
    // both rows, since with no rows the checks inside it would pass unnoticed.
    EXPECT_EQ(ids.size(), 2u) << table;
  }
}

TEST_F(SchemaTest, FreshTablesHaveTheirColumnsInOrder) {
  struct Case {
    std::string table;
    std::vector<std::string> columns;
  };
  // Comparing vectors makes the order part of the check. SELECT * and an INSERT without a column
  // list follow this order, and ALTER TABLE ADD COLUMN appends at the end, so a new column placed
  // mid-table in the CREATE text would differ from one added later.
  const std::vector<Case> cases = {
      {"project",
       {"id", "name", "description", "goal_statement", "tech_stack", "constraints", "non_goals", "agent_adapter_id",
        "active_task_id", "report_hook_enabled", "created_at", "updated_at", "mcp_token", "drift_threshold"}},
      {"phase",
       {"id", "project_id", "name", "phase_order", "status", "description", "acceptance_criteria", "boundary",
        "deliverables", "dependencies", "created_at", "updated_at", "path_globs"}},
      {"decision_log",
       {"id", "project_id", "task_id", "decision", "rationale", "alternatives_considered", "made_by", "agent_name",
        "created_at", "forbids"}},
      {"hook",
       {"id", "project_id", "name", "trigger_event", "tool_filter", "action", "drift_threshold", "fail_mode",
        "priority", "active", "created_at", "system_origin", "install_targets"}},
      {"ingestion_item",
       {"id", "project_id", "scan_id", "pass", "category", "source_path", "title", "content", "confidence",
        "status", "change_type", "scope_level", "scope_name", "created_at", "updated_at"}},
      {"ingestion_gap",
       {"id", "project_id", "scan_id", "category", "description", "suggested_sources", "selected", "processed_at",
        "created_at", "updated_at"}},
      {"repo_connection",
       {"id", "project_id", "path", "last_scanned_at", "scan_status", "last_observed_head", "last_observed_at",
        "created_at", "updated_at", "folder_device", "folder_inode"}},
      {"enforcement_proposal",
       {"id", "project_id", "target_kind", "target_ref", "payload", "enforceable", "reason", "status", "source",
        "created_at", "item_text"}},
      {"specs_fts", {"entity_type", "entity_id", "name", "content", "project_key"}},
  };
  for (const auto& c : cases) {
    auto columns = table_columns(conn_, c.table);
    ASSERT_TRUE(columns) << columns.error();
    EXPECT_EQ(*columns, c.columns) << c.table;
  }
}

TEST_F(SchemaTest, ReopeningChangesNoSchemaTextAndRebuildsNothing) {
  ASSERT_TRUE(conn_.exec(project_graph_sql("p1")));
  const std::string token(64, 'a');
  ASSERT_TRUE(conn_.execute("UPDATE project SET mcp_token = ?1", token));
  // Rowids with gaps: a rebuild copying rows would renumber them.
  const std::vector<std::string> rebuildable = {"task", "hook", "context_edge", "ingestion_item", "ingestion_gap"};
  for (size_t i = 0; i < rebuildable.size(); ++i) {
    // Sets the same rowid on the whole table, which works only while project_graph_sql puts a
    // single row in each of these: two rows would collide. Task gets 40, hook 41, and so on up to
    // 44 for ingestion_gap; copying a lone row into a new table would normally number it 1.
    ASSERT_TRUE(conn_.exec("UPDATE " + rebuildable[i] + " SET rowid = " + std::to_string(40 + i)));
  }
  // Taken after the rows and rowids are in place, so both runs below are measured against the same
  // state.
  auto before = master_rows(conn_);

  // Compared after each run: a rebuild on every run could land on the same pages every other time.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto status = schema::initialize_db(conn_);
    ASSERT_TRUE(status) << status.error();

    auto after = master_rows(conn_);
    // Has to stop the test on a mismatch, because the loop below pairs both lists by position and
    // would read past the end of a shorter one.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      MasterRow expected = before[i];
      // This index is dropped and built anew on every opening: same text, maybe another page.
      if (expected.name == "idx_file_mapping_normalized") expected.rootpage = after[i].rootpage;
      EXPECT_EQ(after[i], expected);
    }
    for (size_t i = 0; i < rebuildable.size(); ++i) {
      EXPECT_EQ(int_value(conn_, "SELECT rowid FROM " + rebuildable[i]), static_cast<int64_t>(40 + i))
          << rebuildable[i];
    }
    EXPECT_EQ(text_value(conn_, "SELECT mcp_token FROM project"), token);
    // The event still names its edge, so running the setup again did not clear the reference.
    EXPECT_EQ(text_value(conn_, "SELECT prior_edge_id FROM edge_change_event"), "p1-e");
  }
}

TEST_F(SchemaTest, DeletingAProjectRemovesEverythingThatHangsOffIt) {
  // The built-in vocabulary is global: it hangs off no project, so it is left out of the halves.
  ASSERT_TRUE(conn_.exec("DELETE FROM taxonomy_entry"));
  // Two graphs of the same shape under different ids, so that each project owns exactly half of
  // the rows in each table checked.
  ASSERT_TRUE(conn_.exec(project_graph_sql("p1")));
  ASSERT_TRUE(conn_.exec(project_graph_sql("p2")));
  std::vector<int64_t> before;
  for (const auto& table : kProjectDependents) before.push_back(row_count(conn_, table));

  ASSERT_TRUE(conn_.execute("DELETE FROM project WHERE id = ?1", "p1"));

  EXPECT_EQ(row_count(conn_, "project"), 1);
  for (size_t i = 0; i < kProjectDependents.size(); ++i) {
    // The other project's rows stay; exactly the deleted project's half goes.
    EXPECT_GT(before[i], 0) << kProjectDependents[i];
    // With 6 rows before, 3 must remain, as 3 * 2 is 6; deleting nothing would give 12 and
    // deleting everything 0. An empty table would pass this as 0 * 2 == 0, which is why the count
    // before must be above zero.
    EXPECT_EQ(row_count(conn_, kProjectDependents[i]) * 2, before[i]) << kProjectDependents[i];
  }
  // A full-text table cannot carry foreign keys, so no cascade reaches it directly. The graph's
  // ids begin with the project's id, which lets the prefix find leftovers of any entity type.
  EXPECT_EQ(int_value(conn_, "SELECT COUNT(*) FROM specs_fts WHERE entity_id LIKE 'p1%'"), 0);
}

TEST_F(SchemaTest, DeletingATaskClearsReferencesAndDropsItsReports) {
  ASSERT_TRUE(conn_.exec(project_graph_sql("p1")));
  ASSERT_TRUE(conn_.execute("DELETE FROM task WHERE id = ?1", "p1-t"));

  struct Case {
    std::string table;
    std::string column;
    std::string id;
  };
  // Each entry names a row that pointed at the deleted task. Selecting it by its own id separates
  // a cleared pointer, read as "<null>", from a row that was deleted along with the task.
  const std::vector<Case> cleared = {
      {"project", "active_task_id", "p1"},
      {"decision_log", "task_id", "p1-d"},
      {"context_node", "task_id", "p1-n1"},
      {"change_event", "matched_task_id", "p1-ce"},
  };
  for (const auto& c : cleared) {
    // The row stays, its pointer to the task is cleared.
    EXPECT_EQ(text_value(conn_, "SELECT " + c.column + " FROM " + c.table + " WHERE id = '" + c.id + "'"), "<null>")
        << c.table;
  }
  EXPECT_EQ(row_count(conn_, "task_report"), 0);
  EXPECT_EQ(int_value(conn_, "SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'task'"), 0);
  // The rows of the other entities must stay: a delete that emptied the whole search table would
  // still pass the check above.
  EXPECT_EQ(int_value(conn_, "SELECT COUNT(*) FROM specs_fts"), 3);
}

// The tables, indexes and full-text table of the schema batch go in together or not at all.
TEST(SchemaBatchTest, FailedBatchLeavesNoTableBehind) {
  // Opens its own database instead of using SchemaTest, whose SetUp would already have run
  // initialize_db successfully.
  testing::TempDir dir;
  auto conn = Connection::open_read_write((dir / "quorvane.db").string());
  ASSERT_TRUE(conn);
  // A table squatting on an index's name makes the batch fail after its tables were created.
  ASSERT_TRUE(conn->exec("CREATE TABLE idx_phase_project (x);"));

  auto status = schema::initialize_db(*conn);

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Database);
  // The failed run must also end its transaction; otherwise later statements on this connection
  // would silently join it.
  EXPECT_TRUE(conn->autocommit());
  // The one object left is the squatting table itself, which has no key and so no automatic index.
  // The version stays at 0, so the file is not marked as initialized.
  EXPECT_EQ(int_value(*conn, "SELECT COUNT(*) FROM sqlite_master"), 1);
  EXPECT_EQ(int_value(*conn, "PRAGMA user_version"), 0);
}

TEST_F(SchemaTest, UniqueIndexesAllowEmptyTokensAndOneGlobalPair) {
  struct Case {
    std::string sql;
    bool accepted;
  };
  // Run in order against one database, and later cases rely on earlier ones: 'd' is refused
  // because 'c' holds the token 'tok', and the project pairs need project 'a' to exist. SQLite
  // treats NULLs as distinct in a unique index, so a plain index over a NULL project_id would let
  // the second global pair in. The last row repeats no key, so it is the value 'extreme' that is
  // refused.
  const std::vector<Case> cases = {
      {"INSERT INTO project (id, name, goal_statement) VALUES ('a', 'a', 'g')", true},
      {"INSERT INTO project (id, name, goal_statement) VALUES ('b', 'b', 'g')", true},
      {"INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('c', 'c', 'g', 'tok')", true},
      {"INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('d', 'd', 'g', 'tok')", false},
      {"INSERT INTO taxonomy_entry (canonical, synonym) VALUES ('db', 'database')", true},
      {"INSERT INTO taxonomy_entry (canonical, synonym) VALUES ('db', 'database')", false},
      {"INSERT INTO taxonomy_entry (project_id, canonical, synonym) VALUES ('a', 'db', 'database')", true},
      {"INSERT INTO taxonomy_entry (project_id, canonical, synonym) VALUES ('a', 'db', 'database')", false},
      {"INSERT INTO project (id, name, goal_statement, drift_threshold) VALUES ('e', 'e', 'g', 'extreme')", false},
  };
  for (const auto& c : cases) {
    // A refused insert adds no row, so it does not disturb the cases after it.
    EXPECT_EQ(conn_.exec(c.sql).has_value(), c.accepted) << c.sql;
  }
}

}  // namespace
}  // namespace quorvane::db
