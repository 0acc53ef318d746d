/*
 * Puts databases into shapes that earlier releases left and checks what the migrations make of
 * them. The tests write old tables and rows, run schema::initialize_db, then compare the SQL
 * stored in sqlite_master to see whether a table was rebuilt, and read the rows to see that
 * nothing was lost. Tests with a list of cases open a new file for each case, since a migrated
 * file is no longer a starting point. Where a step must happen once, initialization is run again.
 * The last test goes through db::open, which adds the backup and the version number.
 */
#include "db/migrations.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "db/backup.h"
#include "db/corrupt_helpers.h"
#include "db/open.h"
#include "db/schema.h"
#include "db/search.h"
#include "db/legacy_database.h"
#include "db/schema_test_util.h"
#include "support/temp_dir.h"

namespace quorvane::db {
namespace {

using namespace schema_testing;

// Tables pointing to tasks, in the shape older databases had them.
constexpr std::string_view kLegacyTaskNeighbours = R"sql(
CREATE TABLE project (id TEXT PRIMARY KEY, name TEXT NOT NULL,
    active_task_id TEXT REFERENCES task(id) ON DELETE SET NULL);
CREATE TABLE phase (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    name TEXT NOT NULL, phase_order INTEGER NOT NULL);
CREATE TABLE decision_log (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    task_id TEXT REFERENCES task(id) ON DELETE SET NULL, decision TEXT NOT NULL);
CREATE TABLE context_node (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    scope_level TEXT NOT NULL, scope_name TEXT NOT NULL DEFAULT '',
    task_id TEXT REFERENCES task(id) ON DELETE SET NULL);
CREATE TABLE change_event (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    session_id TEXT, timestamp TEXT, classification TEXT, user_action TEXT, sync_batch_id TEXT,
    file_path TEXT, matched_task_id TEXT REFERENCES task(id) ON DELETE SET NULL);
CREATE TABLE task_report (id TEXT PRIMARY KEY, task_id TEXT NOT NULL REFERENCES task(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL);
)sql";

// Rows for the old task tables. 'S1' to 'S4' are placeholders that a test swaps for real statuses
// before running the text; as they stand, the CHECK on status would refuse them. Each task is
// named by a different table: t1 by project, t2 by decision_log, t3 by context_node and t4 by
// change_event. The project names t1 before that task exists, which works while foreign keys are
// off.
constexpr std::string_view kLegacyTaskRows = R"sql(
INSERT INTO project (id, name, active_task_id) VALUES ('p', 'p', 't1');
INSERT INTO phase (id, project_id, name, phase_order) VALUES ('ph', 'p', 'ph', 1);
INSERT INTO task (id, phase_id, name, status, created_at, updated_at) VALUES
    ('t1', 'ph', 'a', 'S1', '2023-01-01T00:00:01.000Z', '2023-02-01T00:00:01.000Z'),
    ('t2', 'ph', 'b', 'S2', '2023-01-01T00:00:02.000Z', '2023-02-01T00:00:02.000Z'),
    ('t3', 'ph', 'c', 'S3', '2023-01-01T00:00:03.000Z', '2023-02-01T00:00:03.000Z'),
    ('t4', 'ph', 'd', 'S4', '2023-01-01T00:00:04.000Z', '2023-02-01T00:00:04.000Z');
INSERT INTO decision_log (id, project_id, task_id, decision) VALUES ('d', 'p', 't2', 'x');
INSERT INTO context_node (id, project_id, scope_level, task_id) VALUES ('n', 'p', 'project', 't3');
INSERT INTO change_event (id, project_id, file_path, matched_task_id) VALUES ('ce', 'p', 'a', 't4');
INSERT INTO task_report (id, task_id, created_at) VALUES ('r1', 't1', 'x'), ('r2', 't2', 'x');
)sql";

// The list of allowed statuses is what sets the old versions of this table apart, so it is the one
// part passed in. It goes into the CHECK as it is and must already be quoted and separated by
// commas, as in "'pending', 'complete'".
std::string legacy_task_table(std::string_view status_list) {
  return "CREATE TABLE task (id TEXT PRIMARY KEY, phase_id TEXT NOT NULL REFERENCES phase(id) ON DELETE CASCADE, "
         "name TEXT NOT NULL, status TEXT NOT NULL CHECK (status IN (" +
         std::string(status_list) +
         ")), spec TEXT NOT NULL DEFAULT '', constraints TEXT NOT NULL DEFAULT '[]', "
         "acceptance_criteria TEXT NOT NULL DEFAULT '', context_dependencies TEXT NOT NULL DEFAULT '[]', "
         "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);";
}

// Replaces every occurrence, going on after the inserted text so that a replacement which contains
// the search text is not replaced again. The search text must not be empty: it would be found at
// each new position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Gives each test one empty database file. SetUp opens it without running initialize_db, so the
// test can first create the old tables that the migration is to find.
class MigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open_read_write((dir_ / "quorvane.db").string());
    ASSERT_TRUE(opened) << opened.error();
    conn_ = std::move(*opened);
  }

  // Builds the old shape (foreign keys are off on a new connection, as they were when old
  // versions wrote these rows).
  void legacy(std::string_view sql) {
    auto status = conn_.exec(sql);
    ASSERT_TRUE(status) << status.error();
  }

  // Used for the first migration and again to check that a second run changes nothing more. A
  // failed ASSERT in here ends just this helper; the calling test is marked as failed but still
  // runs its later lines.
  void initialize() {
    auto status = schema::initialize_db(conn_);
    ASSERT_TRUE(status) << status.error();
  }

  // Declared before the connection on purpose: members are destroyed in reverse order, so the
  // connection closes its file before the directory is removed.
  testing::TempDir dir_;
  Connection conn_;
};

// Runs the migration on three ages of the task table and checks statuses, timestamps, references,
// indexes and triggers. In the oldest one complete becomes done, blocked becomes pending and
// skipped becomes backlog, while in_progress stays.
TEST_F(MigrationsTest, TaskStatusRebuildMapsStatusesAndKeepsEverythingElse) {
  struct Case {
    std::string name;
    std::string status_list;
    std::vector<std::string> statuses_before;
    std::vector<std::string> statuses_after;
    // Whether the stored CREATE statement of task is expected to differ after the migration.
    bool rebuilt;
  };
  // The second case has valid statuses throughout but lacks 'review' in its CHECK, so the table is
  // rebuilt while the values stay the same. The third already has the full list and has to be left
  // alone.
  const std::vector<Case> cases = {
      {"complete_blocked_skipped",
       "'pending', 'in_progress', 'complete', 'blocked', 'skipped'",
       {"complete", "blocked", "skipped", "in_progress"},
       {"done", "pending", "backlog", "in_progress"},
       true},
      {"without_review",
       "'backlog', 'pending', 'in_progress', 'done'",
       {"backlog", "pending", "in_progress", "done"},
       {"backlog", "pending", "in_progress", "done"},
       true},
      {"current",
       "'backlog', 'pending', 'in_progress', 'review', 'done'",
       {"review", "pending", "backlog", "done"},
       {"review", "pending", "backlog", "done"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto opened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    Connection& conn = *opened;
    std::string rows(kLegacyTaskRows);
    // Puts the case's statuses into the row script. In the first case 'S1' becomes 'complete' for
    // t1 and 'S2' becomes 'blocked' for t2. The quotes are part of the search text, so only whole
    // literals match.
    for (size_t i = 0; i < 4; ++i) rows = replace_all(rows, "'S" + std::to_string(i + 1) + "'", "'" + c.statuses_before[i] + "'");
    // The neighbour tables come first although they refer to task. SQLite accepts a reference to a
    // table that does not exist yet and looks for it when rows are checked.
    ASSERT_TRUE(conn.exec(std::string(kLegacyTaskNeighbours) + legacy_task_table(c.status_list) + rows));
    std::string task_sql_before = object_sql(conn, "task");

    auto status = schema::initialize_db(conn);
    ASSERT_TRUE(status) << status.error();

    // One line covers both directions: the definition must change when a rebuild is due, and must
    // stay the same, letter for letter, when the table is current.
    EXPECT_EQ(object_sql(conn, "task") != task_sql_before, c.rebuilt);
    for (size_t i = 0; i < 4; ++i) {
      std::string id = "t" + std::to_string(i + 1);
      EXPECT_EQ(text_value(conn, "SELECT status FROM task WHERE id = '" + id + "'"), c.statuses_after[i]) << id;
      // Created dates lie in January and updated dates in February, with the task's number as the
      // second. Swapped columns, mixed-up rows or an updated_at renewed by the copy would all show
      // here.
      EXPECT_EQ(text_value(conn, "SELECT created_at || ' ' || updated_at FROM task WHERE id = '" + id + "'"),
                "2023-01-01T00:00:0" + std::to_string(i + 1) + ".000Z 2023-02-01T00:00:0" + std::to_string(i + 1) +
                    ".000Z");
    }
    // Rows pointing to tasks still point to them; reports were not cascaded away.
    EXPECT_EQ(text_value(conn, "SELECT active_task_id FROM project"), "t1");
    // These columns are declared ON DELETE SET NULL. With foreign keys on, dropping the old task
    // table first deletes its rows, and the references would turn to null without any error.
    EXPECT_EQ(text_value(conn, "SELECT task_id FROM decision_log"), "t2");
    EXPECT_EQ(text_value(conn, "SELECT task_id FROM context_node"), "t3");
    EXPECT_EQ(text_value(conn, "SELECT matched_task_id FROM change_event"), "t4");
    // Reports are declared ON DELETE CASCADE, so the same implicit delete would remove them
    // altogether. Both must still be there.
    EXPECT_EQ(row_count(conn, "task_report"), 2);
    // Enforcement is a setting of the connection and starts out off here. After initialization it
    // has to be on, whether or not a rebuild took place.
    EXPECT_EQ(int_value(conn, "PRAGMA foreign_keys"), 1);
    // Dropping a table also drops its indexes and triggers. They have to be made again after the
    // rebuild, or lookups by phase would lose their index and full-text rows would outlive their
    // tasks.
    EXPECT_TRUE(object_exists(conn, "index", "idx_task_phase"));
    EXPECT_TRUE(object_exists(conn, "trigger", "trg_task_fts_delete"));
    // The new CHECK must refuse the old word. This holds in the third case too, where the list did
    // not contain it before.
    EXPECT_FALSE(conn.exec("UPDATE task SET status = 'complete' WHERE id = 't1'"));
  }
}

// Gives each migration a reference to a missing row and requires it to stop with its own message
// and leave the database as it found it.
TEST_F(MigrationsTest, RebuildsLeavingDanglingReferencesAreRolledBack) {
  struct Case {
    std::string name;
    std::string legacy_sql;
    std::string table;
    std::string message;
  };
  // In both cases the row names 'gone', which exists in neither task nor context_edge. It can be
  // inserted because foreign keys are still off, and it points at the very table that is to be
  // rebuilt, so the check after the rebuild finds it.
  const std::vector<Case> cases = {
      {"task", std::string(kLegacyTaskNeighbours) +
                   legacy_task_table("'pending', 'complete'") +
                   "INSERT INTO project (id, name) VALUES ('p', 'p');"
                   "INSERT INTO decision_log (id, project_id, task_id, decision) VALUES ('d', 'p', 'gone', 'x');",
       "task", "task status migration left dangling foreign keys"},
      {"context_edge",
       "CREATE TABLE context_edge (id TEXT PRIMARY KEY, source_node_id TEXT NOT NULL, target_node_id TEXT NOT NULL, "
       "relationship TEXT NOT NULL CHECK (relationship IN ('depends_on')), created_at TEXT NOT NULL);"
       "CREATE TABLE edge_change_event (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, source_node_id TEXT, "
       "target_node_id TEXT, user_action TEXT, prior_edge_id TEXT REFERENCES context_edge(id) ON DELETE SET NULL);"
       "INSERT INTO edge_change_event (id, project_id, prior_edge_id) VALUES ('ece', 'p', 'gone');",
       "context_edge", "context edge migration left dangling foreign keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto opened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->exec(c.legacy_sql));
    std::string sql_before = object_sql(*opened, c.table);

    auto status = schema::initialize_db(*opened);

    ASSERT_FALSE(status);
    // The exact message tells which of the migrations gave up. A failure of another step, or a
    // plain SQLite error, would not pass for the expected one.
    EXPECT_EQ(status.error(), QuorvaneError::other(c.message));
    // The old definition must be back, which shows that replacing the table was undone and not
    // just reported as failed.
    EXPECT_EQ(object_sql(*opened, c.table), sql_before);
    // The rebuild fills a table with the suffix _new before it takes the real name. One left
    // behind would mean that part of the work escaped the rollback.
    EXPECT_FALSE(object_exists(*opened, "table", c.table + "_new"));
    // Autocommit is on just when no transaction is open. If the failed migration had left one
    // open, later writes on this connection would join it and could be lost.
    EXPECT_TRUE(opened->autocommit());
    // Foreign keys must be enforced on the failure path as well, not just after a migration that
    // went through.
    EXPECT_EQ(int_value(*opened, "PRAGMA foreign_keys"), 1);
  }
}

// An orphan that the rebuild neither made nor touches (a decision naming a task long gone) is
// not the edge migration's business: the start goes on and the row stays as it was.
TEST_F(MigrationsTest, ContextEdgeRebuildLeavesOrphansOfUnrelatedTablesAlone) {
  // The task table already has the current status list, so its migration has nothing to rebuild
  // and does not complain about the decision naming 'gone', as it does in the test above. That
  // leaves the edge table as the one whose rebuild meets the orphan.
  legacy(std::string(kLegacyTaskNeighbours) + legacy_task_table("'backlog', 'pending', 'in_progress', 'review', 'done'") +
         "CREATE TABLE context_edge (id TEXT PRIMARY KEY, source_node_id TEXT NOT NULL, target_node_id TEXT NOT NULL, "
         "relationship TEXT NOT NULL CHECK (relationship IN ('depends_on')), created_at TEXT NOT NULL);"
         "INSERT INTO project (id, name) VALUES ('p', 'p');"
         "INSERT INTO decision_log (id, project_id, task_id, decision) VALUES ('d', 'p', 'gone', 'x');");

  initialize();

  // Shows that the edge table really was rebuilt. Without this, the orphan could have survived
  // simply because no migration ran.
  EXPECT_NE(object_sql(conn_, "context_edge").find("'related_to'"), std::string::npos);
  EXPECT_EQ(text_value(conn_, "SELECT task_id FROM decision_log WHERE id = 'd'"), "gone");
}

// Moves edges from two older table shapes into the current one and checks that their ids, dates
// and extra fields arrive, and that an event still names its edge.
TEST_F(MigrationsTest, ContextEdgeV2KeepsEdgesAndTheEventsPointingToThem) {
  struct Case {
    std::string name;
    std::string edge_table;
    std::string edge_rows;
    std::string expected;  // origin|confidence|last_verified_at|signals_json of edge e1
  };
  // The first shape has no origin, confidence, last_verified_at or signals_json, so its edges must
  // get manual, null, null and {}. The second has these columns and lacks just related_to; its
  // values auto, 0.5, v and {"a":1} must be carried over and not reset to the defaults.
  const std::vector<Case> cases = {
      {"without_origin",
       "CREATE TABLE context_edge (id TEXT PRIMARY KEY, "
       "source_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE, "
       "target_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE, "
       "relationship TEXT NOT NULL CHECK (relationship IN ('depends_on', 'conflicts_with', 'supersedes')), "
       "created_at TEXT NOT NULL, UNIQUE(source_node_id, target_node_id, relationship));",
       "INSERT INTO context_edge VALUES ('e1', 'n1', 'n2', 'depends_on', '2023-01-01T00:00:00.000Z'),"
       " ('e2', 'n2', 'n1', 'supersedes', '2023-01-02T00:00:00.000Z');",
       "manual|<null>|<null>|{}"},
      {"origin_without_related_to",
       "CREATE TABLE context_edge (id TEXT PRIMARY KEY, "
       "source_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE, "
       "target_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE, "
       "relationship TEXT NOT NULL CHECK (relationship IN ('depends_on', 'conflicts_with', 'supersedes')), "
       "origin TEXT NOT NULL DEFAULT 'manual', confidence REAL, last_verified_at TEXT, "
       "signals_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL);",
       "INSERT INTO context_edge VALUES ('e1', 'n1', 'n2', 'depends_on', 'auto', 0.5, 'v', '{\"a\":1}',"
       " '2023-01-01T00:00:00.000Z'),"
       " ('e2', 'n2', 'n1', 'supersedes', 'manual', NULL, NULL, '{}', '2023-01-02T00:00:00.000Z');",
       "auto|0.5|v|{\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto opened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    Connection& conn = *opened;
    // The edge table and its rows are spliced in where each case differs. Foreign keys are off on
    // the new connection, but the rows are in a valid order anyway, so the check after the rebuild
    // has nothing to object to.
    ASSERT_TRUE(conn.exec(
        "CREATE TABLE project (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
        "CREATE TABLE context_node (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id), "
        "scope_level TEXT, scope_name TEXT, task_id TEXT);" +
        c.edge_table +
        "CREATE TABLE edge_change_event (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id), "
        "source_node_id TEXT, target_node_id TEXT, user_action TEXT NOT NULL DEFAULT 'pending', "
        "prior_edge_id TEXT REFERENCES context_edge(id) ON DELETE SET NULL);"
        "INSERT INTO project VALUES ('p', 'p');"
        "INSERT INTO context_node (id, project_id) VALUES ('n1', 'p'), ('n2', 'p');" +
        c.edge_rows +
        "INSERT INTO edge_change_event (id, project_id, source_node_id, target_node_id, prior_edge_id)"
        " VALUES ('ece', 'p', 'n1', 'n2', 'e1');"));

    auto status = schema::initialize_db(conn);
    ASSERT_TRUE(status) << status.error();

    EXPECT_NE(object_sql(conn, "context_edge").find("'related_to'"), std::string::npos);
    // In SQL, joining text with a null gives null for the whole string. The ifnull calls keep the
    // line readable and make a missing value visible as "<null>".
    EXPECT_EQ(text_value(conn, "SELECT origin || '|' || ifnull(confidence, '<null>') || '|' || "
                               "ifnull(last_verified_at, '<null>') || '|' || signals_json "
                               "FROM context_edge WHERE id = 'e1'"),
              c.expected);
    // The inner ORDER BY fixes the order in which group_concat sees the rows. The second edge is
    // included so that a migration that kept just e1 would fail.
    EXPECT_EQ(text_value(conn, "SELECT group_concat(id || ' ' || relationship || ' ' || created_at, ', ') "
                               "FROM (SELECT * FROM context_edge ORDER BY id)"),
              "e1 depends_on 2023-01-01T00:00:00.000Z, e2 supersedes 2023-01-02T00:00:00.000Z");
    // prior_edge_id is declared ON DELETE SET NULL, so dropping the old edge table with
    // enforcement on would clear it. That it still reads e1 shows that the swap of tables did not
    // count as deleting the edge.
    EXPECT_EQ(text_value(conn, "SELECT prior_edge_id FROM edge_change_event WHERE id = 'ece'"), "e1");
    EXPECT_EQ(int_value(conn, "PRAGMA foreign_keys"), 1);
    EXPECT_TRUE(object_exists(conn, "index", "idx_context_edge_source"));
    EXPECT_TRUE(object_exists(conn, "index", "idx_context_edge_target"));
    // The insert gives neither id nor created_at, so the new table has to supply both. An edge n1
    // to n2 exists already with depends_on, so a second one is accepted only if the relationship
    // is part of what must be unique.
    EXPECT_TRUE(conn.exec("INSERT INTO context_edge (source_node_id, target_node_id, relationship) "
                          "VALUES ('n1', 'n2', 'related_to')"));
  }
}

// Removes the fixed list of actions from the hook table while keeping the hook itself, and adds
// the newer columns with their defaults.
TEST_F(MigrationsTest, HookActionBecomesFreeText) {
  legacy(
      "CREATE TABLE project (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
      "INSERT INTO project VALUES ('p', 'p');"
      "CREATE TABLE hook (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL, "
      "trigger_event TEXT NOT NULL, tool_filter TEXT, "
      "action TEXT NOT NULL DEFAULT 'warn' CHECK (action IN ('allow', 'warn', 'block')), "
      "drift_threshold TEXT NOT NULL DEFAULT 'medium', fail_mode TEXT NOT NULL DEFAULT 'open', "
      "priority INTEGER NOT NULL DEFAULT 0, active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL);"
      "INSERT INTO hook VALUES ('h', 'p', 'guard', 'pre_tool_use', 'Bash', 'block', 'high', 'closed', 7, 0, "
      "'2023-01-01T00:00:00.000Z');");
  initialize();

  // Looks for the CHECK's own words in the stored definition; their absence shows that the table
  // was rebuilt without the list.
  EXPECT_EQ(object_sql(conn_, "hook").find("action IN"), std::string::npos);
  // The old row avoids the defaults: block for warn, high for medium, closed for open, 7 for 0 and
  // inactive for active. A column that was skipped or shifted in the copy would therefore show.
  // The last two values, 0 and [], belong to columns that the old table did not have.
  EXPECT_EQ(text_value(conn_, "SELECT id || '|' || project_id || '|' || name || '|' || trigger_event || '|' || "
                              "tool_filter || '|' || action || '|' || drift_threshold || '|' || fail_mode || '|' || "
                              "priority || '|' || active || '|' || created_at || '|' || system_origin || '|' || "
                              "install_targets FROM hook"),
            "h|p|guard|pre_tool_use|Bash|block|high|closed|7|0|2023-01-01T00:00:00.000Z|0|[]");
  EXPECT_TRUE(object_exists(conn_, "index", "idx_hook_project"));
  // The old CHECK allowed just allow, warn and block and would have refused this value.
  EXPECT_TRUE(conn_.exec("UPDATE hook SET action = 'inject'"));
}

// A rebuild that breaks off must undo everything. The copy is made to fail inside SQLite, after
// the migration has started its work, and the old table with its row must then be intact.
TEST_F(MigrationsTest, FailedRebuildLeavesTheOldTable) {
  // An old hook table with a column too many: the positional copy fails half way through.
  legacy(
      "CREATE TABLE hook (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL, "
      "trigger_event TEXT NOT NULL, tool_filter TEXT, "
      "action TEXT NOT NULL DEFAULT 'warn' CHECK (action IN ('allow', 'warn', 'block')), "
      "drift_threshold TEXT, fail_mode TEXT, priority INTEGER, active INTEGER, created_at TEXT, extra TEXT);"
      "INSERT INTO hook (id, project_id, name, trigger_event) VALUES ('h', 'p', 'guard', 'stop');");
  std::string before = object_sql(conn_, "hook");

  auto status = schema::initialize_db(conn_);

  ASSERT_FALSE(status);
  // The Database kind shows that SQLite itself refused a statement. The migration's own checks,
  // such as the one for dangling references, report a different kind of error.
  EXPECT_EQ(status.error().kind(), ErrorKind::Database);
  // No transaction may be left open after the failure. Otherwise the checks below would read the
  // state inside it, and not what the file holds.
  EXPECT_TRUE(conn_.autocommit());
  EXPECT_EQ(object_sql(conn_, "hook"), before);
  EXPECT_FALSE(object_exists(conn_, "table", "hook_new"));
  // Together with the unchanged definition this shows that the data came back too, and not just an
  // empty table of the old shape.
  EXPECT_EQ(row_count(conn_, "hook"), 1);
}

// The first initialization builds the current schema, so the second meets the rows in a database
// that needs no rebuild. The removal must work there as well.
TEST_F(MigrationsTest, DeadSystemHooksAreRemoved) {
  initialize();
  ASSERT_TRUE(conn_.exec(
      "INSERT INTO project (id, name, goal_statement) VALUES ('p', 'p', 'g');"
      "INSERT INTO hook (id, project_id, name, trigger_event, system_origin) VALUES"
      " ('dead', 'p', 'quorvane-context-injection', 'session_start', 1),"
      " ('user', 'p', 'quorvane-context-injection', 'session_start', 0),"
      " ('other', 'p', 'quorvane-report', 'stop', 1);"));
  initialize();
  // A hook goes only if both its name and its system_origin match. The user's hook of the same
  // name stays because its system_origin is 0, and the system's report hook stays because its name
  // differs. Sorted by id, that leaves other and user.
  EXPECT_EQ(text_value(conn_, "SELECT group_concat(id, ',') FROM (SELECT id FROM hook ORDER BY id)"), "other,user");
}

// Takes both ingestion tables through three earlier lists of categories and checks that the rows
// arrive whole and that the newer categories are then accepted.
TEST_F(MigrationsTest, IngestionCategoriesWidenAndRowsSurvive) {
  struct Case {
    std::string name;
    std::string item_categories;
    std::string gap_categories;
    // Whether the old gap table already had the processed_at column. If so, its value must be
    // kept; if not, the column is added and holds null.
    bool gap_has_processed_at;
    std::string expected_processed_at;
  };
  // The oldest lists are written out here, while the two later ones come from the schema's own
  // constants. In each case the item list goes with the gap list of the same age.
  const std::vector<Case> cases = {
      {"oldest", "'tech_stack', 'doc', 'architecture', 'spec', 'file_mapping', 'config', 'entry_point', 'orphaned'",
       "'tech_stack', 'doc', 'architecture', 'spec', 'file_mapping', 'config', 'entry_point'", false, "<null>"},
      {"route", std::string(schema::kIngestionItemCategoriesRoute), std::string(schema::kIngestionGapCategoriesRoute),
       false, "<null>"},
      {"ci_with_processed_at", std::string(schema::kIngestionItemCategoriesCi),
       std::string(schema::kIngestionGapCategoriesCi), true, "2023-03-03T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto opened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    Connection& conn = *opened;
    std::string ddl =
        "CREATE TABLE project (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
        "CREATE TABLE ingestion_item (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) "
        "ON DELETE CASCADE, scan_id TEXT NOT NULL, pass INTEGER NOT NULL, category TEXT NOT NULL CHECK (category IN (" +
        c.item_categories +
        ")), source_path TEXT NOT NULL, title TEXT NOT NULL, content TEXT NOT NULL DEFAULT '{}', "
        "confidence REAL NOT NULL DEFAULT 1.0, status TEXT NOT NULL DEFAULT 'pending', "
        "change_type TEXT NOT NULL DEFAULT 'new', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "CREATE TABLE ingestion_gap (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) "
        "ON DELETE CASCADE, scan_id TEXT NOT NULL, category TEXT NOT NULL CHECK (category IN (" +
        c.gap_categories +
        ")), description TEXT NOT NULL, suggested_sources TEXT NOT NULL DEFAULT '[]', "
        "selected INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL" +
        (c.gap_has_processed_at ? ", processed_at TEXT" : "") +
        ");"
        "INSERT INTO project VALUES ('p', 'p');"
        "INSERT INTO ingestion_item VALUES ('i', 'p', 's', 2, 'orphaned', 'src/a', 'A', '{\"k\":1}', 0.5, 'edited', "
        "'updated', '2023-01-01T00:00:00.000Z', '2023-01-02T00:00:00.000Z');"
        "INSERT INTO ingestion_gap (id, project_id, scan_id, category, description, suggested_sources, selected, "
        "created_at, updated_at) VALUES ('g', 'p', 's', 'doc', 'D', '[\"x\"]', 1, '2023-01-01T00:00:00.000Z', "
        "'2023-01-02T00:00:00.000Z');";
    // Set by a separate statement because the column exists in just one of the cases, so the
    // shared INSERT cannot name it. The table has a single row, hence no WHERE.
    if (c.gap_has_processed_at) ddl += "UPDATE ingestion_gap SET processed_at = '" + c.expected_processed_at + "';";
    ASSERT_TRUE(conn.exec(ddl));

    auto status = schema::initialize_db(conn);
    ASSERT_TRUE(status) << status.error();

    // Two values are new to the row: scope_level is filled with project and scope_name with an
    // empty string, which gives "project||" in the expected text. Everything else has to come from
    // the old row, including values that differ from the defaults, such as edited and 0.5.
    EXPECT_EQ(text_value(conn, "SELECT id || '|' || scan_id || '|' || pass || '|' || category || '|' || "
                               "source_path || '|' || title || '|' || content || '|' || confidence || '|' || status "
                               "|| '|' || change_type || '|' || scope_level || '|' || scope_name || '|' || "
                               "created_at || '|' || updated_at FROM ingestion_item"),
              "i|s|2|orphaned|src/a|A|{\"k\":1}|0.5|edited|updated|project||2023-01-01T00:00:00.000Z|"
              "2023-01-02T00:00:00.000Z");
    EXPECT_EQ(text_value(conn, "SELECT id || '|' || category || '|' || description || '|' || suggested_sources || "
                               "'|' || selected || '|' || created_at || '|' || updated_at FROM ingestion_gap"),
              "g|doc|D|[\"x\"]|1|2023-01-01T00:00:00.000Z|2023-01-02T00:00:00.000Z");
    // The helper renders a null as "<null>", so one comparison serves both the column that was
    // just added and the timestamp that was carried over.
    EXPECT_EQ(text_value(conn, "SELECT processed_at FROM ingestion_gap"), c.expected_processed_at);
    // These are real inserts and not a search in the stored text, so they also show that the new
    // tables fill in the id and the dates that the statements leave out.
    for (std::string category : {"route", "ci", "relationship"}) {
      EXPECT_TRUE(conn.execute("INSERT INTO ingestion_item (project_id, scan_id, pass, category, source_path, title) "
                               "VALUES ('p', 'n', 1, ?1, 'x', 'x')",
                               category))
          << category;
      EXPECT_TRUE(conn.execute("INSERT INTO ingestion_gap (project_id, scan_id, category, description) "
                               "VALUES ('p', 'n', ?1, 'x')",
                               category))
          << category;
    }
    // The two tables keep separate lists. orphaned is a category for items but not for gaps, and
    // widening the lists must not merge them.
    EXPECT_FALSE(conn.exec("INSERT INTO ingestion_gap (project_id, scan_id, category, description) "
                           "VALUES ('p', 'n', 'orphaned', 'x')"));
    // A rebuilt table loses its indexes along with the old one, so each has to be created again
    // under its name.
    for (std::string index : {"idx_ingestion_item_project", "idx_ingestion_item_scan", "idx_ingestion_item_status",
                              "idx_ingestion_gap_scan"}) {
      EXPECT_TRUE(object_exists(conn, "index", index)) << index;
    }
  }
}

// Replaces a full-text index that lacks the porter tokenizer, and checks that one which has it
// keeps its rows. The two outcomes can be told apart because the index row does not agree with the
// project record.
TEST_F(MigrationsTest, SpecsFtsGetsThePorterTokenizer) {
  struct Case {
    std::string create_sql;
    bool replaced;
  };
  // The last case writes PORTER in capitals. The tokenizer has to be recognised in any case, or
  // the index would be emptied and refilled for nothing.
  const std::vector<Case> cases = {
      {"CREATE VIRTUAL TABLE specs_fts USING fts5(entity_type, entity_id, name, content)", true},
      {"CREATE VIRTUAL TABLE specs_fts USING fts5(entity_type, entity_id, name, content, tokenize = 'unicode61')",
       true},
      {"CREATE VIRTUAL TABLE specs_fts USING fts5(entity_type, entity_id, name, content, "
       "tokenize = 'PORTER unicode61')",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create_sql);
    testing::TempDir dir;
    auto opened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    Connection& conn = *opened;
    // The project's goal is 'running' by default, while its index row has the content 'c', which
    // occurs nowhere in the record. Finding 'c' later means the row was carried over; finding the
    // goal means it was built anew.
    ASSERT_TRUE(conn.exec(c.create_sql + ";" +
                          "CREATE TABLE project (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                          "description TEXT NOT NULL DEFAULT '', goal_statement TEXT NOT NULL DEFAULT 'running', "
                          "tech_stack TEXT NOT NULL DEFAULT '{}', constraints TEXT NOT NULL DEFAULT '[]', "
                          "non_goals TEXT NOT NULL DEFAULT '[]');"
                          "INSERT INTO project (id, name) VALUES ('p', 'p');"
                          "INSERT INTO specs_fts VALUES ('project', 'p', 'running', 'c');"
                          "CREATE TRIGGER trg_project_fts_delete BEFORE DELETE ON project BEGIN "
                          "DELETE FROM specs_fts WHERE entity_type = 'project' AND entity_id = OLD.id; END;"));

    auto status = schema::initialize_db(conn);
    ASSERT_TRUE(status) << status.error();

    std::string sql = object_sql(conn, "specs_fts");
    // A replaced index is filled from the record: description, goal, tech stack, constraints and
    // non-goals joined by spaces. With an empty description and the defaults this gives ' running
    // {} [] []', where the leading space comes from the empty first part.
    if (c.replaced) {
      EXPECT_EQ(sql, "CREATE VIRTUAL TABLE specs_fts " + std::string(schema::kSpecsFtsModuleSql));
      // The recreated table holds the project's row again, rebuilt from the record.
      EXPECT_EQ(int_value(conn, "SELECT COUNT(*) FROM specs_fts WHERE entity_id = 'p' AND content = ' running {} [] []'"), 1);
    } else {
      // Only the project key column is added; the row is carried over as it was.
      EXPECT_EQ(sql, "CREATE VIRTUAL TABLE specs_fts " + std::string(schema::kSpecsFtsModuleSql));
      // The word stored is 'running' and the search asks for 'run', which match only after
      // stemming. The content 'c' shows that it is the original row that was found.
      EXPECT_EQ(int_value(conn, "SELECT COUNT(*) FROM specs_fts WHERE specs_fts MATCH 'run' AND content = 'c'"), 1);
    }
    // The trigger written against the old table works against the new one.
    EXPECT_TRUE(conn.exec("DELETE FROM project"));
    EXPECT_EQ(row_count(conn, "specs_fts"), 0);
  }
}

// Adds the project key column to an index that already has the porter tokenizer. Row numbers and
// contents must be kept, and the key must be worked out for records of four kinds.
TEST_F(MigrationsTest, SpecsFtsGainsTheProjectKeyAndKeepsEveryRow) {
  // Creates the current schema first, so that just the index is out of date afterwards. Foreign
  // keys are on from here, which is why the script below inserts projects before phases and phases
  // before tasks. Its row numbers are out of order and have gaps, so a copy that numbered the rows
  // afresh would be noticed.
  initialize();
  // The index as the previous release left it: no key column, rows of records and a row whose
  // record is gone.
  legacy(R"sql(
INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', ''), ('p2', 'Two', '');
INSERT INTO phase (id, project_id, name, phase_order) VALUES ('ph1', 'p1', 'Phase', 1);
INSERT INTO task (id, phase_id, name) VALUES ('t1', 'ph1', 'Task');
INSERT INTO context_node (id, project_id, name, type, scope_level, content) VALUES ('n2', 'p2', 'Node', 'rule', 'project', 'x');
DROP TABLE specs_fts;
CREATE VIRTUAL TABLE specs_fts USING fts5(entity_type, entity_id, name, content, tokenize = 'porter unicode61');
INSERT INTO specs_fts (rowid, entity_type, entity_id, name, content) VALUES
    (7, 'project', 'p1', 'One', 'shared running text'), (3, 'phase', 'ph1', 'Phase', 'shared phase'),
    (9, 'task', 't1', 'Task', 'shared task'), (4, 'context_node', 'n2', 'Node', 'shared node'),
    (5, 'task', 'ghost', 'Gone', 'shared ghost');
)sql");
  initialize();

  EXPECT_EQ(object_sql(conn_, "specs_fts"), "CREATE VIRTUAL TABLE specs_fts " + std::string(schema::kSpecsFtsModuleSql));
  // Expected in row order 3, 4, 5, 7, 9. The phase and the task get p1's key although a task does
  // not name its project and is reached through its phase. The node gets p2's key, and the ghost,
  // which has no record to look up, keeps a null shown as '-'.
  EXPECT_EQ(text_value(conn_, "SELECT group_concat(rowid || ':' || entity_id || ':' || content || ':' || "
                              "ifnull(project_key, '-'), ',') FROM (SELECT rowid, * FROM specs_fts ORDER BY rowid)"),
            fmt::format("3:ph1:shared phase:{0},4:n2:shared node:{1},5:ghost:shared ghost:-,"
                        "7:p1:shared running text:{0},9:t1:shared task:{0}",
                        search::project_key("p1"), search::project_key("p2")));
  // The carried rows are searchable as before, by words (stemmed) and by project.
  EXPECT_EQ(int_value(conn_, "SELECT COUNT(*) FROM specs_fts WHERE specs_fts MATCH 'run'"), 1);
  // All five rows contain 'shared', but the search is limited to p1. n2 must be left out because
  // it belongs to p2, and the ghost because it has no key.
  auto scoped = search::search_scoped(conn_, "p1", "shared");
  ASSERT_TRUE(scoped) << scoped.error();
  std::set<std::string> ids;
  // Collected into a set because the order of the hits is not what is tested here.
  for (const auto& hit : *scoped) ids.insert(hit.entity_id);
  EXPECT_EQ(ids, (std::set<std::string>{"p1", "ph1", "t1"}));

  // A second opening finds the column and changes nothing; the delete triggers still hold.
  const std::string pages = "SELECT group_concat(name || '@' || rootpage, ',') FROM sqlite_master WHERE name LIKE 'specs_fts%'";
  // The pattern covers the index and the tables FTS5 keeps its data in, whose names begin the same
  // way. Making the index again would normally give them other root pages, so equal pages show
  // that it was not touched.
  const std::string before = text_value(conn_, pages);
  initialize();
  EXPECT_EQ(text_value(conn_, pages), before);
  EXPECT_EQ(row_count(conn_, "specs_fts"), 5);
  // The delete reaches the phase and the task by cascade, and the triggers must remove the index
  // rows of all three records. Rows 4 and 5, the node of p2 and the ghost, remain in that order.
  ASSERT_TRUE(conn_.exec("DELETE FROM project WHERE id = 'p1'"));
  EXPECT_EQ(text_value(conn_, "SELECT group_concat(entity_id, ',') FROM (SELECT * FROM specs_fts ORDER BY rowid)"),
            "n2,ghost");
}

// The old project table has no token column at all. The migration has to add it and then give each
// row a value of its own, since one shared default would make the projects' tokens equal.
TEST_F(MigrationsTest, ProjectsWithoutTokensGetDistinctTokensOnce) {
  legacy(
      "CREATE TABLE project (id TEXT PRIMARY KEY, name TEXT NOT NULL, goal_statement TEXT NOT NULL DEFAULT '');"
      "INSERT INTO project (id, name) VALUES ('a', 'a'), ('b', 'b'), ('c', 'c');");
  initialize();

  auto tokens = [&] {
    std::vector<std::string> out;
    // Sorted by id so that a token's place in the list stays the same between the two readings,
    // which are compared by position.
    auto stmt = conn_.prepare("SELECT mcp_token FROM project ORDER BY id");
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step()) out.push_back(*stmt->text(0));
    return out;
  };
  auto first = tokens();
  ASSERT_EQ(first.size(), 3u);
  for (const auto& token : first) {
    // A token is 64 lowercase hexadecimal digits, that is, 32 bytes written out.
    EXPECT_EQ(token.size(), 64u) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  // A set drops duplicates, so three entries mean three different tokens.
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 3u);
  EXPECT_TRUE(object_exists(conn_, "index", "idx_project_mcp_token"));

  // A later row without a token gets one at the next opening; issued tokens stay.
  ASSERT_TRUE(conn_.exec("INSERT INTO project (id, name, goal_statement) VALUES ('d', 'd', 'g')"));
  initialize();
  auto second = tokens();
  ASSERT_EQ(second.size(), 4u);
  // The new project d sorts last, so the first three places must hold exactly the tokens read
  // before. A token that changed on a later start would no longer match one already in use.
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + 3), first);
  EXPECT_EQ(second[3].size(), 64u);
  EXPECT_EQ(std::set<std::string>(second.begin(), second.end()).size(), 4u);
}

// The whole chain runs through the opening, and the migrated file then reopens without any
// schema change.
TEST(LegacyDatabaseTest, OldReleaseMigratesThroughTheOpeningAndThenReopensUnchanged) {
  // Opens a file of the old release, notes its schema and tokens, opens it again to see that
  // nothing moves, and finally compares it with a file made from scratch. The inner scopes matter:
  // each connection is closed before the next opening.
  testing::TempDir dir;
  const auto path = dir / "quorvane.db";
  {
    auto conn = Connection::open_read_write(path.string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(testing::kLegacyMainDatabase));
  }

  // Declared outside the scope below so that the snapshot outlives the first connection and can be
  // compared after the reopening.
  std::vector<MasterRow> migrated;
  std::string tokens;
  {
    auto opened = db::open(path);
    ASSERT_TRUE(opened) << opened.error();
    Connection& conn = *opened;
    // The script sets version 9, and the opening must bring it to 14. The number is written out,
    // so raising the schema version means changing this line too.
    EXPECT_EQ(int_value(conn, "PRAGMA user_version"), 14);
    // Rows, ids and the references between them survive every rebuild.
    EXPECT_EQ(text_value(conn, "SELECT group_concat(id || ':' || status || ':' || created_at, ',') "
                               "FROM (SELECT * FROM task ORDER BY id)"),
              "t1:done:2023-01-01T00:00:01.000Z,t2:pending:2023-01-01T00:00:02.000Z");
    // The statuses were rewritten and the task table was replaced, yet the references go by id and
    // must still name the same tasks as in the old script.
    EXPECT_EQ(text_value(conn, "SELECT task_id FROM decision_log"), "t1");
    EXPECT_EQ(text_value(conn, "SELECT task_id FROM context_node WHERE id = 'n1'"), "t2");
    EXPECT_EQ(text_value(conn, "SELECT id || ':' || origin || ':' || created_at FROM context_edge"),
              "e1:manual:2023-01-03T00:00:00.000Z");
    EXPECT_EQ(text_value(conn, "SELECT prior_edge_id FROM edge_change_event"), "e1");
    EXPECT_EQ(text_value(conn, "SELECT id || ':' || action || ':' || system_origin FROM hook"), "h:block:0");
    EXPECT_EQ(text_value(conn, "SELECT id || ':' || category || ':' || scope_level FROM ingestion_item"),
              "i:orphaned:project");
    EXPECT_EQ(text_value(conn, "SELECT id || ':' || ifnull(processed_at, 'none') FROM ingestion_gap"), "g:none");
    EXPECT_NE(object_sql(conn, "specs_fts").find("porter"), std::string::npos);
    // The script's two projects had no token column. Counting distinct values of full length gives
    // 2 only if both received a token and the tokens differ.
    EXPECT_EQ(int_value(conn, "SELECT COUNT(DISTINCT mcp_token) FROM project WHERE length(mcp_token) = 64"), 2);
    EXPECT_EQ(int_value(conn, "PRAGMA foreign_keys"), 1);
    // foreign_key_check returns a row for each broken reference, so no row is the good result.
    // value_or(true) turns a failed query into a failure of the test, not into a clean answer.
    EXPECT_FALSE(conn.query_exists("PRAGMA foreign_key_check").value_or(true));
    migrated = master_rows(conn);
    tokens = text_value(conn, "SELECT group_concat(mcp_token, ',') FROM (SELECT * FROM project ORDER BY id)");
  }
  auto backups = testing::backup_names(dir.path());
  // One opening that migrates makes one backup, even though several tables are rebuilt on the way
  // from version 9 to 14.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].starts_with("quorvane.backup-v9-")) << backups[0];
  // The copy itself must still say version 9, which shows that it was taken before the migrations
  // changed the file and not merely named after the old version.
  EXPECT_EQ(backup::read_user_version(dir / backups[0]), 9u);

  auto reopened = db::open(path);
  ASSERT_TRUE(reopened) << reopened.error();
  auto again = master_rows(*reopened);
  // The loop below uses one index for both lists, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(again.size(), migrated.size());
  for (size_t i = 0; i < migrated.size(); ++i) {
    MasterRow expected = migrated[i];
    // For this one index the root page is left out of the comparison by copying the new value into
    // the expected row. Its name and its other fields must still agree, and the remaining rows are
    // compared with their root pages.
    if (expected.name == "idx_file_mapping_normalized") expected.rootpage = again[i].rootpage;
    EXPECT_EQ(again[i], expected);
  }
  // Tokens already issued must survive a second opening, not just the schema around them.
  EXPECT_EQ(text_value(*reopened, "SELECT group_concat(mcp_token, ',') FROM (SELECT * FROM project ORDER BY id)"),
            tokens);
  // The second opening finds the current version and must not add a backup, so the list of names
  // is the same as before.
  EXPECT_EQ(testing::backup_names(dir.path()), backups);

  // The migrated file has every object and column a new file has (column order aside).
  testing::TempDir fresh_dir;
  auto fresh = db::open(fresh_dir / "quorvane.db");
  ASSERT_TRUE(fresh) << fresh.error();
  // Reduces a schema to a set of names such as "table task" and "task.status". A set ignores
  // order, which is needed because a column added by a migration stands last, while a new file may
  // have it further up. Types, defaults and constraints are not compared.
  auto shape = [](Connection& conn) {
    std::set<std::string> out;
    for (const auto& row : master_rows(conn)) {
      out.insert(row.type + " " + row.name);
      // Indexes and triggers count by type and name alone; just tables go on to have their columns
      // listed.
      if (row.type != "table") continue;
      for (const auto& column : table_columns(conn, row.name).value_or(std::vector<std::string>{})) {
        out.insert(row.name + "." + column);
      }
    }
    return out;
  };
  // Equality works both ways: it fails for an object that the migrations forgot to create and for
  // an old one that they left behind.
  EXPECT_EQ(shape(*reopened), shape(*fresh));
}

}  // namespace
}  // namespace quorvane::db
