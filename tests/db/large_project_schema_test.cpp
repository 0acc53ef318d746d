// The schema pieces that keep a large project's work proportional to what it touches: paging
// indexes, index-found full-text deletes, the graph change journal and the back-fill stamps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "context_engine/drift.h"
#include "context_engine/resolver.h"
#include "db/backfill_stamp.h"
#include "db/context_edge.h"
#include "db/context_graph_change.h"
#include "db/context_graph_version.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "db/lookup_indexes.h"
#include "db/pagination.h"
#include "db/schema.h"
#include "db/schema_test_util.h"
#include "db/search.h"

namespace quorvane::db {
namespace {

using namespace schema_testing;

// Tests on a SQLite database that reads, deletes and change tracking touch just the rows
// concerned. Speed is judged by the text of query plans, not by timing. plan_of supplies those
// plans, while position and journal_rows work as a pair: a test takes the position, writes, then
// reads what the journal gained for a project after it. The tests about older databases put an
// outdated index or trigger in place, run initialize_db, inspect the stored SQL, then run it again
// and require the same schema rows.
class LargeProjectSchemaTest : public testing::GraphTest {
 protected:
  // Every line of the plan SQLite makes for the statement.
  std::string plan_of(const std::string& sql) {
    // EXPLAIN QUERY PLAN describes a statement without running it, so markers such as ?1 can stay
    // unbound. The helper returns a value, which rules out the ASSERT macros; a failure is
    // recorded with EXPECT and the function still returns.
    auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt) << stmt.error() << " " << sql;
    std::string plan;
    // A failed prepare skips the loop and gives an empty plan. An empty plan would satisfy a check
    // that some text is absent, but the EXPECT above has failed the test by then.
    while (stmt) {
      auto row = stmt->step();
      if (!row || !*row) break;
      // Column 3 of the explain output is the readable detail, for example "SEARCH task USING
      // INDEX idx_task_page (...)". The columns before it are numbers that link the steps.
      plan += *stmt->text(3) + "\n";
    }
    return plan;
  }
  // Turns the project's journal entries after the given position into "kind:row id" strings, so
  // that a whole expected sequence can be compared as text. An edge with id e7 comes out as
  // "3:e7". If the read fails, the test fails and the list is empty.
  std::vector<std::string> journal_rows(const std::string& project, int64_t after) {
    auto changes = context_graph_change::changes_since(conn, project, after, 100);
    EXPECT_TRUE(changes) << changes.error();
    std::vector<std::string> out;
    if (changes) {
      for (const auto& c : *changes) out.push_back(fmt::format("{}:{}", static_cast<int>(c.kind), c.row_id));
    }
    return out;
  }
  // The result wraps an optional, hence the two checks and the two dereferences: the call can
  // fail, or succeed without a position. Both fail the test and give -1, so the caller can still
  // run to its end.
  int64_t position() {
    auto at = context_graph_change::position(conn);
    EXPECT_TRUE(at && *at);
    return at && *at ? **at : -1;
  }
};

// Builds the page query of each list from the pagination helpers and asks SQLite how it would run
// it. Key, direction and index have to agree: descending created_at for six lists, ascending
// phase_order for phases.
TEST_F(LargeProjectSchemaTest, EveryKeysetPageIsOneRangeOfItsIndex) {
  struct Case {
    std::string table;
    std::string parent;  // empty: the list has no parent column
    std::string key;
    pagination::Direction direction;
    std::string index;
  };
  using pagination::Direction;
  const std::vector<Case> cases = {
      {"context_node", "project_id", "created_at", Direction::Descending, "idx_context_node_page"},
      {"file_mapping", "project_id", "created_at", Direction::Descending, "idx_file_mapping_page"},
      {"task", "phase_id", "created_at", Direction::Descending, "idx_task_page"},
      {"hook", "project_id", "created_at", Direction::Descending, "idx_hook_page"},
      {"decision_log", "project_id", "created_at", Direction::Descending, "idx_decision_log_page"},
      {"project", "", "created_at", Direction::Descending, "idx_project_page"},
      {"phase", "project_id", "phase_order", Direction::Ascending, "idx_phase_page"},
  };
  for (const auto& c : cases) {
    // A cursor can carry the key alone or the key with an id. The condition is built from the
    // cursor, so both forms are planned; an index that serves one of them could still fail the
    // other.
    for (bool with_id : {false, true}) {
      const pagination::Cursor cursor{"k", with_id ? std::optional<std::string>("i") : std::nullopt};
      // Number of the first parameter of the cursor condition. With a parent column, ?1 is taken
      // by the parent, so the cursor starts at ?2; project has no parent, so there it starts at
      // ?1.
      const int first = c.parent.empty() ? 1 : 2;
      std::string where = pagination::beyond_cursor_sql(c.key, c.direction, cursor, first);
      if (!c.parent.empty()) where = fmt::format("{} = ?1 AND {}", c.parent, where);
      const std::string sql = fmt::format("SELECT * FROM {} WHERE {} ORDER BY {} LIMIT 101", c.table, where,
                                          pagination::order_by_sql(c.key, c.direction));
      const std::string plan = plan_of(sql);
      // SQLite writes SEARCH when it seeks to a range of an index and SCAN when it walks through
      // all of it. Asking for SEARCH with the index name therefore rules out both a full walk and
      // the use of another index.
      EXPECT_NE(plan.find("SEARCH " + c.table + " USING INDEX " + c.index), std::string::npos) << sql << "\n" << plan;
      // A "USE TEMP B-TREE FOR ORDER BY" step means that the index does not deliver the order.
      // SQLite would then have to read and sort the matching rows before LIMIT could cut them, and
      // the cost of a page would grow with the list.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
    }
  }
}

// A user's database has no planner statistics (nothing runs ANALYZE), so SQLite guesses how far
// each index narrows a search. Each call here runs its statements on a fresh database; every one
// that reads nodes or mappings by scope, by name or by path must search that narrow index, not
// walk the project's paging index for its order.
TEST_F(LargeProjectSchemaTest, ScopedAndByPathLookupsSearchTheirNarrowIndexWithoutStatistics) {
  // ANALYZE stores its findings in sqlite_stat tables. If one existed, the planner would choose by
  // measured numbers, and the plans below would say nothing about a database without them.
  ASSERT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'sqlite_stat%'"), 0);
  auto project_node = node("Tech Stack");
  auto domain_node = node("Auth", "p1", "domain", "auth");
  auto feature_node = node("Login", "p1", "feature", "auth-login");
  // The two edges give the feature node a neighbour on either side: it depends on the project
  // node, and the domain node depends on it. The drift lookup for auth-login then has connections
  // in both directions to follow.
  ASSERT_TRUE(context_edge::create_context_edge(conn, feature_node.id, project_node.id, "depends_on"));
  ASSERT_TRUE(context_edge::create_context_edge(conn, domain_node.id, feature_node.id, "depends_on"));
  ASSERT_TRUE(file_mapping::create_file_mapping(conn, "p1", "src/auth/login.ts", feature_node.id));

  struct Case {
    std::string label;
    // Returns nothing so that ASSERT_TRUE may be used inside. A failed assert leaves just this
    // lambda; the loop still goes on to check whatever statements were recorded.
    std::function<void()> call;
    std::string index;  // the index the reads must search
  };
  const std::vector<Case> cases = {
      {"a scope's nodes in list order",
       [&] { ASSERT_TRUE(context_node::list_context_nodes_by_scope(conn, "p1", "project", "")); },
       "idx_context_node_scope"},
      {"a project-level node by name",
       [&] { ASSERT_TRUE(context_node::find_context_node_id_by_name(conn, "p1", "Tech Stack")); },
       "idx_context_node_scope"},
      {"a node by its name in any scope (an import's relationship endpoint)",
       [&] { ASSERT_TRUE(context_node::find_any_context_node_id_by_name(conn, "p1", "Login")); },
       "idx_context_node_name"},
      {"a mapping by its source path",
       [&] {
         // The path is given with backslashes although the mapping was made with forward slashes.
         // It can be found through the index only if the lookup compares the same normalized
         // expression as the index holds: slashes unified, trimmed, lower case.
         ASSERT_TRUE(file_mapping::find_context_node_id_and_pattern_by_source_path(conn, "p1", "src\\auth\\login.ts"));
       },
       "idx_file_mapping_normalized"},
      {"a scope's context resolved from the database",
       [&] { ASSERT_TRUE(context_engine::resolver::read_resolution(conn, "p1", "auth-login")); },
       "idx_context_node_scope"},
      {"the scopes a drift check finds connected",
       [&] { ASSERT_TRUE(context_engine::drift::collect_connected_scopes(conn, "p1", "auth-login")); },
       "idx_context_node_scope"},
  };
  // The text of every statement SQLite runs on the connection (triggers' own lines aside).
  std::vector<std::string> ran;
  // SQLite takes a plain function pointer here, so the lambda captures nothing and gets the list
  // through the context argument. For a statement event, the third argument is the prepared
  // statement itself.
  auto trace = [](unsigned, void* sink, void* stmt, void*) {
    // sqlite3_sql gives the text with its parameter markers still in place, so it can be explained
    // as it stands and the plan shows "=?" where the checks below look for it.
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) static_cast<std::vector<std::string>*>(sink)->push_back(sql);
    return 0;
  };
  ASSERT_EQ(sqlite3_trace_v2(conn.get(), SQLITE_TRACE_STMT, trace, &ran), SQLITE_OK);
  for (const auto& c : cases) {
    ran.clear();
    c.call();
    // plan_of runs statements on the same connection, and the trace appends those to ran as well.
    // Looping over ran itself would read a vector that grows during the loop, so the loop works on
    // a copy.
    const std::vector<std::string> statements = ran;
    ran.clear();
    int narrow = 0;
    for (const auto& sql : statements) {
      const std::string plan = plan_of(sql);
      // The closing bracket right after project_id=? is what matters: it means the paging index
      // narrowed by project and by nothing else, so all of the project's rows are walked. A page
      // query that also bounds created_at has " AND " there and is not caught.
      EXPECT_EQ(plan.find("idx_context_node_page (project_id=?)"), std::string::npos) << c.label << "\n" << sql << "\n" << plan;
      EXPECT_EQ(plan.find("idx_file_mapping_page (project_id=?)"), std::string::npos) << c.label << "\n" << sql << "\n" << plan;
      // Here " AND " must follow project_id=?, which shows that at least one more column narrowed
      // the search. Starting the text at "INDEX " lets it match both USING INDEX and USING
      // COVERING INDEX.
      if (plan.find("INDEX " + c.index + " (project_id=? AND ") != std::string::npos) ++narrow;
    }
    // Without this, a call that recorded no statements, or that used some third index, would pass
    // the two checks above without proving anything.
    EXPECT_GT(narrow, 0) << c.label << ": no statement searched " << c.index;
  }
  // SQLite holds a pointer to ran, which is a local of this test, while the connection belongs to
  // the fixture and outlives it. The trace has to come off before ran is destroyed.
  sqlite3_trace_v2(conn.get(), 0, nullptr, nullptr);
}

// A database made before the scoped and by-path indexes ended in the lists' order gets them
// rebuilt once; a current one is left as it is.
TEST_F(LargeProjectSchemaTest, OlderScopeAndPathIndexesAreRebuiltOnce) {
  // The old indexes carry the same names as the current ones and differ only in their column
  // lists. A migration that looked for the name alone would take them for current, so the
  // definition has to be compared.
  ASSERT_TRUE(conn.exec(
      "DROP INDEX idx_context_node_scope;"
      "CREATE INDEX idx_context_node_scope ON context_node(project_id, scope_level, scope_name);"
      "DROP INDEX idx_file_mapping_normalized;"
      "CREATE INDEX idx_file_mapping_normalized ON file_mapping(project_id, LOWER(TRIM(REPLACE(glob_pattern, '\\', "
      "'/'))));"));
  ASSERT_TRUE(schema::initialize_db(conn));
  // The check reads the tail of the stored CREATE statement, where created_at and id must follow
  // the narrowing columns. It is a comparison of text, so a change of spacing in the schema's SQL
  // would fail it too.
  EXPECT_NE(object_sql(conn, "idx_context_node_scope").find("scope_name, created_at, id)"), std::string::npos)
      << object_sql(conn, "idx_context_node_scope");
  EXPECT_NE(object_sql(conn, "idx_file_mapping_normalized").find("'/'))), created_at, id)"), std::string::npos)
      << object_sql(conn, "idx_file_mapping_normalized");
  // Snapshot of sqlite_master after the rebuild. The rows hold root pages beside the SQL, so an
  // index dropped and made again with the same text can still show up as a difference.
  const auto rows = master_rows(conn);
  ASSERT_TRUE(schema::initialize_db(conn));
  EXPECT_EQ(master_rows(conn), rows);
}

// Deletes a record that has a look-alike in the full-text index and checks that exactly one row
// goes. The second id is split by the tokenizer into node, 1 and quoted, and its quotes need
// escaping in a MATCH phrase; its look-alike shares the last two tokens.
TEST_F(LargeProjectSchemaTest, DeletingARecordDropsExactlyItsFullTextRows) {
  struct Case {
    std::string label;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"an id the index keeps as one token", "abc123"},
      {"an id of several tokens", "node-1 \"quoted\""},
  };
  // Counts by plain equality on entity_id, independent of the MATCH search that the delete trigger
  // uses. A failed query gives -1, which equals none of the expected counts.
  auto rows_of = [&](const std::string& id) {
    auto n = conn.query_int64("SELECT COUNT(*) FROM specs_fts WHERE entity_id = ?1", id);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO context_node (id, project_id, name, type, scope_level, content) VALUES (?1, 'p1', 'N', 'rule', "
        "'project', 'words')",
        c.id));
    ASSERT_TRUE(search::index_entity(conn, "context_node", c.id)) << c.label;
    // A row of another record with the same words stays.
    ASSERT_TRUE(search::index_entity(conn, "context_node", "other" + c.id, "N", "words")) << c.label;
    // Makes sure the row was there, so that the zero after the delete comes from the trigger and
    // not from an index that was empty all along.
    ASSERT_EQ(rows_of(c.id), 1) << c.label;
    const int64_t before = count("SELECT COUNT(*) FROM specs_fts");
    ASSERT_TRUE(context_node::delete_context_node(conn, c.id)) << c.label;
    EXPECT_EQ(rows_of(c.id), 0) << c.label;
    EXPECT_EQ(rows_of("other" + c.id), 1) << c.label;
    // The total must fall by one against the count taken just before the delete. This also catches
    // the loss of rows that neither rows_of call asks about, such as the look-alike left over from
    // the first case.
    EXPECT_EQ(count("SELECT COUNT(*) FROM specs_fts"), before - 1) << c.label;
  }
}

TEST_F(LargeProjectSchemaTest, OlderScanningDeleteTriggersAreReplacedOnce) {
  ASSERT_TRUE(conn.exec(
      "DROP TRIGGER trg_context_node_fts_delete;"
      "CREATE TRIGGER trg_context_node_fts_delete BEFORE DELETE ON context_node BEGIN "
      "DELETE FROM specs_fts WHERE entity_type = 'context_node' AND entity_id = OLD.id; END;"));
  ASSERT_TRUE(schema::initialize_db(conn));
  const std::string replaced = object_sql(conn, "trg_context_node_fts_delete");
  // A full-text table has no ordinary index on entity_id, so the old trigger's equality test reads
  // every row for each deleted record. MATCH goes through the token index instead, and its
  // presence in the stored text tells the new trigger from the old.
  EXPECT_NE(replaced.find("MATCH"), std::string::npos) << replaced;
  const auto rows = master_rows(conn);
  ASSERT_TRUE(schema::initialize_db(conn));
  EXPECT_EQ(master_rows(conn), rows);  // a current database passes untouched
}

// Performs a series of writes and reads what each adds to the journals of p1 and p2. Kind 1 stands
// for a node, 2 for mappings and 3 for edges. The cases run in order and build on each other: the
// repeated content is a no-op because an earlier case stored "v2", and deleting b takes along the
// edge and mapping made before.
TEST_F(LargeProjectSchemaTest, TheJournalNamesEveryChangeOfAProjectsGraphACopyKeeps) {
  auto a = node("A", "p1", "feature", "auth");
  auto b = node("B", "p1", "feature", "auth");
  auto foreign = node("F", "p2");
  auto d = node("D", "p1");
  // Made before the first position is taken, so its own entry is not counted. It runs from p1 to
  // p2 at first; a later case moves its target to d, so that both ends lie in p1.
  auto moving = context_edge::create_context_edge(conn, a.id, foreign.id, "related_to");
  ASSERT_TRUE(moving) << moving.error();
  struct Case {
    std::string label;
    std::function<void()> write;
    std::vector<std::string> p1;  // kind:row id, in order
    std::vector<std::string> p2;
  };
  // Filled in by the lambdas below, which capture them by reference. They are checked after the
  // loop to show that the edge and the mapping were really made.
  std::string edge_id, mapping_id;
  const std::vector<Case> cases = {
      {"a new node", [&] { node("C", "p1"); }, {"1:"}, {}},
      // A node's name and content are what a graph copy weighs it by.
      {"a content edit", [&] { ASSERT_TRUE(context_node::update_context_node(conn, a.id, {.content = std::string("v2")})); }, {"1:" + a.id}, {}},
      {"a rename", [&] { ASSERT_TRUE(context_node::update_context_node(conn, a.id, {.name = std::string("A2")})); }, {"1:" + a.id}, {}},
      {"the same content again", [&] { ASSERT_TRUE(context_node::update_context_node(conn, a.id, {.content = std::string("v2")})); }, {}, {}},
      {"a scope change",
       [&] { ASSERT_TRUE(context_node::update_context_node(conn, a.id, {.scope_name = std::string("billing")})); },
       {"1:" + a.id},
       {}},
      {"an edge between projects",
       [&] { edge_id = context_edge::create_context_edge(conn, b.id, foreign.id, "depends_on")->id; },
       {"3:*"},
       {"3:*"}},
      // The project the edge leaves is told as well as the one it stays in.
      {"an edge re-pointed within one project",
       [&] { ASSERT_TRUE(conn.execute("UPDATE context_edge SET target_node_id = ?1 WHERE id = ?2", d.id, moving->id)); },
       {"3:*"},
       {"3:*"}},
      {"an edge's review fields",
       [&] { ASSERT_TRUE(conn.execute("UPDATE context_edge SET confidence = 0.5 WHERE id = ?1", moving->id)); },
       {},
       {}},
      {"a mapping", [&] { mapping_id = file_mapping::create_file_mapping(conn, "p1", "src/**", b.id)->id; }, {"2:*"}, {}},
      // The cascade removes the edge after the node, so only the other end's project can still
      // be found for it; the node itself is named.
      {"a deleted node and what goes with it",
       [&] { ASSERT_TRUE(context_node::delete_context_node(conn, b.id)); },
       {"2:*", "1:" + b.id},
       {"3:*"}},
  };
  for (const auto& c : cases) {
    const int64_t at = position();
    c.write();
    // Both projects are read after every write, including those where one of them expects nothing.
    // An entry that leaks into the wrong project is therefore caught as a wrong count.
    for (const auto& [project, expected] : {std::pair{std::string("p1"), c.p1}, std::pair{std::string("p2"), c.p2}}) {
      auto rows = journal_rows(project, at);
      // Stops the test on a different count, since the loop below uses one index for both lists.
      ASSERT_EQ(rows.size(), expected.size()) << c.label << " " << project;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // "*" stands for the id the write made; a bare kind for any id of that kind.
        const std::string& want = expected[i];
        // In these cases just the first two characters count: "3:*" matches any row that begins
        // with "3:". That works because the kinds have a single digit.
        if (want.ends_with("*") || want.ends_with(":")) {
          EXPECT_EQ(rows[i].substr(0, 2), want.substr(0, 2)) << c.label;
        } else {
          EXPECT_EQ(rows[i], want) << c.label;
        }
      }
    }
    // Not strictly greater, because writes such as repeating the same content add no entry and
    // leave the position where it was.
    EXPECT_GE(position(), at) << c.label;
  }
  EXPECT_FALSE(edge_id.empty());
  EXPECT_FALSE(mapping_id.empty());
}

// The edge triggers of older databases found the projects of an edge's ends through DISTINCT
// and IN lists, for which SQLite opens and closes a temporary table on every edge written.
TEST_F(LargeProjectSchemaTest, OlderEdgeTriggersAreReplacedOnceAndStillNameBothProjects) {
  ASSERT_TRUE(conn.exec(
      "DROP TRIGGER trg_context_graph_change_edge_insert;"
      "CREATE TRIGGER trg_context_graph_change_edge_insert AFTER INSERT ON context_edge BEGIN "
      "INSERT INTO context_graph_change (project_id, kind, row_id) SELECT DISTINCT project_id, 3, NEW.id "
      "FROM context_node WHERE id IN (NEW.source_node_id, NEW.target_node_id); END;"
      "DROP TRIGGER trg_context_graph_version_edge_insert;"
      "CREATE TRIGGER trg_context_graph_version_edge_insert AFTER INSERT ON context_edge BEGIN "
      "UPDATE context_graph_version SET version = random() WHERE project_id IN "
      "(SELECT project_id FROM context_node WHERE id IN (NEW.source_node_id, NEW.target_node_id)); END;"));
  ASSERT_TRUE(schema::initialize_db(conn));
  // Both replaced triggers are judged by their stored text. DISTINCT marks the old journal trigger
  // and " IN (" appears in both, so each name is checked for both words.
  for (const char* name : {"trg_context_graph_change_edge_insert", "trg_context_graph_version_edge_insert"}) {
    const std::string replaced = object_sql(conn, name);
    EXPECT_EQ(replaced.find("DISTINCT"), std::string::npos) << replaced;
    EXPECT_EQ(replaced.find(" IN ("), std::string::npos) << replaced;
  }
  const auto rows = master_rows(conn);
  ASSERT_TRUE(schema::initialize_db(conn));
  EXPECT_EQ(master_rows(conn), rows);  // a current database passes untouched

  // One row per project of the ends, both stamps renewed; one row when both ends share one.
  auto a = node("A"), b = node("B"), f = node("F", "p2");
  // Reads the version stamps of both projects as a pair; a project without one gives nullopt. They
  // are compared just for being different, since a stamp marks change and does not count: the old
  // trigger above sets it to random().
  auto stamps = [&] {
    auto p1 = context_graph_version::read_context_graph_version(conn, "p1");
    auto p2 = context_graph_version::read_context_graph_version(conn, "p2");
    EXPECT_TRUE(p1 && p2);
    return std::pair{p1 ? *p1 : std::nullopt, p2 ? *p2 : std::nullopt};
  };
  int64_t at = position();
  const auto before = stamps();
  auto across = context_edge::create_context_edge(conn, a.id, f.id, "depends_on");
  ASSERT_TRUE(across) << across.error();
  // Comparing with a list of one entry proves two things at once: the project was told of the
  // edge, and it was told once.
  EXPECT_EQ(journal_rows("p1", at), std::vector<std::string>{"3:" + across->id});
  EXPECT_EQ(journal_rows("p2", at), std::vector<std::string>{"3:" + across->id});
  EXPECT_NE(stamps().first, before.first);
  EXPECT_NE(stamps().second, before.second);
  // Taken again so that the entry of the first edge does not appear in the next readings.
  at = position();
  auto within = context_edge::create_context_edge(conn, a.id, b.id, "depends_on");
  ASSERT_TRUE(within) << within.error();
  // Both ends are in p1. A trigger that wrote one row per end without regard to the project would
  // give two entries here, which is what DISTINCT prevented in the old form.
  EXPECT_EQ(journal_rows("p1", at), std::vector<std::string>{"3:" + within->id});
  EXPECT_TRUE(journal_rows("p2", at).empty());
}

TEST_F(LargeProjectSchemaTest, JournalPositionsTellDatabasesApartAndPruningIsSeen) {
  testing::TempDir other_dir;
  auto other = Connection::open_read_write((other_dir / "quorvane.db").string());
  ASSERT_TRUE(other);
  ASSERT_TRUE(schema::initialize_db(*other));
  auto theirs = context_graph_change::position(*other);
  ASSERT_TRUE(theirs && *theirs);
  // Both databases were set up by the same initialize_db, so a journal that began at a fixed
  // number could give equal positions. A position remembered from one database must not look valid
  // in the other.
  EXPECT_NE(**theirs, position());

  node("A");
  const int64_t first = position();
  node("B");
  node("C");
  // Each new node adds one entry and the numbers have no gaps, so B and C move the position by
  // exactly two.
  EXPECT_EQ(position(), first + 2);
  auto complete = context_graph_change::complete_since(conn, first - 1);
  ASSERT_TRUE(complete);
  EXPECT_TRUE(*complete);
  // Suppose A's entry is 10 and B and C are 11 and 12. Before this delete, reading on from 9 finds
  // 10, 11 and 12. Afterwards 10 is gone, so the history since 9 has a hole, while the history
  // since 10 needs just 11 and 12 and is still complete.
  ASSERT_TRUE(conn.execute("DELETE FROM context_graph_change WHERE seq <= ?1", first));
  complete = context_graph_change::complete_since(conn, first - 1);
  ASSERT_TRUE(complete);
  EXPECT_FALSE(*complete);
  complete = context_graph_change::complete_since(conn, first);
  ASSERT_TRUE(complete);
  EXPECT_TRUE(*complete);
}

// Marks two projects as back-filled, makes one write to p1 and requires p1's stamp to be stale
// while p2's holds. The writes go straight through SQL, so the stamp must be moved by the database
// itself and not by the library's write functions.
TEST_F(LargeProjectSchemaTest, TheBackfillStampMovesWithEverythingTheBackfillReads) {
  auto a = node("A");
  auto mapping = file_mapping::create_file_mapping(conn, "p1", "src/**", a.id);
  ASSERT_TRUE(mapping);
  ASSERT_TRUE(conn.exec("INSERT INTO phase (id, project_id, name, phase_order) VALUES ('ph', 'p1', 'Ph', 1)"));
  struct Case {
    std::string label;
    std::string sql;
  };
  // The order matters: the third case inserts task t, which the fourth edits. A task has no
  // project column, so its change has to find p1 by way of its phase.
  const std::vector<Case> cases = {
      {"the project record", "UPDATE project SET goal_statement = 'new' WHERE id = 'p1'"},
      {"a phase", "UPDATE phase SET description = 'd' WHERE id = 'ph'"},
      {"a new task", "INSERT INTO task (id, phase_id, name) VALUES ('t', 'ph', 'T')"},
      {"a task's text", "UPDATE task SET spec = 's' WHERE id = 't'"},
      {"a node's content", "UPDATE context_node SET content = 'x' WHERE id = '" + a.id + "'"},
      {"a mapping gone", "DELETE FROM file_mapping WHERE id = '" + mapping->id + "'"},
  };
  // A failed read also gives false, but the EXPECT inside reports it, so an error cannot pass for
  // the stale stamp that the loop expects.
  auto current = [&](const std::string& project) {
    auto is = backfill_stamp::backfill_current(conn, project);
    EXPECT_TRUE(is) << is.error();
    return is && *is;
  };
  EXPECT_FALSE(current("p1"));  // never back-filled
  for (const auto& c : cases) {
    // Both stamps are renewed in each round, because the write of the round before has left p1's
    // stale.
    ASSERT_TRUE(backfill_stamp::mark_backfilled(conn, "p1"));
    ASSERT_TRUE(backfill_stamp::mark_backfilled(conn, "p2"));
    EXPECT_TRUE(current("p1")) << c.label;
    ASSERT_TRUE(conn.exec(c.sql)) << c.label;
    EXPECT_FALSE(current("p1")) << c.label;
    EXPECT_TRUE(current("p2")) << c.label;  // another project's stamp holds
  }
}

}  // namespace
}  // namespace quorvane::db
