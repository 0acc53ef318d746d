/*
 * Checks how the planning state in an SQLite database becomes one compact JSON document, and when
 * snapshots of it are stored. The same state is read in three ways: collect_project_state gives
 * the whole document, collect_records hands records to a callback, and collect_parts gives hashed
 * parts with a row from which snapshot_store::assemble rebuilds the document. The tests plant a
 * state, add or damage rows through SQL, then compare the output with literals, with the records'
 * own JSON or with another of the three. The snapshot tests read from main_db and look for the
 * result in version_db.
 */
#include "db/auto_snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/hook.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/snapshot_fixture.h"

namespace quorvane::db::auto_snapshot {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Ids = std::vector<std::string>;

// Adds nothing to its base and gives the suite its name; the databases and helpers that the tests
// use undeclared come with the base.
class AutoSnapshotTest : public testing::SnapshotDbTest {};

// The whole text is compared, so a member without records must still appear, as [], and in its
// fixed place.
TEST_F(AutoSnapshotTest, AnEmptyDatabaseGivesTheEightEmptyArraysInOrder) {
  auto document = collect_project_state(main_db);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(*document,
            R"({"projects":[],"phases":[],"tasks":[],"decisions":[],"hooks":[],"context_nodes":[],)"
            R"("context_edges":[],"file_mappings":[]})");
}

TEST_F(AutoSnapshotTest, TheDocumentHoldsEveryRecordInItsOrderEachEdgeOnceAndNoToken) {
  plant_planning_state();
  auto document = collect_project_state(main_db);
  ASSERT_TRUE(document) << document.error();
  // ordered_json keeps members as they stand in the text. Plain json sorts keys by name, which
  // would break the dump comparison and hide a wrong member order.
  const auto parsed = ordered_json::parse(*document);
  EXPECT_EQ(parsed.dump(), *document);  // compact

  Ids members;
  for (const auto& [key, value] : parsed.items()) members.push_back(key);
  EXPECT_EQ(members, (Ids{"projects", "phases", "tasks", "decisions", "hooks", "context_nodes", "context_edges",
                          "file_mappings"}));
  EXPECT_EQ(ids_in(parsed, "projects"), (Ids{"p1", "p2"}));
  EXPECT_EQ(ids_in(parsed, "phases"), (Ids{"ph1", "ph2", "ph3"}));
  // t2 before t1 shows that tasks do not come in id order.
  EXPECT_EQ(ids_in(parsed, "tasks"), (Ids{"t2", "t1", "t3"}));
  EXPECT_EQ(ids_in(parsed, "decisions"), (Ids{"d1"}));
  EXPECT_EQ(ids_in(parsed, "hooks"), (Ids{"h_high", "h_low"}));
  EXPECT_EQ(ids_in(parsed, "context_nodes"), (Ids{"n1", "n2", "n3"}));
  // n1 lists both edges; n2 and n3 meet them again and add nothing.
  EXPECT_EQ(ids_in(parsed, "context_edges"), (Ids{"e12", "e31"}));
  EXPECT_EQ(ids_in(parsed, "file_mappings"), (Ids{"m1", "m3"}));

  // Each record in its own JSON form, the project without its token.
  for (const auto& record : parsed["projects"]) EXPECT_EQ(record["mcp_token"], "");
  // The raw text is searched as well, so a token that leaked into another member would also be
  // found.
  EXPECT_EQ(document->find(kTokenP1), std::string::npos);
  auto p1 = project::get_project(main_db, "p1");
  ASSERT_TRUE(p1);
  // The database row keeps its token and the document blanks it, so the record must be blanked
  // before the two can be equal.
  p1->mcp_token.clear();
  EXPECT_EQ(parsed["projects"][0], ordered_json(*p1));
  auto hook = hook::get_hook(main_db, "h_low");
  ASSERT_TRUE(hook);
  EXPECT_EQ(parsed["hooks"][1], ordered_json(*hook));
  auto edge = context_edge::get_context_edge(main_db, "e31");
  ASSERT_TRUE(edge);
  EXPECT_EQ(parsed["context_edges"][1], ordered_json(*edge));
}

// A failed edge listing costs one node its edges and the collection still succeeds. n1 touches
// both e12 and e31, but e31 is not lost with n1's listing because its other end brings it in. The
// blob x'00' is what stops created_at from reading as text.
TEST_F(AutoSnapshotTest, ANodeWhoseEdgesCannotBeListedOnlyLosesThoseEdges) {
  plant_planning_state();
  // e12 no longer reads as an edge: listing n1's or n2's edges fails; n3 still lists e31.
  ASSERT_TRUE(main_db.exec("UPDATE context_edge SET created_at = x'00' WHERE id = 'e12'"));
  auto document = collect_project_state(main_db);
  ASSERT_TRUE(document) << document.error();
  const auto parsed = json::parse(*document);
  EXPECT_EQ(ids_in(parsed, "context_edges"), (Ids{"e31"}));
  // The nodes whose edges could not be listed stay in the document themselves.
  EXPECT_EQ(ids_in(parsed, "context_nodes"), (Ids{"n1", "n2", "n3"}));
}

// Edge order follows the walk over the nodes and not the edges' own times: e20 is from 01-01 yet
// comes fourth, after e0a from 01-12, because n1 does not touch it. A node lists incoming edges
// too, which is why e20, whose source is n2, already appears at its target n0.
TEST_F(AutoSnapshotTest, EachEdgeComesAtTheFirstNodeThatListsItInThatNodesOrder) {
  plant_planning_state();
  // p1's nodes in document order: n1 (01-10), then n0 and n2 (both 01-11, by id). Each node
  // lists its edges by time, then id; an edge already written is not written again.
  ASSERT_TRUE(main_db.exec(R"sql(
INSERT INTO context_node (id, project_id, name, type, scope_level, content, created_at, updated_at) VALUES
  ('n0', 'p1', 'Zero', 'rule', 'project', 'z', '2024-01-11T00:00:00.000Z', '2024-01-11T00:00:00.000Z');
INSERT INTO context_edge (id, source_node_id, target_node_id, relationship, created_at) VALUES
  ('e0a', 'n1', 'n0', 'related_to', '2024-01-12T00:00:00.000Z'),
  ('e20', 'n2', 'n0', 'depends_on', '2024-01-01T00:00:00.000Z'),
  ('e03', 'n0', 'n3', 'depends_on', '2024-01-20T00:00:00.000Z'),
  ('e32', 'n3', 'n2', 'depends_on', '2024-01-05T00:00:00.000Z'),
  ('e22', 'n2', 'n2', 'supersedes', '2024-01-09T00:00:00.000Z');
)sql"));
  auto document = collect_project_state(main_db);
  ASSERT_TRUE(document) << document.error();
  // n1: e0a and e12 (same time, by id), e31; n0: e20, (e0a), e03; n2: (e20), e32, e22 (a
  // self-edge, once), (e12); p2's n3 adds nothing new.
  EXPECT_EQ(ids_in(json::parse(*document), "context_edges"), (Ids{"e0a", "e12", "e31", "e20", "e03", "e32", "e22"}));
}

// The walk goes project by project, so node times are compared within a project and not across
// them. aa (01-03) is older than za (01-05), and one walk over the nodes by time would give e1,
// e3, e2. Since pz comes first, za brings e2 and e3 although both start in pa.
TEST_F(AutoSnapshotTest, AnEdgeBetweenProjectsComesWithTheOlderProjectWhateverTheirIds) {
  // Projects come oldest first; here the older one has the id that sorts last.
  ASSERT_TRUE(main_db.exec(fmt::format(R"sql(
INSERT INTO project (id, name, goal_statement, created_at, updated_at, mcp_token) VALUES
  ('pz', 'Older', 'g', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z', '{}'),
  ('pa', 'Newer', 'g', '2024-01-02T00:00:00.000Z', '2024-01-02T00:00:00.000Z', '{}');
INSERT INTO context_node (id, project_id, name, type, scope_level, content, created_at, updated_at) VALUES
  ('za', 'pz', 'Z', 'rule', 'project', 'z', '2024-01-05T00:00:00.000Z', '2024-01-05T00:00:00.000Z'),
  ('aa', 'pa', 'A', 'rule', 'project', 'a', '2024-01-03T00:00:00.000Z', '2024-01-03T00:00:00.000Z'),
  ('ab', 'pa', 'B', 'rule', 'project', 'b', '2024-01-04T00:00:00.000Z', '2024-01-04T00:00:00.000Z');
INSERT INTO context_edge (id, source_node_id, target_node_id, relationship, created_at) VALUES
  ('e1', 'aa', 'ab', 'depends_on', '2024-01-06T00:00:00.000Z'),
  ('e2', 'ab', 'za', 'related_to', '2024-01-07T00:00:00.000Z'),
  ('e3', 'aa', 'za', 'supersedes', '2024-01-08T00:00:00.000Z');
)sql",
                                       kTokenP1, kTokenP2)));
  auto document = collect_project_state(main_db);
  ASSERT_TRUE(document) << document.error();
  // pz's za lists e2 and e3 first; pa's aa then lists e1.
  EXPECT_EQ(ids_in(json::parse(*document), "context_edges"), (Ids{"e2", "e3", "e1"}));
}

// Each case is collected four times, as records and as parts, without and then with a second
// connection. The helper may change how the work is shared but not the records, their order, the
// parts or the error.
TEST_F(AutoSnapshotTest, AHelperConnectionGivesTheSameRecordsAndTheSameFailures) {
  struct Case {
    std::string label;
    std::string sql;
    // Whether collecting must return an error; the unreadable edge is damage that must not.
    bool fails;
  };
  const std::vector<Case> cases = {
      {"nothing wrong", "", false},
      {"an unreadable edge", "UPDATE context_edge SET created_at = x'00' WHERE id = 'e12'", false},
      {"a mapping's pattern not UTF-8 (read beside the nodes)",
       "UPDATE file_mapping SET glob_pattern = CAST(x'eda080' AS TEXT) WHERE id = 'm3'", true},
      {"a node's content not UTF-8", "UPDATE context_node SET content = CAST(x'c0af' AS TEXT) WHERE id = 'n2'", true},
      {"a phase that cannot be listed", "UPDATE phase SET phase_order = 'x' WHERE id = 'ph3'", true},
  };
  struct Collected {
    std::vector<std::string> records;  // member, id and text of each, in order
    std::optional<QuorvaneError> error;
  };
  // The views are formatted into owned strings at once, so the result does not depend on how long
  // they stay valid. Records received before an error are kept beside it.
  auto collect = [](Connection& conn, Connection* helper) {
    Collected out;
    auto status = collect_records(conn, helper, [&out](int member, std::string_view id, std::string_view text) {
      out.records.push_back(fmt::format("{} {} {}", member, id, text));
      return Status{};
    });
    if (!status) out.error = status.error();
    return out;
  };
  // The same state as parts: with a helper, the parts of what it reads are cut on its thread.
  struct Cut {
    std::string row;
    std::map<std::string, std::string> parts;  // every part handed over, by hash
    std::optional<QuorvaneError> error;
  };
  // Parts are keyed by hash, so one handed over twice counts once and the order of the batches
  // plays no part in the comparison.
  auto cut = [](Connection& conn, Connection* helper) {
    Cut out;
    auto row = collect_parts(conn, helper, [&out](std::vector<snapshot_store::Part>& batch) {
      for (auto& part : batch) out.parts.emplace(part.hash, std::move(part.body));
      return Status{};
    });
    if (row) {
      out.row = *row;
    } else {
      out.error = row.error();
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Damage from the previous case would carry over, so the state is planted anew. Rows that
    // refer to others go first: mappings and edges before nodes, projects last.
    ASSERT_TRUE(main_db.exec("DELETE FROM file_mapping; DELETE FROM context_edge; DELETE FROM context_node; "
                             "DELETE FROM hook; DELETE FROM decision_log; DELETE FROM task; DELETE FROM phase; "
                             "DELETE FROM project"));
    plant_planning_state();
    // More mappings than nodes, so that the helper's part is still being read when the nodes end,
    // and long enough patterns that they fill several parts.
    for (int i = 0; i < 200; ++i) {
      // Three-digit padding makes the ids sort as text in number order (mx002 before mx010), which
      // matters as these rows share one timestamp. At over 400 bytes a pattern, the 200 rows hold
      // more than 80,000 bytes.
      ASSERT_TRUE(main_db.execute("INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id, created_at) "
                                  "VALUES (?1, 'p1', ?2, 'n2', '2024-01-15T00:00:00.000Z')",
                                  fmt::format("mx{:03}", i), fmt::format("gen/{}/{}/**", i, std::string(400, 'g'))));
    }
    if (!c.sql.empty()) {
      ASSERT_TRUE(main_db.exec(c.sql));
    }
    const Collected alone = collect(main_db, nullptr);
    // Ties the run without a helper to the expected outcome; otherwise two runs that were wrong in
    // the same way would pass the comparisons below.
    ASSERT_EQ(alone.error.has_value(), c.fails);
    const Cut cut_alone = cut(main_db, nullptr);
    ASSERT_EQ(cut_alone.error.has_value(), c.fails);

    // Opens the database file a second time. SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking
    // of the connection, so two threads must not use this one at the same time.
    auto helper = Connection::open((dir / "quorvane.db").string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    ASSERT_TRUE(helper) << helper.error();
    // A plain BEGIN is deferred: each connection's view is fixed at its first read, not here. The
    // test writes nothing before the rollbacks, so both see the same state.
    ASSERT_TRUE(main_db.exec("BEGIN"));
    ASSERT_TRUE(helper->exec("BEGIN"));
    const Collected helped = collect(main_db, &*helper);
    const Cut cut_helped = cut(main_db, &*helper);
    ASSERT_TRUE(helper->exec("ROLLBACK"));
    // Nothing was written, so nothing is lost. Left open, this transaction would make the next
    // case's BEGIN fail, since SQLite does not nest them.
    ASSERT_TRUE(main_db.exec("ROLLBACK"));

    // The same row and parts, and the row puts the document back from them.
    ASSERT_EQ(cut_helped.error.has_value(), cut_alone.error.has_value());
    if (cut_alone.error) {
      EXPECT_EQ(cut_helped.error->display(), cut_alone.error->display());
    } else {
      EXPECT_EQ(cut_helped.row, cut_alone.row);
      // Wrapped in EXPECT_TRUE so that a mismatch does not print all the long bodies.
      EXPECT_TRUE(cut_helped.parts == cut_alone.parts);
      // The mappings, read beside the nodes, fill several parts.
      EXPECT_GE(std::count_if(cut_helped.parts.begin(), cut_helped.parts.end(),
                              [](const auto& part) { return part.second.starts_with(R"({"id":"mx)"); }),
                2);
      // Bodies go back in the order the hashes are asked for. at() throws on a hash that was never
      // handed over, so a row naming a missing part fails the test.
      auto document = snapshot_store::assemble(cut_helped.row, [&](const std::vector<std::string>& hashes) {
        std::vector<std::string> bodies;
        for (const auto& hash : hashes) bodies.push_back(cut_helped.parts.at(hash));
        return Result<std::vector<std::string>>(std::move(bodies));
      });
      ASSERT_TRUE(document) << document.error();
      EXPECT_TRUE(*document == *collect_project_state(main_db)) << "the parts do not give back the document";
    }

    // Compared in failing cases too: both runs must have delivered the same records before they
    // stopped.
    EXPECT_EQ(helped.records, alone.records);
    ASSERT_EQ(helped.error.has_value(), alone.error.has_value());
    if (alone.error) {
      EXPECT_EQ(helped.error->kind(), alone.error->kind());
      EXPECT_EQ(helped.error->display(), alone.error->display());
    }
  }
}

// The updated values need care in JSON: a newline, a tab, quotes, a backslash, control characters,
// multi-byte characters and a whole-number confidence. Backslashes pass unchanged through the C++
// raw string and the SQL literal, so 'src\auth\' really ends in one.
TEST_F(AutoSnapshotTest, NodesEdgesAndMappingsAreEachTheirRecordsOwnText) {
  plant_planning_state();
  ASSERT_TRUE(main_db.exec(R"sql(
UPDATE context_node SET content = 'line one' || char(10) || char(9) || '"quoted" \ caf' || char(233) || ' ' ||
  char(128512) || char(1) || char(127), scope_name = 'a/b', task_id = 't1', active = 0 WHERE id = 'n2';
UPDATE context_edge SET origin = 'auto', confidence = 0.85, last_verified_at = '2024-02-01T00:00:00.000Z',
  signals_json = '{"overlap":["src/**"]}' WHERE id = 'e12';
UPDATE context_edge SET confidence = 1 WHERE id = 'e31';
UPDATE file_mapping SET glob_pattern = 'src\auth\' || char(8364) || '/**' WHERE id = 'm1';
)sql"));
  struct Written {
    int member;
    std::string id, text;
  };
  // Records are copied out first, so the lookups below run after the collection has ended and not
  // inside its callback.
  std::vector<Written> written;
  ASSERT_TRUE(collect_records(main_db, [&written](int member, std::string_view id, std::string_view text) -> Status {
    written.push_back({member, std::string(id), std::string(text)});
    return {};
  }));
  int checked = 0;
  for (const auto& record : written) {
    SCOPED_TRACE(record.id);
    std::optional<std::string> expected;
    // The callback's member number is an index into kMembers.
    const std::string_view member = snapshot_store::kMembers[record.member];
    if (member == "context_nodes") expected = ordered_json(*context_node::get_context_node(main_db, record.id)).dump();
    if (member == "context_edges") expected = ordered_json(*context_edge::get_context_edge(main_db, record.id)).dump();
    if (member == "file_mappings") {
      // Mappings are looked up through their project, m1 in p1 and the other in p2. The size check
      // makes front() the very record meant.
      auto mappings = file_mapping::list_file_mappings(main_db, record.id == "m1" ? "p1" : "p2");
      ASSERT_TRUE(mappings);
      ASSERT_EQ(mappings->size(), 1u);
      expected = ordered_json(mappings->front()).dump();
    }
    // Members other than these three set no expected text and are passed over.
    if (!expected) continue;
    EXPECT_EQ(record.text, *expected);
    ++checked;
  }
  // Without this count the test would also pass if no node, edge or mapping had been delivered.
  EXPECT_EQ(checked, 3 + 2 + 2);  // n1 n2 n3, e12 e31, m1 m3
}

TEST_F(AutoSnapshotTest, TextThatIsNotUtf8FailsTheCollectionWithASerializationError) {
  struct Case {
    std::string label;
    std::string sql;
  };
  // CAST from a blob to TEXT keeps the bytes unchecked, which is how such text gets into a row. ff
  // never occurs in UTF-8, c0 af is an overlong slash and ed a0 80 an encoded surrogate.
  const std::vector<Case> cases = {
      {"a project's name", "UPDATE project SET name = CAST(x'416cff' AS TEXT) WHERE id = 'p2'"},
      {"a node's content", "UPDATE context_node SET content = CAST(x'c0af' AS TEXT) WHERE id = 'n2'"},
      {"a mapping's pattern", "UPDATE file_mapping SET glob_pattern = CAST(x'eda080' AS TEXT) WHERE id = 'm3'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without a fresh state the first case's bad project name would still be there, and the later
    // cases would fail for that reason instead of their own.
    ASSERT_TRUE(main_db.exec("DELETE FROM file_mapping; DELETE FROM context_edge; DELETE FROM context_node; "
                             "DELETE FROM hook; DELETE FROM decision_log; DELETE FROM task; DELETE FROM phase; "
                             "DELETE FROM project"));
    plant_planning_state();
    ASSERT_TRUE(main_db.exec(c.sql));
    auto document = collect_project_state(main_db);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().kind(), ErrorKind::Serialization) << document.error();
  }
}

// Bad bytes that fail the whole collection in a node or a mapping cost an edge only its place. The
// column still reads as text here, unlike a blob timestamp, but the outcome is the same: e12 is
// gone and e31 stays.
TEST_F(AutoSnapshotTest, AnEdgeWhoseTextIsNotUtf8IsLeftOutAsAnUnreadableOne) {
  plant_planning_state();
  ASSERT_TRUE(main_db.exec("UPDATE context_edge SET signals_json = CAST(x'7b22ff227d' AS TEXT) WHERE id = 'e12'"));
  auto document = collect_project_state(main_db);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(ids_in(json::parse(*document), "context_edges"), (Ids{"e31"}));
}

TEST_F(AutoSnapshotTest, AnyOtherListingFailureStoresNothing) {
  plant_planning_state();
  // Sixty events are past the threshold of fifty, so the check goes on to collect. With too few it
  // would succeed with no snapshot and never meet the damaged phase.
  log_events(60);
  ASSERT_TRUE(main_db.exec("UPDATE phase SET phase_order = 'x' WHERE id = 'ph3'"));
  auto checked = check_event_count_snapshot(main_db, version_db);
  ASSERT_FALSE(checked);
  // The phase cannot be read as a record, which counts as a Database error; text that reads but is
  // not UTF-8 gives Serialization.
  EXPECT_EQ(checked.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(create_milestone_snapshot(main_db, version_db, "milestone: phase 'Only' completed"));
  EXPECT_TRUE(snapshots().empty());
}

TEST_F(AutoSnapshotTest, TheEventCountTakesOneSnapshotAtFiftyEventsSinceTheNewest) {
  plant_planning_state();
  log_events(49);
  auto none = check_event_count_snapshot(main_db, version_db);
  ASSERT_TRUE(none) << none.error();
  // No snapshot due is a success holding an empty optional, not an error.
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(snapshots().empty());

  log_events(1);
  auto taken = check_event_count_snapshot(main_db, version_db);
  ASSERT_TRUE(taken) << taken.error();
  // Two layers: the Result succeeded, and the optional inside it holds the new snapshot's id.
  ASSERT_TRUE(*taken);
  auto stored = snapshots();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, **taken);
  EXPECT_EQ(stored[0].trigger, "auto");
  EXPECT_EQ(stored[0].label, "auto: event threshold reached");
  auto document = collect_project_state(main_db);
  ASSERT_TRUE(document);
  // The planning state has not changed since the snapshot, so collecting again must give the
  // stored text byte for byte.
  EXPECT_EQ(stored[0].project_state, *document);

  // The count starts again after the newest snapshot.
  auto again = check_event_count_snapshot(main_db, version_db);
  ASSERT_TRUE(again);
  // All fifty events are still in the log, but they no longer count once a snapshot follows them.
  EXPECT_EQ(*again, std::nullopt);
}

TEST_F(AutoSnapshotTest, OnlyEventsStampedAfterTheNewestSnapshotCount) {
  // The row with the later time is inserted first and so gets the lower id, which sets newest by
  // id apart from newest by time.
  ASSERT_TRUE(version_db.exec(
      "INSERT INTO spec_snapshot (timestamp, project_state, trigger) VALUES "
      "('2024-05-01T00:00:00.000Z', '{}', 'manual'), ('2024-03-01T00:00:00.000Z', '{}', 'milestone')"));
  // Newest means the highest id, whatever its time: the count starts at 2024-03-01.
  struct Case {
    std::string label;
    int events;
    std::string at;
    bool taken;
  };
  // The cases build on one another, so their order matters. Sixty events at the snapshot's own
  // time count as 0, because the comparison is strict; 49 a millisecond later make 49; one more
  // makes 50 and takes the snapshot. Counting from 2024-05-01 instead would leave them all out.
  const std::vector<Case> cases = {
      {"stamped exactly at the snapshot", 60, "2024-03-01T00:00:00.000Z", false},
      {"49 later", 49, "2024-03-01T00:00:00.001Z", false},
      {"the fiftieth later", 1, "2024-04-01T00:00:00.000Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_events(c.events, c.at);
    auto checked = check_event_count_snapshot(main_db, version_db);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->has_value(), c.taken);
  }
  // The two rows inserted above and the one taken by the last case.
  EXPECT_EQ(snapshots().size(), 3u);
}

// No events are logged here: a milestone snapshot does not wait for the event count. The label is
// stored as given, quotes included.
TEST_F(AutoSnapshotTest, AMilestoneSnapshotCarriesItsLabel) {
  plant_planning_state();
  auto id = create_milestone_snapshot(main_db, version_db, "milestone: phase 'Build' completed");
  ASSERT_TRUE(id) << id.error();
  auto stored = version::get_snapshot(version_db, *id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->trigger, "milestone");
  EXPECT_EQ(stored->label, "milestone: phase 'Build' completed");
  EXPECT_EQ(ids_in(json::parse(stored->project_state), "projects"), (Ids{"p1", "p2"}));
}

}  // namespace
}  // namespace quorvane::db::auto_snapshot
