#include "db/search.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/graph_fixture.h"
#include "db/project.h"

namespace quorvane::db::search {
namespace {

class SearchIndexTest : public testing::GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    ASSERT_TRUE(conn.exec(R"sql(
UPDATE project SET description = 'desc', goal_statement = 'goal', tech_stack = '{"lang":"cpp"}',
                   constraints = '["fast"]', non_goals = '["slow"]' WHERE id = 'p1';
INSERT INTO phase (id, project_id, name, phase_order, description, acceptance_criteria, boundary, deliverables,
                   dependencies)
  VALUES ('ph2', 'p1', 'Second', 2, 'd2', 'a2', 'b2', '["x2"]', '["y2"]'),
         ('ph1', 'p1', 'First', 1, 'd1', 'a1', 'b1', '[]', '[]'),
         ('phempty', 'p1', 'Empty', 3, '', '', '', '[]', '[]'),
         ('phother', 'p2', 'Other phase', 1, '', '', '', '[]', '[]');
INSERT INTO task (id, phase_id, name, spec, constraints, acceptance_criteria, context_dependencies)
  VALUES ('t1', 'ph1', 'Task one', 'spec1', '["c1"]', 'ac1', '["dep1"]'),
         ('t2', 'ph2', 'Task two', 'spec2', '[]', 'ac2', '[]'),
         ('tother', 'phother', 'Other task', 's', '[]', 'a', '[]');
)sql"));
  }

  // Every index row as "name|content", keyed by "type/id".
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    auto stmt = conn.prepare("SELECT entity_type, entity_id, name, content FROM specs_fts");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) {
      out[*stmt->text(0) + "/" + *stmt->text(1)] = *stmt->text(2) + "|" + *stmt->text(3);
    }
    return out;
  }

  int64_t rows_of(const std::string& type, const std::string& id) {
    auto n = conn.query_int64("SELECT COUNT(*) FROM specs_fts WHERE entity_type = ?1 AND entity_id = ?2", type, id);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }
};

TEST_F(SearchIndexTest, OneRowPerEntityAndRemoval) {
  // Ids that the index can find by token, ids that need a scan, and ids whose tokens collide
  // after case folding or stemming: replacing one entity's row never touches another's.
  const std::vector<std::string> ids = {"n1", "abc", "ABC", "test", "tested", "@-x", "a b", ""};
  for (const auto& id : ids) ASSERT_TRUE(index_entity(conn, "context_node", id, "Name", "first " + id));
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(index_entity(conn, "context_node", id, "Name", "second " + id));
    for (const auto& other : ids) EXPECT_EQ(rows_of("context_node", other), 1) << other;
    EXPECT_EQ(rows()["context_node/" + id], "Name|second " + id);
  }
  // The same text again changes nothing, and a new name alone is written.
  ASSERT_TRUE(index_entity(conn, "context_node", "n1", "Name", "second n1"));
  ASSERT_TRUE(index_entity(conn, "context_node", "n1", "Renamed", "second n1"));
  EXPECT_EQ(rows()["context_node/n1"], "Renamed|second n1");
  EXPECT_EQ(rows_of("context_node", "n1"), 1);

  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(remove_index(conn, "context_node", id));
    auto again = remove_index(conn, "context_node", id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "index entry not found: context_node/" + id);
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(SearchIndexTest, TheSameIdUnderAnotherTypeIsAnotherRow) {
  ASSERT_TRUE(index_entity(conn, "phase", "x1", "P", "phase text"));
  ASSERT_TRUE(index_entity(conn, "task", "x1", "T", "task text"));
  ASSERT_TRUE(index_entity(conn, "task", "x1", "T", "task text 2"));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"phase/x1", "P|phase text"}, {"task/x1", "T|task text 2"}}));
  ASSERT_TRUE(remove_index(conn, "phase", "x1"));
  EXPECT_EQ(rows_of("task", "x1"), 1);
}

TEST_F(SearchIndexTest, EachRecordIsReadFromItsTable) {
  ASSERT_TRUE(conn.exec("INSERT INTO project (id, name, goal_statement, description, tech_stack, constraints, non_goals) "
                        "VALUES ('pempty', 'Bare', '', '', '', '', '')"));
  const auto node = this->node("Rule", "p1", "project", "", "rule", "node body");
  struct Case {
    std::string type;
    std::string id;
    std::string expected;  // name|content
  };
  const Case cases[] = {
      {"project", "p1", R"(One|desc goal {"lang":"cpp"} ["fast"] ["slow"])"},
      {"project", "pempty", "Bare|    "},  // four separators between five empty fields
      {"phase", "ph2", R"(Second|d2 a2 b2 ["x2"] ["y2"])"},
      {"task", "t1", R"(Task one|spec1 ["c1"] ac1 ["dep1"])"},
      {"context_node", node.id, "Rule|node body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(index_entity(conn, c.type, c.id));
    EXPECT_EQ(rows()[c.type + "/" + c.id], c.expected);
  }
  auto project = project::get_project(conn, "p1");
  ASSERT_TRUE(project);
  EXPECT_EQ(project_content(*project), R"(desc goal {"lang":"cpp"} ["fast"] ["slow"])");

  const auto before = rows();
  auto unknown = index_entity(conn, "decision", "p1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().hint(), ErrorHint::Invalid);
  auto missing = index_entity(conn, "task", "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "task not found: gone");
  EXPECT_EQ(rows(), before);
}

TEST_F(SearchIndexTest, ReindexRewritesTheProjectAndEverythingUnderIt) {
  const auto active = node("Active", "p1", "project", "", "rule", "active body");
  const auto inactive = node("Inactive", "p1", "project", "", "rule", "inactive body");
  ASSERT_TRUE(conn.execute("UPDATE context_node SET active = 0 WHERE id = ?1", inactive.id));
  const auto foreign = node("Foreign", "p2", "project", "", "rule", "foreign body");
  // Stale and duplicated rows of the project, and the other project's rows, before the rebuild.
  ASSERT_TRUE(conn.execute("INSERT INTO specs_fts (entity_type, entity_id, name, content) VALUES ('task', 't1', 'old', "
                           "'old'), ('task', 't1', 'old', 'dup'), ('context_node', ?1, 'old', 'old')",
                           active.id));
  ASSERT_TRUE(index_entity(conn, "context_node", foreign.id, "Foreign", "kept as it was"));
  ASSERT_TRUE(index_entity(conn, "phase", "phother", "Other phase", "kept as well"));

  ASSERT_TRUE(reindex_project(conn, "p1"));
  const auto after = rows();
  const std::map<std::string, std::string> expected = {
      {"project/p1", R"(One|desc goal {"lang":"cpp"} ["fast"] ["slow"])"},
      {"phase/ph1", "First|d1 a1 b1 [] []"},
      {"phase/ph2", R"(Second|d2 a2 b2 ["x2"] ["y2"])"},
      {"phase/phempty", "Empty|   [] []"},
      {"task/t1", R"(Task one|spec1 ["c1"] ac1 ["dep1"])"},
      {"task/t2", "Task two|spec2 [] ac2 []"},
      {"context_node/" + active.id, "Active|active body"},
      {"context_node/" + inactive.id, "Inactive|inactive body"},
      {"context_node/" + foreign.id, "Foreign|kept as it was"},
      {"phase/phother", "Other phase|kept as well"},
  };
  EXPECT_EQ(after, expected);
  EXPECT_EQ(rows_of("task", "t1"), 1);

  // A second rebuild of an unchanged project leaves the same rows.
  ASSERT_TRUE(reindex_project(conn, "p1"));
  EXPECT_EQ(rows(), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM specs_fts"), static_cast<int64_t>(expected.size()));
}

TEST_F(SearchIndexTest, ReindexOfAProjectWithoutPhasesOrOfNoProject) {
  const auto n = node("Solo", "p2", "project", "", "rule", "solo");
  ASSERT_TRUE(conn.exec("DELETE FROM phase WHERE project_id = 'p2'"));
  ASSERT_TRUE(reindex_project(conn, "p2"));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"project/p2", "Two| g {} [] []"},
                                                        {"context_node/" + n.id, "Solo|solo"}}));

  auto missing = reindex_project(conn, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project not found: nope");
  EXPECT_EQ(count("SELECT COUNT(*) FROM specs_fts"), 2);
}

// The check answers whether a rebuild would write, and writes nothing itself: after each
// change it reports, the rebuild's own outcome agrees, and the check after it finds nothing.
TEST_F(SearchIndexTest, TheRebuildCheckFindsEveryKindOfDifferenceAndWritesNothing) {
  const auto kept = node("Kept", "p1", "project", "", "rule", "kept body");
  ASSERT_TRUE(reindex_project(conn, "p1"));
  auto changes = [&] {
    auto would = reindex_would_change(conn, "p1");
    EXPECT_TRUE(would) << would.error();
    return would && *would;
  };
  EXPECT_FALSE(changes());

  struct Case {
    std::string name;
    std::string sql;  // what happens to the index or the records behind its back
  };
  const std::vector<Case> cases = {
      {"a record without a row", "DELETE FROM specs_fts WHERE entity_type = 'task' AND entity_id = 't2'"},
      {"a changed record", "UPDATE context_node SET content = 'new body' WHERE name = 'Kept'"},
      {"a row whose record is gone",
       "INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) VALUES ('task', 'gone', 'x', 'y', '" +
           project_key("p1") + "')"},
      {"a record's second row, without the key",
       "INSERT INTO specs_fts (entity_type, entity_id, name, content) VALUES ('task', 't1', 'dup', 'dup')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.exec(c.sql));
    const auto before = rows();
    EXPECT_TRUE(changes());
    EXPECT_EQ(rows(), before);
    ASSERT_TRUE(reindex_project(conn, "p1"));
    EXPECT_NE(rows(), before);
    EXPECT_FALSE(changes());
  }
  EXPECT_EQ(rows_of("context_node", kept.id), 1);

  auto missing = reindex_would_change(conn, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project not found: nope");
}

TEST_F(SearchIndexTest, DeletedRecordsTakeTheirRowsAndRemovalThenReportsNothing) {
  ASSERT_TRUE(reindex_project(conn, "p1"));
  ASSERT_TRUE(conn.exec("DELETE FROM task WHERE id = 't1'"));
  EXPECT_EQ(rows_of("task", "t1"), 0);
  auto removed = remove_index(conn, "task", "t1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "index entry not found: task/t1");

  // Deleting the project takes the rows of everything it owned.
  ASSERT_TRUE(conn.exec("DELETE FROM project WHERE id = 'p1'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM specs_fts"), 0);
}

TEST_F(SearchIndexTest, EveryWriterFillsTheOwningProjectsKey) {
  const auto n1 = node("Node", "p1", "project", "", "rule", "text");
  const auto n2 = node("Node", "p2", "project", "", "rule", "text");
  auto key = [&](const std::string& type, const std::string& id) {
    auto stored = conn.query_optional_text("SELECT project_key FROM specs_fts WHERE entity_type = ?1 AND entity_id = ?2",
                                           type, id);
    EXPECT_TRUE(stored) << stored.error();
    return stored ? stored->value_or("(none)") : "(error)";
  };
  struct Case {
    std::string type;
    std::string id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"project", "p1", project_key("p1")},  {"phase", "ph1", project_key("p1")},
      {"task", "t1", project_key("p1")},     {"task", "tother", project_key("p2")},
      {"context_node", n1.id, project_key("p1")}, {"context_node", n2.id, project_key("p2")},
      {"task", "ghost", "(none)"},  // no such record, so no project
  };
  // The writer given the texts, and the one reading the record, fill the same key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.id);
    ASSERT_TRUE(index_entity(conn, c.type, c.id, "Name", "text"));
    EXPECT_EQ(key(c.type, c.id), c.expected);
    if (c.id == "ghost") continue;
    ASSERT_TRUE(remove_index(conn, c.type, c.id));
    ASSERT_TRUE(index_entity(conn, c.type, c.id));
    EXPECT_EQ(key(c.type, c.id), c.expected);
  }
  // A row written without a key gets it when the text is written again, even unchanged.
  ASSERT_TRUE(conn.exec("UPDATE specs_fts SET project_key = NULL WHERE entity_id = 'ph1'"));
  ASSERT_TRUE(index_entity(conn, "phase", "ph1", "Name", "text"));
  EXPECT_EQ(key("phase", "ph1"), project_key("p1"));
}

TEST_F(SearchIndexTest, ReindexRewritesOnlyWhatChangedAndDropsStrayRows) {
  ASSERT_TRUE(index_entity(conn, "phase", "phother", "Other phase", "kept"));
  ASSERT_TRUE(reindex_project(conn, "p1"));
  auto rowids = [&] {
    std::map<std::string, int64_t> out;
    auto stmt = conn.prepare("SELECT entity_type || '/' || entity_id, rowid FROM specs_fts");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) out[*stmt->text(0)] = *stmt->int64(1);
    return out;
  };
  const auto first = rowids();
  ASSERT_TRUE(reindex_project(conn, "p1"));
  EXPECT_EQ(rowids(), first);

  // One changed record, a stray row under the project's key and one under another project's.
  ASSERT_TRUE(conn.exec("UPDATE task SET spec = 'new spec' WHERE id = 't2'"));
  ASSERT_TRUE(conn.execute("INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) VALUES "
                           "('task', 'gone', 'n', 'c', ?1), ('task', 'elsewhere', 'n', 'c', ?2)",
                           project_key("p1"), project_key("p2")));
  ASSERT_TRUE(reindex_project(conn, "p1"));
  auto after = rowids();
  EXPECT_NE(after["task/t2"], first.at("task/t2"));
  EXPECT_EQ(rows()["task/t2"], "Task two|new spec [] ac2 []");
  EXPECT_FALSE(after.contains("task/gone"));
  EXPECT_TRUE(after.contains("task/elsewhere"));
  after.erase("task/t2");
  after.erase("task/elsewhere");
  auto unchanged = first;
  unchanged.erase("task/t2");
  EXPECT_EQ(after, unchanged);
}

// However a record's row came to be there twice (a second row without the key, under another
// project's key, or the same row again), a rebuild leaves it exactly one row, and a current one.
TEST_F(SearchIndexTest, ReindexLeavesOneRowPerRecordWhateverTheIndexHeld) {
  // An id that is not one token to the tokenizer is looked up another way than a hex id.
  ASSERT_TRUE(conn.exec("INSERT INTO phase (id, project_id, name, phase_order, description, acceptance_criteria, "
                        "boundary, deliverables, dependencies) VALUES ('ph-x', 'p1', 'Dashed', 4, 'dd', '', '', "
                        "'[]', '[]')"));
  const auto n = node("Node", "p1", "project", "", "rule", "node text");
  ASSERT_TRUE(reindex_project(conn, "p1"));
  struct Case {
    std::string label;
    std::string type;
    std::string id;
    std::optional<std::string> second_key;
    std::string change;  // SQL run before the rebuild, or nothing
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"second row without a key", "context_node", n.id, std::nullopt, "", "Node|node text"},
      {"second row under another project's key", "context_node", n.id, project_key("p2"), "", "Node|node text"},
      {"the same row twice", "context_node", n.id, project_key("p1"), "", "Node|node text"},
      {"changed, and a second row without a key", "context_node", n.id, std::nullopt,
       "UPDATE context_node SET content = 'new text' WHERE id = '" + n.id + "'", "Node|new text"},
      {"a task's second row without a key", "task", "t1", std::nullopt, "", R"(Task one|spec1 ["c1"] ac1 ["dep1"])"},
      {"an id of several tokens", "phase", "ph-x", std::nullopt, "", "Dashed|dd   [] []"},
      {"an id of several tokens, changed", "phase", "ph-x", project_key("p2"),
       "UPDATE phase SET description = 'ee' WHERE id = 'ph-x'", "Dashed|ee   [] []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(conn.execute("INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) "
                             "VALUES (?1, ?2, 'Old', 'stale words', ?3)",
                             c.type, c.id, c.second_key));
    ASSERT_EQ(rows_of(c.type, c.id), 2);
    if (!c.change.empty()) {
      ASSERT_TRUE(conn.exec(c.change));
    }
    ASSERT_TRUE(reindex_project(conn, "p1"));
    EXPECT_EQ(rows_of(c.type, c.id), 1);
    EXPECT_EQ(rows()[c.type + "/" + c.id], c.expected);
    auto hits = search(conn, "stale");
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_TRUE(hits->empty());
    // The rebuild after it finds nothing more to do.
    ASSERT_TRUE(reindex_project(conn, "p1"));
    EXPECT_EQ(rows_of(c.type, c.id), 1);
  }
}

TEST_F(SearchIndexTest, AFailedReindexLeavesTheIndexAsItWas) {
  ASSERT_TRUE(reindex_project(conn, "p1"));
  const auto n = node("Late", "p1", "project", "", "rule", "text");
  ASSERT_TRUE(conn.exec("UPDATE phase SET description = 'changed' WHERE id = 'ph1'"));
  // The node is read last, after the phase's row was rewritten; its content cannot be read.
  ASSERT_TRUE(conn.execute("UPDATE context_node SET content = X'00ff' WHERE id = ?1", n.id));
  const auto before = rows();
  ASSERT_FALSE(reindex_project(conn, "p1"));
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(conn.autocommit());

  // Inside a caller's transaction the rebuild nests, and the caller decides.
  ASSERT_TRUE(conn.execute("UPDATE context_node SET content = 'text' WHERE id = ?1", n.id));
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(reindex_project(conn, "p1"));
    tx->rollback();
  }
  EXPECT_EQ(rows(), before);
  ASSERT_TRUE(reindex_project(conn, "p1"));
  EXPECT_EQ(rows()["phase/ph1"], "First|changed a1 b1 [] []");
  EXPECT_EQ(rows()["context_node/" + n.id], "Late|text");
}

// Every index row, key included, rowids left out (a rebuild in steps gives new rows other ones).
std::multiset<std::string> index_rows(Connection& conn) {
  std::multiset<std::string> out;
  auto stmt = conn.prepare("SELECT entity_type, entity_id, name, content, ifnull(project_key, '-') FROM specs_fts");
  EXPECT_TRUE(stmt);
  while (*stmt->step()) {
    out.insert(*stmt->text(0) + "/" + *stmt->text(1) + "|" + *stmt->text(2) + "|" + *stmt->text(3) + "|" +
               *stmt->text(4));
  }
  return out;
}

// Applies the plan to its end, `limit` entries a step, with a merge step of `merge_pages`
// after each when given; answers the number of steps.
int apply_all(Connection& conn, ReindexPlan& plan, std::size_t limit, int merge_pages = 0) {
  int steps = 0;
  while (!plan.done()) {
    ReindexStepTimes times{-1, -1, -1};
    auto applied = apply_reindex_step(conn, plan, limit, &times);
    EXPECT_TRUE(applied) << applied.error();
    if (!applied || *applied == 0) break;
    EXPECT_GE(times.read_ms, 0);
    EXPECT_GE(times.write_ms, 0);
    EXPECT_GE(times.commit_ms, 0);
    if (merge_pages > 0) {
      EXPECT_TRUE(merge_step(conn, merge_pages));
    }
    ++steps;
  }
  return steps;
}

// Whatever the index held, the rebuild in steps leaves the index the whole rebuild leaves, in
// steps of one entry as in one step.
TEST_F(SearchIndexTest, ARebuildInStepsLeavesTheIndexTheWholeRebuildLeaves) {
  ASSERT_TRUE(conn.exec("INSERT INTO phase (id, project_id, name, phase_order, description, acceptance_criteria, "
                        "boundary, deliverables, dependencies) VALUES ('ph-x', 'p1', 'Dashed', 4, 'dd', '', '', "
                        "'[]', '[]')"));
  const auto kept = node("Kept", "p1", "project", "", "rule", "kept body");
  const auto changed = node("Changed", "p1", "project", "", "rule", "old body");
  ASSERT_TRUE(index_entity(conn, "phase", "phother", "Other phase", "kept"));
  ASSERT_TRUE(reindex_project(conn, "p1"));
  ASSERT_TRUE(conn.exec(fmt::format(
      "DELETE FROM specs_fts WHERE entity_type = 'task' AND entity_id = 't2';"
      "DELETE FROM specs_fts WHERE entity_type = 'project' AND entity_id = 'p1';"
      "UPDATE context_node SET content = 'new body' WHERE id = '{0}';"
      "INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) VALUES "
      "('task', 'gone', 'n', 'stray', '{1}'), ('task', 'elsewhere', 'n', 'c', '{2}'), "
      "('task', 't1', 'dup', 'dup', NULL), ('phase', 'ph-x', 'Old', 'stale', '{2}'), "
      "('context_node', '{3}', 'Kept', 'kept body', '{1}'), ('odd', 'thing', 'n', 'c', '{1}');",
      changed.id, project_key("p1"), project_key("p2"), kept.id)));
  const auto before = index_rows(conn);

  ASSERT_TRUE(conn.exec("SAVEPOINT whole"));
  ASSERT_TRUE(reindex_project(conn, "p1"));
  const auto whole = index_rows(conn);
  ASSERT_TRUE(conn.exec("ROLLBACK TO whole; RELEASE whole"));
  ASSERT_EQ(index_rows(conn), before);
  ASSERT_NE(whole, before);

  // The last two as the start-up back-fill runs it: the full-text table's merges turned off,
  // and merge steps of their own between the steps.
  struct Case {
    std::size_t limit;
    int merge_pages;
  };
  for (const Case c : {Case{1, 0}, Case{3, 0}, Case{1000, 0}, Case{1, 1}, Case{3, 64}}) {
    const std::size_t limit = c.limit;
    SCOPED_TRACE(fmt::format("{} a step, merges of {} pages", limit, c.merge_pages));
    ASSERT_TRUE(conn.exec("SAVEPOINT stepped"));
    if (c.merge_pages > 0) {
      ASSERT_TRUE(set_automerge(conn, false));
    }
    auto plan = plan_reindex(conn, "p1");
    ASSERT_TRUE(plan) << plan.error();
    // The stray rows under the key (the odd type's too), and the records whose rows differ.
    EXPECT_EQ(plan->strays.size(), 2u);
    EXPECT_EQ(plan->records.size(), 6u);
    EXPECT_EQ(index_rows(conn), before) << "planning wrote";
    const int steps = apply_all(conn, *plan, limit, c.merge_pages);
    EXPECT_EQ(steps, static_cast<int>((plan->size() + limit - 1) / limit));
    EXPECT_EQ(index_rows(conn), whole);
    auto again = plan_reindex(conn, "p1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 0u);
    ASSERT_TRUE(conn.exec("ROLLBACK TO stepped; RELEASE stepped"));
  }

  auto missing = plan_reindex(conn, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project not found: nope");
  std::stop_source stop;
  stop.request_stop();
  for (int i = 0; i < 1100; ++i) {
    ASSERT_TRUE(conn.execute("INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
                             "VALUES (?1, 'p1', ?1, 'rule', 'project', 'x')",
                             fmt::format("bulk{}", i)));
  }
  EXPECT_FALSE(plan_reindex(conn, "p1", stop.get_token())) << "a stop asked for while reading";
}

// A rebuild in steps turns the full-text table's own merging off and merges in steps: with it
// off, each commit leaves a segment of its own; merge steps merge them (each answering whether
// it found work) until none is left, and the index answers as before. The setting is stored in
// the index, read back as off until it is turned on again.
TEST_F(SearchIndexTest, MergesTurnedOffAreMadeInStepsAndTurnedBackOn) {
  auto off = automerge_off(conn);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off) << "a new index merges at each commit";
  ASSERT_TRUE(set_automerge(conn, false));
  EXPECT_TRUE(*automerge_off(conn));
  EXPECT_EQ(*conn.query_optional_int64("SELECT v FROM specs_fts_config WHERE k = 'automerge'"), 0);

  // One commit a row: forty segments, none merged.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(conn.execute("INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
                             "VALUES (?1, 'p1', ?1, 'rule', 'project', ?2)",
                             fmt::format("seg{}", i), fmt::format("segment word{} common", i)));
    ASSERT_TRUE(index_entity(conn, "context_node", fmt::format("seg{}", i)));
  }
  const auto before = rows();
  const auto hits = search(conn, "common");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), std::size_t{kSearchLimit});

  auto first = merge_step(conn, 4);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first) << "forty segments and nothing to merge";
  int more = 0;
  for (; more < 1000; ++more) {
    auto merged = merge_step(conn, 4);
    ASSERT_TRUE(merged) << merged.error();
    if (!*merged) break;
  }
  EXPECT_LT(more, 1000) << "merge steps never ran out of work";
  EXPECT_FALSE(*merge_step(conn, 1000)) << "work left after a step that found none";
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(*search(conn, "common"), *hits);
  EXPECT_EQ(search(conn, "word7")->size(), 1u);

  ASSERT_TRUE(set_automerge(conn, true));
  EXPECT_FALSE(*automerge_off(conn));
  EXPECT_EQ(*conn.query_optional_int64("SELECT v FROM specs_fts_config WHERE k = 'automerge'"), 4);
  EXPECT_EQ(*conn.query_optional_int64("SELECT v FROM specs_fts_config WHERE k = 'crisismerge'"), 16);
}

// What writers do between the reading of a plan and its steps is kept: each step writes the
// record as it reads then, leaves a row its writer already wrote, and deletes only a stray row
// that is still that stray.
TEST_F(SearchIndexTest, ARebuildInStepsKeepsWhatWasWrittenMeanwhile) {
  ASSERT_TRUE(reindex_project(conn, "p1"));
  const auto late_id = std::string("late0node");
  struct Case {
    std::string label;
    std::string before_plan;                            // makes the rebuild needed
    std::function<void()> meanwhile;                    // between the plan and its steps
    std::string type, id;                               // the entity looked at after
    std::vector<std::string> expected;                  // its rows, "name|content|key"
  };
  auto row_of = [&](const std::string& type, const std::string& id) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(
        "SELECT name, content, ifnull(project_key, '-') FROM specs_fts WHERE entity_type = ?1 AND entity_id = ?2");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_all(type, id));
    while (*stmt->step()) out.push_back(*stmt->text(0) + "|" + *stmt->text(1) + "|" + *stmt->text(2));
    return out;
  };
  const std::string k1 = project_key("p1");
  const std::vector<Case> cases = {
      {"a record written after the plan, its row not yet",
       "DELETE FROM specs_fts WHERE entity_type = 'task' AND entity_id = 't2'",
       [&] { ASSERT_TRUE(conn.exec("UPDATE task SET spec = 'newer' WHERE id = 't2'")); }, "task", "t2",
       {"Task two|newer [] ac2 []|" + k1}},
      {"a record written and indexed by its writer after the plan",
       "UPDATE task SET spec = 'planned' WHERE id = 't2'",
       [&] {
         ASSERT_TRUE(conn.exec("UPDATE task SET spec = 'newest' WHERE id = 't2'"));
         ASSERT_TRUE(index_entity(conn, "task", "t2"));
       },
       "task", "t2", {"Task two|newest [] ac2 []|" + k1}},
      {"a record deleted after the plan", "UPDATE task SET spec = 'planned' WHERE id = 't1'",
       [&] { ASSERT_TRUE(conn.exec("DELETE FROM task WHERE id = 't1'")); }, "task", "t1", {}},
      {"a stray whose record came into the project after the plan",
       "INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) VALUES ('context_node', '" +
           late_id + "', 'Old', 'stale', '" + k1 + "')",
       [&] {
         ASSERT_TRUE(conn.execute("INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
                                  "VALUES (?1, 'p1', 'Late', 'rule', 'project', 'late body')",
                                  late_id));
       },
       "context_node", late_id, {"Late|late body|" + k1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(conn.exec("SAVEPOINT meanwhile"));
    ASSERT_TRUE(conn.exec(c.before_plan));
    auto plan = plan_reindex(conn, "p1");
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_GT(plan->size(), 0u);
    c.meanwhile();
    apply_all(conn, *plan, 1);
    EXPECT_EQ(row_of(c.type, c.id), c.expected);
    auto would = reindex_would_change(conn, "p1");
    ASSERT_TRUE(would) << would.error();
    EXPECT_FALSE(*would) << "the steps left the index short of the records";
    ASSERT_TRUE(conn.exec("ROLLBACK TO meanwhile; RELEASE meanwhile"));
  }

  // A stray row deleted after the plan whose rowid a writer then gave to another entity's row:
  // that row stays.
  ASSERT_TRUE(conn.execute("INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) "
                           "VALUES ('task', 'gone', 'n', 'stray', ?1)",
                           k1));
  const int64_t stray_rowid = *conn.query_int64("SELECT max(rowid) FROM specs_fts");
  auto plan = plan_reindex(conn, "p1");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->strays.size(), 1u);
  ASSERT_TRUE(conn.execute("DELETE FROM specs_fts WHERE rowid = ?1", stray_rowid));
  const auto reused = node("Reused", "p1", "project", "", "rule", "reused body");
  ASSERT_TRUE(index_entity(conn, "context_node", reused.id));
  ASSERT_EQ(*conn.query_int64("SELECT max(rowid) FROM specs_fts"), stray_rowid) << "the rowid was not given again";
  apply_all(conn, *plan, 1);
  EXPECT_EQ(row_of("context_node", reused.id), (std::vector<std::string>{"Reused|reused body|" + k1}));
}

}  // namespace
}  // namespace quorvane::db::search
