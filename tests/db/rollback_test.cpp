/*
 * Checks that a stored snapshot of the planning state can be read and written back into the main
 * database. Reader tests feed document text to parse_project_state, or in pieces to
 * read_project_state, and expect records or an exact refusal. Database tests plant a state, store
 * it in version_db, change main_db and restore, then compare the collected state, raw rows, search
 * hits, events and change journal with what is expected. The last tests split a restore in two: a
 * plan is read on a second connection while a watch on the writing connection gathers the rows
 * changed since, and the restore takes both.
 */
#include "db/rollback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "db/auto_snapshot.h"
#include "db/search.h"
#include "db/read_transaction.h"
#include "db/snapshot_fixture.h"
#include "support/fault_vfs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::db::rollback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Ids = std::vector<std::string>;

// Adds snapshot helpers to the planted databases of the base fixture. main_db holds the planning
// tables that a restore rewrites; version_db holds the snapshots and the events that a restore
// logs.
class RollbackDbTest : public testing::SnapshotDbTest {
 protected:
  // The current planning state stored as a snapshot; answers its id.
  int64_t take_snapshot() {
    // These helpers use EXPECT and not ASSERT because a fatal assertion can only return from a
    // void function. A failure is recorded and the helper goes on with a stand-by value: an empty
    // document here, -1 for an id in store, a null json in current_state.
    auto document = auto_snapshot::collect_project_state(main_db);
    EXPECT_TRUE(document) << document.error();
    return store(document ? *document : std::string());
  }
  // Stores the text as given without parsing it, so tests can store documents that a restore will
  // refuse.
  int64_t store(const std::string& document) {
    auto id = version::create_snapshot(version_db, document, "manual", std::nullopt);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : -1;
  }
  // Parsed json is compared rather than text, so the order of members does not matter but the
  // order of the records in each list does.
  json current_state() {
    auto document = auto_snapshot::collect_project_state(main_db);
    EXPECT_TRUE(document) << document.error();
    return document ? json::parse(*document) : json();
  }

  // Every row of every table of a database, each as the text of its values, in rowid order.
  static std::map<std::string, std::vector<std::string>> all_rows(Connection& conn) {
    std::map<std::string, std::vector<std::string>> rows;
    // Names beginning with sqlite_ are SQLite's own bookkeeping tables. Everything else of type
    // table is listed, including a full-text table and the shadow tables that back it.
    auto tables = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(tables);
    while (tables && *tables->step()) {
      const std::string table = *tables->text(0);
      auto select = conn.prepare(fmt::format("SELECT * FROM \"{}\"", table));
      EXPECT_TRUE(select) << select.error();
      // Taking the entry before reading any row gives an empty table its own key, so a table that
      // was emptied differs from one that was never there.
      auto& out = rows[table];
      while (select && *select->step()) {
        std::string row;
        for (int i = 0; i < select->column_count(); ++i) {
          // The pointer belongs to the statement and lasts only until the next step or conversion,
          // so its text is copied into row at once. A null pointer stands for an SQL NULL.
          const auto* text = sqlite3_column_text(select->get(), i);
          row += text ? reinterpret_cast<const char*>(text) : "NULL";
          row += '|';
        }
        out.push_back(std::move(row));
      }
    }
    return rows;
  }

  // Rows that hang from p1 without being planning data.
  void attach_project_data() {
    // Several of these rows point at planning rows: the change event at n1, t1 and m1, the report
    // at t1, the edge event at e12. If a restore deleted a surviving row and inserted it again
    // instead of keeping it, foreign key actions could clear or remove what is attached here.
    ASSERT_TRUE(main_db.exec(R"sql(
INSERT INTO repo_connection (id, project_id, path) VALUES ('rc1', 'p1', '/repos/alpha');
INSERT INTO change_event (id, project_id, source, change_type, file_path, matched_node_id, matched_task_id,
                          matched_file_mapping_id)
  VALUES ('ce1', 'p1', 'file_watch', 'file_modify', 'src/auth/login.rs', 'n1', 't1', 'm1');
INSERT INTO topology_node (id, project_id, kind, name) VALUES ('tn1', 'p1', 'module', 'auth');
INSERT INTO fs_snapshot (project_id, relative_path, size, mtime_ms) VALUES ('p1', 'src/auth/login.rs', 10, 1);
INSERT INTO task_report (id, task_id, definitions, premises, analysis, counterexample, formal_conclusion, answer)
  VALUES ('tr1', 't1', 'd', 'p', 'a', 'c', 'f', 'YES');
INSERT INTO edge_change_event (id, project_id, derive_run_id, source_node_id, target_node_id, relationship, action,
                               prior_edge_id)
  VALUES ('ec1', 'p1', 'run', 'n1', 'n2', 'depends_on', 'add', 'e12');
)sql"));
  }

  // Answers only the restore events logged for one project, so events of other types do not upset
  // the counts the tests make.
  std::vector<version::SpecEvent> restore_events(const std::string& project_id) {
    auto events = version::get_events(version_db, "project", project_id, std::nullopt);
    EXPECT_TRUE(events) << events.error();
    std::vector<version::SpecEvent> restores;
    for (const auto& event : events ? *events : std::vector<version::SpecEvent>{}) {
      if (event.event_type == "restore") restores.push_back(event);
    }
    return restores;
  }
};

// One refused document: a label for the trace, the text to read, and the whole message expected,
// compared for equality and not by a part of it.
struct RefusalCase {
  std::string label, text, message;
};

// Documents the reader refuses, each with its refusal: it ends with the line and column of its
// fault, just past the value or member name concerned.
std::vector<RefusalCase> refusal_cases() {
  // Seven of the eight members, exactly 100 characters long. With the opening brace in front, the
  // next character is column 101, which is how the columns below can be checked by hand. Changing
  // this text shifts all the messages that build on it.
  const std::string lists =
      R"("projects":[],"phases":[],"tasks":[],"decisions":[],"hooks":[],"context_nodes":[],"context_edges":[])";
  // Columns count from 1. Closing straight after lists puts the brace at 102, where the missing
  // member is noticed. Adding an empty file_mappings takes 19 characters more and ends at 120, and
  // the nine of a comma and a second "phases" name end at 129. A record with only an id opens at
  // 120 and closes at 129, where its missing project_id is reported.
  return {
      {"a member missing", "{" + lists + "}", "missing field `file_mappings` at line 1 column 102"},
      {"a member twice", "{" + lists + R"(,"file_mappings":[],"phases":[]})",
       "duplicate field `phases` at line 1 column 129"},
      {"a record key twice", "{" + lists + R"(,"file_mappings":[{"id":"m","id":"m"}]})",
       "duplicate field `id` at line 1 column 133"},
      {"not an object", R"("state")", "invalid type: string, expected struct ProjectState at line 1 column 7"},
      {"an array of another length", "[[],[]]",
       "invalid length 2, expected struct ProjectState with 8 elements at line 1 column 7"},
      {"a member of the wrong type", "{" + lists + R"(,"file_mappings":{}})",
       "file_mappings: invalid type: object, expected a sequence at line 1 column 120"},
      {"a record without a required key", "{" + lists + R"(,"file_mappings":[{"id":"m"}]})",
       "file_mappings[0]: missing field `project_id` at line 1 column 129"},
      {"a record of the array form", R"([[],[],[],[],[],[],[],[{"id":"m"}]])",
       "file_mappings[0]: missing field `project_id` at line 1 column 33"},
      {"a document over several lines",
       "{\n  \"projects\": [],\n  \"phases\": [],\n  \"tasks\": [],\n  \"decisions\": [],\n  \"hooks\": [],\n"
       "  \"context_nodes\": [],\n  \"context_edges\": [],\n  \"file_mappings\": [\n    {\"id\": \"m\"}\n  ]\n}",
       "file_mappings[0]: missing field `project_id` at line 10 column 15"},
  };
}

TEST(ProjectStateReaderTest, RefusalsNameTheirCause) {
  const std::string lists =
      R"("projects":[],"phases":[],"tasks":[],"decisions":[],"hooks":[],"context_nodes":[],"context_edges":[])";
  // The message is compared whole, so the path of the record, the wording and the position are all
  // fixed by these cases.
  for (const auto& c : refusal_cases()) {
    SCOPED_TRACE(c.label);
    auto read = parse_project_state(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(read.error().message(), c.message);
  }
  // Text that is not valid JSON is refused with the same error kind, but the position is worded
  // with a comma after the line number, unlike the shape errors above. Only that part is compared.
  // One text has a stray x after a complete document, the other ends right after its first brace.
  for (const std::string& text : {"{" + lists + R"(,"file_mappings":[]} x)", std::string("{")}) {
    auto read = parse_project_state(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind(), ErrorKind::Serialization);
    EXPECT_NE(read.error().message().find("at line 1, column"), std::string::npos) << read.error().message();
  }
}

TEST(ProjectStateReaderTest, TheArrayFormAndUnknownMembersAreRead) {
  // A complete file mapping: each key the reader requires is present, so the same record serves in
  // both forms below.
  const std::string mapping =
      R"({"id":"m","project_id":"p","glob_pattern":"src/**","context_node_id":"n","created_at":"t"})";
  // The first text has a version member the state does not know and white space after its end;
  // both must be passed over. The second has no names at all, so place decides: the mapping sits
  // in the eighth list, which is file_mappings.
  for (const std::string& text :
       {R"({"version":3,"projects":[],"phases":[],"tasks":[],"decisions":[],"hooks":[],"context_nodes":[],)"
        R"("context_edges":[],"file_mappings":[)" + mapping + "]} \n",
        "[[],[],[],[],[],[],[],[" + mapping + "]]"}) {
    auto read = parse_project_state(text);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->file_mappings.size(), 1u);
    EXPECT_EQ(read->file_mappings[0].glob_pattern, "src/**");
  }
}

// The document read as it comes, in pieces of any size, answers what the whole text does: the
// same records, or the same refusal (read again whole for it, and only then).
TEST(ProjectStateReaderTest, ReadingAsTheTextComesAnswersWhatTheWholeTextDoes) {
  const std::string lists =
      R"("projects":[],"phases":[],"tasks":[],"decisions":[],"hooks":[],"context_nodes":[],"context_edges":[])";
  const std::string mapping =
      R"({"id":"m","project_id":"p","glob_pattern":"src/**","context_node_id":"n","created_at":"t"})";
  const std::string node =
      R"({"id":"n","project_id":"p","name":"Auth","type":"rule","scope_level":"project","scope_name":"",)"
      R"("content":"Use \"tokens\" \u00e9","active":true,"phase_id":null,"task_id":null,"created_at":"t","updated_at":"t"})";
  std::vector<std::string> texts;
  for (const auto& c : refusal_cases()) texts.push_back(c.text);
  // The two headings only sort the texts for the reader: the loop below takes whatever
  // parse_project_state answers as the expected result. Some texts aim at nesting: a "projects"
  // key inside the unknown version member must not be taken for the real list, and a name given
  // twice is tried inside an unknown member as well.
  for (const std::string& text : std::vector<std::string>{
           // Read whole.
           "{" + lists + ",\"file_mappings\":[" + mapping + "," + mapping + "]}",
           R"({"projects":[],"phases":[],"tasks":[],"decisions":[],"hooks":[],"context_nodes":[)" + node +
               R"(],"context_edges":[],"file_mappings":[]})",
           "[[],[],[],[],[],[" + node + "],[],[" + mapping + "]]",
           R"({"version":{"a":[1,{"b":[]}],"projects":7},"extra":[[1],{"c":2}],)" + lists +
               ",\"file_mappings\":[" + mapping + "]} \n ",
           // Refused.
           "{" + lists + ",\"file_mappings\":[" + mapping + "],\"extra\":{\"x\":1,\"x\":2}}",
           "{" + lists + ",\"file_mappings\":[3]}",
           "{" + lists + ",\"file_mappings\":[[]]}",
           "{" + lists + ",\"file_mappings\":7}",
           "[[],[],[],[],[],[],[],[],[]]",
           "[[],[],[],[],[],[],[],{}]",
           "[[],[],[],[],[],[],[],7]",
           "{" + lists + ",\"file_mappings\":[" + std::string(200, '[') + std::string(200, ']') + "]}",
           "",
           "{" + lists + ",\"file_mappings\":[]} []",
       }) {
    texts.push_back(text);
  }
  // Compares all eight lists. A list added to ProjectState has to be added here too, or a
  // difference in it would go unnoticed.
  auto same = [](const ProjectState& a, const ProjectState& b) {
    return a.projects == b.projects && a.phases == b.phases && a.tasks == b.tasks && a.decisions == b.decisions &&
           a.hooks == b.hooks && a.context_nodes == b.context_nodes && a.context_edges == b.context_edges &&
           a.file_mappings == b.file_mappings;
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    const auto whole = parse_project_state(text);
    // One character at a time cuts every token apart, seven gives cuts at shifting places, and one
    // more than the length hands over the whole text in the first piece. The added one also keeps
    // the size above zero for the empty text.
    for (std::size_t piece_size : {std::size_t{1}, std::size_t{7}, text.size() + 1}) {
      SCOPED_TRACE(piece_size);
      std::size_t at = 0;
      int whole_reads = 0;
      auto read = read_project_state(
          [&]() -> Result<std::string> {
            // Once the text is used up this answers an empty piece, which is how the reader learns
            // of the end. The start is clamped because substr throws for a position beyond the
            // length, and at can pass it: with 10 characters and pieces of 7 it goes 0, 7, 14.
            const std::string piece = text.substr(std::min(at, text.size()), piece_size);
            at += piece_size;
            return piece;
          },
          [&]() -> Result<std::string> {
            ++whole_reads;
            return text;
          });
      ASSERT_EQ(static_cast<bool>(read), static_cast<bool>(whole));
      // Success must come from the pieces alone. A refusal takes exactly one fetch of the whole
      // text, from which the message and its position come, so both ways of reading report the
      // same words.
      if (whole) {
        EXPECT_TRUE(same(*read, *whole));
        EXPECT_EQ(whole_reads, 0);
      } else {
        EXPECT_EQ(read.error().message(), whole.error().message());
        EXPECT_EQ(read.error().kind(), ErrorKind::Serialization);
        EXPECT_EQ(whole_reads, 1);
      }
    }
  }
}

// A failure to fetch the text is answered as it is, not read again nor taken for a refusal.
TEST(ProjectStateReaderTest, AFailedPieceIsAnsweredAsItIs) {
  // The first piece leaves a list open and the second fails. The unfinished text could pass for a
  // malformed document, so the kind is checked to be Database and not Serialization, and the count
  // shows that the second source was not asked.
  int pieces = 0, whole_reads = 0;
  auto read = read_project_state(
      [&]() -> Result<std::string> {
        if (++pieces == 1) return std::string(R"({"projects":[)");
        return fail(QuorvaneError::database("snapshot parts: part x is missing"));
      },
      [&]() -> Result<std::string> {
        ++whole_reads;
        return std::string();
      });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Database);
  EXPECT_EQ(read.error().message(), "snapshot parts: part x is missing");
  EXPECT_EQ(whole_reads, 0);
}

TEST(HookActionTest, OnlyTheTabAmongControlCharactersPasses) {
  struct Case {
    std::string text;
    bool control;
  };
  // The refused range covers the ASCII controls except tab, DEL (7f), and the controls U+0080 to
  // U+009F, which UTF-8 writes as c2 80 to c2 9f. The edge is tested from both sides: c2 9f is
  // refused, while c2 a0, the no-break space right after it, passes. The text with a NUL is given
  // its length because a plain literal would end at that byte.
  const std::vector<Case> cases = {
      {"", false},          {"echo ok", false},     {"a\tb\t", false},  {"caf\xc3\xa9", false},
      {"\xc2\xa0nbsp", false}, {"a\nb", true},      {"a\rb", true},       {std::string("a\0b", 3), true},
      {"\x1b[0m", true},    {"del\x7f", true},      {"nel\xc2\x85", true}, {"\xc2\x9f", true},
  };
  // The text is dumped as json so that a failing case shows its control characters as escapes
  // instead of sending them raw to the terminal.
  for (const auto& c : cases) EXPECT_EQ(has_control_character(c.text), c.control) << json(c.text).dump();
}

TEST_F(RollbackDbTest, RestoreBringsBackThePlanningStateAndKeepsWhatHangsFromSurvivingProjects) {
  plant_planning_state();
  attach_project_data();
  // The attached rows are planted before the snapshot, yet they are no part of its document. What
  // the test finds of them afterwards was kept in place, not restored.
  const int64_t snapshot = take_snapshot();
  const json before = current_state();

  // Everything a user might do after the snapshot; the two edges even trade their ends.
  ASSERT_TRUE(main_db.exec(R"sql(
INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('q', 'Later', 'g', 'qqqq');
INSERT INTO phase (id, project_id, name, phase_order) VALUES ('qph', 'q', 'Q phase', 1);
INSERT INTO repo_connection (id, project_id, path) VALUES ('rcq', 'q', '/repos/later');
UPDATE context_node SET name = 'Renamed', content = 'changed' WHERE id = 'n1';
UPDATE project SET name = 'Alpha 2', drift_threshold = 'high' WHERE id = 'p1';
DELETE FROM task WHERE id = 't2';
UPDATE context_edge SET relationship = 'conflicts_with' WHERE id = 'e31';
UPDATE context_edge SET source_node_id = 'n3', target_node_id = 'n1', relationship = 'related_to' WHERE id = 'e12';
UPDATE context_edge SET source_node_id = 'n1', target_node_id = 'n2', relationship = 'depends_on' WHERE id = 'e31';
INSERT INTO context_edge (id, source_node_id, target_node_id, relationship) VALUES ('e21', 'n2', 'n1', 'supersedes');
INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES ('m2', 'p1', 'docs/**', 'n2');
UPDATE hook SET priority = 9 WHERE id = 'h_low';
)sql"));

  // After the trade e31 sits between n1 and n2, where e12 has to return. Source, target and
  // relationship are unique together, so edges put back one at a time could collide with one that
  // has not moved yet.
  auto restored = restore_from_snapshot(main_db, version_db, snapshot);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->removed_projects, Ids{"q"});
  EXPECT_TRUE(restored->skipped_hooks.empty());

  // The eight planning tables hold exactly the snapshot's rows.
  EXPECT_EQ(current_state(), before);
  // Project q was made after the snapshot, so it goes, and its phase and connection go with it
  // even though connections are not planning data.
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM project WHERE id = 'q'"), 0);
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM repo_connection WHERE project_id = 'q'"), 0);
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM phase WHERE id = 'qph'"), 0);
  // p1 keeps its connection, history, topology, file states, reports and token.
  struct Kept {
    std::string sql;
    int64_t expected;
  };
  // The change event is counted only if its three links still hold, so a row that survived with
  // its links cleared fails. The token is compared with the planted one, and drift_threshold must
  // be back from high to medium.
  for (const auto& kept : std::vector<Kept>{
           {"SELECT COUNT(*) FROM repo_connection WHERE id = 'rc1'", 1},
           {"SELECT COUNT(*) FROM change_event WHERE id = 'ce1' AND matched_node_id = 'n1' AND matched_task_id = 't1' "
            "AND matched_file_mapping_id = 'm1'",
            1},
           {"SELECT COUNT(*) FROM topology_node WHERE id = 'tn1'", 1},
           {"SELECT COUNT(*) FROM fs_snapshot WHERE project_id = 'p1'", 1},
           {"SELECT COUNT(*) FROM task_report WHERE id = 'tr1'", 1},
           {"SELECT COUNT(*) FROM edge_change_event WHERE id = 'ec1'", 1},
           {fmt::format("SELECT COUNT(*) FROM project WHERE id = 'p1' AND mcp_token = '{}'", kTokenP1), 1},
           {"SELECT COUNT(*) FROM project WHERE id = 'p1' AND drift_threshold = 'medium'", 1},
       }) {
    EXPECT_EQ(count(main_db, kept.sql), kept.expected) << kept.sql;
  }

  // Each project in the document gets one event that names the snapshot and no single field, since
  // the project is restored as a whole. The removed project q gets none.
  for (const std::string id : {"p1", "p2"}) {
    auto events = restore_events(id);
    ASSERT_EQ(events.size(), 1u) << id;
    EXPECT_EQ(events[0].actor, "system");
    EXPECT_EQ(events[0].actor_detail, "rollback");
    EXPECT_EQ(events[0].snapshot_id, snapshot);
    EXPECT_EQ(events[0].field_changed, std::nullopt);
  }
  EXPECT_TRUE(restore_events("q").empty());

  // Restoring again gives the same rows and a second event per project.
  ASSERT_TRUE(restore_from_snapshot(main_db, version_db, snapshot));
  EXPECT_EQ(current_state(), before);
  EXPECT_EQ(restore_events("p1").size(), 2u);
}

TEST_F(RollbackDbTest, AProjectDeletedSinceComesBackWithItsIdsAndAFreshToken) {
  plant_planning_state();
  const int64_t snapshot = take_snapshot();
  const json before = current_state();
  // One edge is left because e31 joins n1 to n3, a node of p2, and goes with that project. The
  // restore therefore has to bring back an edge reaching into a project that was never deleted.
  ASSERT_TRUE(project::delete_project(main_db, "p2"));
  ASSERT_EQ(count(main_db, "SELECT COUNT(*) FROM context_edge"), 1);

  ASSERT_TRUE(restore_from_snapshot(main_db, version_db, snapshot));
  // This equality holds although p2's token differs below, which shows that the document carries
  // no token. That is why a project that comes back needs a new one.
  EXPECT_EQ(current_state(), before);
  auto p2 = project::get_project(main_db, "p2");
  ASSERT_TRUE(p2) << p2.error();
  // A new token is 64 lowercase hexadecimal digits. A project that still exists keeps the token it
  // has, so p1 is checked against its planted one.
  EXPECT_EQ(p2->mcp_token.size(), 64u);
  EXPECT_NE(p2->mcp_token, kTokenP2);
  EXPECT_EQ(p2->mcp_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto p1 = project::get_project(main_db, "p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->mcp_token, kTokenP1);
  EXPECT_EQ(p1->active_task_id, "t1");
}

TEST_F(RollbackDbTest, ARowTheSchemaRefusesLeavesBothDatabasesAsTheyWere) {
  plant_planning_state();
  attach_project_data();
  // Taken before q is added, so a restore of any document made from it also has q to remove. That
  // lets the comparison below show that deletions are undone too, not just the inserts before the
  // refused row.
  const json good = json::parse(*auto_snapshot::collect_project_state(main_db));
  ASSERT_TRUE(main_db.exec(
      "INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('q', 'Later', 'g', 'qqqq');"
      "INSERT INTO repo_connection (id, project_id, path) VALUES ('rcq', 'q', '/repos/later');"));

  struct Case {
    std::string label;
    std::function<void(json&)> spoil;
    std::string message;
  };
  // Each change breaks one constraint of the tables and leaves the document in a shape the reader
  // accepts, so the refusal comes from SQLite in the course of the restore, with its own text
  // behind the prefix.
  const std::vector<Case> cases = {
      {"two phases of one id", [](json& d) { d["phases"].push_back(d["phases"][0]); },
       "database error: UNIQUE constraint failed: phase.id"},
      {"a phase of a project the document lacks", [](json& d) { d["phases"][2]["project_id"] = "gone"; },
       "database error: FOREIGN KEY constraint failed"},
      {"a task status outside the list", [](json& d) { d["tasks"][2]["status"] = "finished"; },
       "database error: CHECK constraint failed: status IN ('backlog', 'pending', 'in_progress', 'review', 'done')"},
      {"an edge repeating another's ends", [](json& d) {
         // The copy takes a new id so that the primary key is not what fails: the repeated source,
         // target and relationship are.
         json copy = d["context_edges"][0];
         copy["id"] = "e12b";
         d["context_edges"].push_back(copy);
       },
       "database error: UNIQUE constraint failed: context_edge.source_node_id, context_edge.target_node_id, "
       "context_edge.relationship"},
      {"a mapping repeating another's pattern and node", [](json& d) {
         // As with the edge, a new id leaves only the repeated project, pattern and node to be
         // refused.
         json copy = d["file_mappings"][1];
         copy["id"] = "m3b";
         d["file_mappings"].push_back(copy);
       },
       "database error: UNIQUE constraint failed: file_mapping.project_id, file_mapping.glob_pattern, "
       "file_mapping.context_node_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json spoiled = good;
    c.spoil(spoiled);
    // Storing writes to version_db itself, so it has to come before the rows are recorded;
    // otherwise the comparison would always find the new snapshot.
    const int64_t snapshot = store(spoiled.dump());
    const auto main_before = all_rows(main_db);
    const auto version_before = all_rows(version_db);
    // Both databases are compared, since a restore writes rows to one and events to the other. A
    // failure must leave neither a half-restored table nor an event for a restore that did not
    // happen.
    auto restored = restore_from_snapshot(main_db, version_db, snapshot);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind(), ErrorKind::Database);
    EXPECT_EQ(restored.error().display(), c.message);
    EXPECT_EQ(all_rows(main_db), main_before);
    EXPECT_EQ(all_rows(version_db), version_before);
  }
  // No snapshot has this id. The restore stops before it changes anything, and p1, p2 and q are
  // all still there.
  auto missing = restore_from_snapshot(main_db, version_db, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "snapshot not found: 999");
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM project"), 3);
}

TEST_F(RollbackDbTest, HooksWithControlCharactersStayOutAndAbsentKeysTakeTheirDefaults) {
  plant_planning_state();
  json document = json::parse(*auto_snapshot::collect_project_state(main_db));
  // Copies the hook at index 1 with another id and action. The copies are all made before the list
  // is replaced in the next statement; a call after that would copy h_tab instead.
  auto hook_like = [&](const std::string& id, const std::string& action) {
    json hook = document["hooks"][1];  // h_low, installed for Claude Code
    hook["id"] = id;
    hook["action"] = action;
    return hook;
  };
  document["hooks"] = json::array({hook_like("h_lf", "echo a\necho b"), hook_like("h_tab", "echo\ta"),
                                   hook_like("h_nel", "echo \u0085"), hook_like("h_odd", std::string(70000, 'x')),
                                   hook_like("h_low", "warn")});
  // From here on the positions are those of the new list: 3 is h_odd and 4 is h_low. An unknown
  // trigger event and an action of 70000 characters do not keep h_odd out; only control characters
  // do that.
  document["hooks"][3]["trigger_event"] = "on_whatever";
  // The erased keys stand for documents that lack them. They are read as their defaults: an empty
  // list for install_targets, path_globs and forbids, zero for system_origin, and NULL for
  // phase_id.
  document["hooks"][4].erase("install_targets");
  document["hooks"][4].erase("system_origin");
  document["phases"][0].erase("path_globs");
  document["decisions"][0].erase("forbids");
  document["context_nodes"][0].erase("phase_id");
  // These four members give the edge a derived origin, and the checks below expect none of them to
  // reach the table: the edge comes back as manual with no confidence, no verification time and
  // empty signals.
  document["context_edges"][0]["origin"] = "auto";
  document["context_edges"][0]["confidence"] = 0.8;
  document["context_edges"][0]["signals_json"] = R"({"cochange":3})";
  document["context_edges"][0]["last_verified_at"] = "2024-02-01T00:00:00.000Z";
  // The stored edge was derived too: a restore makes it the user's own.
  ASSERT_TRUE(main_db.exec(
      "UPDATE context_edge SET origin = 'auto', confidence = 0.5, signals_json = '{\"x\":1}' WHERE id = 'e12'"));
  const int64_t snapshot = store(document.dump());

  // The capture has to exist before the restore runs, as the warnings are logged during it.
  testing::LogCapture logs;
  auto restored = restore_from_snapshot(main_db, version_db, snapshot);
  ASSERT_TRUE(restored) << restored.error();
  // Skipped hooks are listed in the order of the document and do not fail the restore. Of the five
  // hooks two stay out, which leaves the three counted below; h_high is gone because the document
  // no longer names it.
  EXPECT_EQ(restored->skipped_hooks, (Ids{"h_lf", "h_nel"}));
  auto warned = logs.find("rollback: skipping hook with invalid control char in action");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("hook_id"), "h_lf");
  EXPECT_EQ(warned[0].field("project_id"), "p1");

  struct Check {
    std::string sql;
    int64_t expected;
  };
  for (const auto& check : std::vector<Check>{
           {"SELECT COUNT(*) FROM hook", 3},
           {"SELECT COUNT(*) FROM hook WHERE id IN ('h_tab', 'h_odd', 'h_low')", 3},
           {"SELECT COUNT(*) FROM hook WHERE id = 'h_high'", 0},
           {"SELECT COUNT(*) FROM hook WHERE id = 'h_low' AND install_targets = '[]' AND system_origin = 0", 1},
           {"SELECT COUNT(*) FROM hook WHERE id = 'h_tab' AND install_targets = '[\"claude-code\"]'", 1},
           {"SELECT COUNT(*) FROM hook WHERE id = 'h_odd' AND trigger_event = 'on_whatever'", 1},
           {"SELECT COUNT(*) FROM phase WHERE id = 'ph1' AND path_globs = '[]'", 1},
           {"SELECT COUNT(*) FROM decision_log WHERE id = 'd1' AND forbids = '[]'", 1},
           {"SELECT COUNT(*) FROM context_node WHERE id = 'n1' AND phase_id IS NULL", 1},
           {"SELECT COUNT(*) FROM context_edge WHERE id = 'e12' AND origin = 'manual' AND confidence IS NULL AND "
            "last_verified_at IS NULL AND signals_json = '{}'",
            1},
           {"SELECT COUNT(*) FROM project WHERE id = 'p1' AND active_task_id = 't1'", 1},
           {"SELECT COUNT(*) FROM project WHERE id = 'p2' AND active_task_id IS NULL", 1},
       }) {
    EXPECT_EQ(count(main_db, check.sql), check.expected) << check.sql;
  }
}

TEST_F(RollbackDbTest, AnEmptyDocumentDeletesEveryProjectAndLogsNothing) {
  plant_planning_state();
  // All eight lists must be present even when empty, since the reader refuses a document that
  // lacks one.
  const int64_t snapshot =
      store(R"({"projects":[],"phases":[],"tasks":[],"decisions":[],"hooks":[],"context_nodes":[],)"
            R"("context_edges":[],"file_mappings":[]})");
  auto restored = restore_from_snapshot(main_db, version_db, snapshot);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->removed_projects, (Ids{"p1", "p2"}));
  for (const char* table : {"project", "phase", "task", "decision_log", "hook", "context_node", "context_edge",
                            "file_mapping"}) {
    EXPECT_EQ(count(main_db, fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
  // Events are logged for the projects a document holds. With none in it nothing is logged, and
  // the deleted projects appear only in removed_projects.
  EXPECT_EQ(count(version_db, "SELECT COUNT(*) FROM spec_event"), 0);
}

TEST_F(RollbackDbTest, RestoredRowsAreFoundBySearchAndRemovedOnesAreNot) {
  plant_planning_state();
  const int64_t snapshot = take_snapshot();
  ASSERT_TRUE(main_db.exec(
      "INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('q', 'Later', 'g', 'qqqq');"
      "INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
      "VALUES ('nq', 'q', 'Quokka', 'rule', 'project', 'marsupial facts');"
      "UPDATE context_node SET content = 'nothing here' WHERE id = 'n1';"));
  // The index is first brought up to the changed rows. A hit for "rotate" after the restore then
  // shows that n1 was indexed again and not that an old entry had been left behind, and
  // "marsupial" really was there to be removed.
  ASSERT_TRUE(search::index_entity(main_db, "context_node", "nq"));
  ASSERT_TRUE(search::index_entity(main_db, "context_node", "n1"));

  ASSERT_TRUE(restore_from_snapshot(main_db, version_db, snapshot));
  auto found = search::search(main_db, "rotate");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].entity_id, "n1");
  auto gone = search::search(main_db, "marsupial");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  auto phase = search::search(main_db, "Design");
  ASSERT_TRUE(phase);
  EXPECT_FALSE(phase->empty());
}

// What a restore leaves when part of it was decided ahead on a read connection, with writes made
// through the watched connection between that read and the restore: exactly what a restore
// deciding every row itself leaves after the same writes, search rows included.
TEST_F(RollbackDbTest, APlannedRestoreLeavesWhatAWholeRestoreLeavesWhateverWasWrittenMeanwhile) {
  plant_planning_state();
  // Both projects are indexed before the snapshot, so rows the restore leaves alone have search
  // entries as well and the two ways of restoring can be compared on them.
  ASSERT_TRUE(search::reindex_project(main_db, "p1"));
  ASSERT_TRUE(search::reindex_project(main_db, "p2"));
  const int64_t snapshot = take_snapshot();
  // Changes the restore takes back, made before it is planned.
  ASSERT_TRUE(main_db.exec(R"sql(
INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('q', 'Later', 'g', 'qqqq');
INSERT INTO context_node (id, project_id, name, type, scope_level, content) VALUES ('nq', 'q', 'Q', 'rule', 'project', 'q');
UPDATE context_node SET name = 'Renamed', content = 'changed' WHERE id = 'n1';
DELETE FROM task WHERE id = 't2';
UPDATE context_edge SET relationship = 'conflicts_with' WHERE id = 'e31';
INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES ('m2', 'p1', 'docs/**', 'n2');
)sql"));
  ASSERT_TRUE(search::index_entity(main_db, "context_node", "n1"));
  // Both connections are given up so that nothing holds or writes the two files while they serve
  // as templates for the copies below.
  main_db = Connection();
  version_db = Connection();
  const fs::path main_template = dir / "quorvane.db", version_template = dir / "quorvane.version.db";

  struct Case {
    const char* name;
    const char* meanwhile;  // written after the plan was read
  };
  // The cases touch rows the plan found already right, rows it means to write, and rows it never
  // saw. Where a row is deleted and its id used again, the new row may have another rowid, and
  // rowids are what a watch records. The last case writes n2 and takes it back, so a watch may
  // name a row whose values are unchanged.
  const Case cases[] = {
      {"nothing", ""},
      {"a node's content the plan found restored",
       "UPDATE context_node SET content = 'edited meanwhile' WHERE id = 'n2'"},
      {"a node the plan found restored, deleted with its edge", "DELETE FROM context_node WHERE id = 'n2'"},
      {"a node deleted and written again under its id",
       "DELETE FROM context_node WHERE id = 'n3';"
       "INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
       "VALUES ('n3', 'p2', 'Style', 'standard', 'project', 'tabs')"},
      {"a node added to a project the document holds",
       "INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
       "VALUES ('n9', 'p2', 'New', 'rule', 'project', 'written meanwhile')"},
      {"a mapping's glob", "UPDATE file_mapping SET glob_pattern = 'lib/other/**' WHERE id = 'm3'"},
      {"a mapping deleted and its id given to another glob",
       "DELETE FROM file_mapping WHERE id = 'm1';"
       "INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES ('m1', 'p1', 'x/**', 'n1')"},
      {"an edge derived over one the plan found restored",
       "UPDATE context_edge SET origin = 'auto', confidence = 0.5 WHERE id = 'e12'"},
      {"an edge added", "INSERT INTO context_edge (id, source_node_id, target_node_id, relationship) "
                        "VALUES ('e23', 'n2', 'n3', 'related_to')"},
      {"a row the restore writes anyway, written again", "UPDATE context_node SET content = 'again' WHERE id = 'n1'"},
      {"a write rolled back", "BEGIN; UPDATE context_node SET content = 'never' WHERE id = 'n2'; ROLLBACK"},
  };

  // Every table but the full-text index's own (laid out by the order of its writes) and the
  // random stamps; the index's rows are compared as what they hold, and the graph's change
  // journal as the changes it notes (the order of a restore's deletions is no part of it).
  auto leaves = [](Connection& conn) {
    auto rows = all_rows(conn);
    std::erase_if(rows, [](const auto& table) {
      return table.first.starts_with("specs_fts") || table.first == "project_backfill_stamp" ||
             table.first == "context_graph_version" || table.first == "file_mapping_version";
    });
    auto& journal = rows["context_graph_change"];
    // Cutting up to the first bar drops the first column, and sorting drops the order, so two
    // journals that note the same changes compare equal. all_rows puts a bar after each value, so
    // there is always one to find.
    for (auto& row : journal) row = row.substr(row.find('|') + 1);
    std::sort(journal.begin(), journal.end());
    auto search = conn.prepare(
        "SELECT entity_type || '|' || entity_id || '|' || name || '|' || content || '|' || project_key "
        "FROM specs_fts ORDER BY entity_type, entity_id");
    EXPECT_TRUE(search) << search.error();
    while (search && *search->step()) rows["search"].push_back(*search->text(0));
    return rows;
  };
  // Members are destroyed in reverse order, so both connections are closed before the directory
  // they live in goes away. dir must stay the first member.
  struct Copy {
    testing::TempDir dir;
    Connection main, version;
  };
  auto copy_of = [&](Copy& copy) {
    testing::copy_database(main_template, copy.dir / "quorvane.db");
    testing::copy_database(version_template, copy.dir / "quorvane.version.db");
    auto main_opened = Connection::open_read_write((copy.dir / "quorvane.db").string());
    ASSERT_TRUE(main_opened) << main_opened.error();
    copy.main = std::move(*main_opened);
    // SQLite keeps this setting per connection and not in the file. Without it, deleting n2 would
    // leave its edge behind and the case would test something else.
    ASSERT_TRUE(copy.main.exec("PRAGMA foreign_keys = ON;"));
    auto version_opened = Connection::open_read_write((copy.dir / "quorvane.version.db").string());
    ASSERT_TRUE(version_opened) << version_opened.error();
    copy.version = std::move(*version_opened);
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference: the same write comes first, then a restore without a plan decides every row
    // from the tables as they are.
    Copy whole;
    copy_of(whole);
    ASSERT_TRUE(whole.main.exec(c.meanwhile));
    auto document = version::get_snapshot(whole.version, snapshot);
    ASSERT_TRUE(document) << document.error();
    auto state = parse_project_state(document->project_state);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(restore_project_state(whole.main, whole.version, snapshot, *state));

    Copy planned;
    copy_of(planned);
    auto reader = Connection::open((planned.dir / "quorvane.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(reader) << reader.error();
    RowWatch watch;
    // The watch starts before the reader's transaction. The other way round, a write falling
    // between the two would be missing from both the plan and the changed rows, and the restore
    // would trust an outdated decision.
    watch.start(planned.main);
    ASSERT_TRUE(read_transaction::begin_now(*reader));
    auto plan = plan_restore(*reader, *state);
    read_transaction::end(*reader);
    ASSERT_TRUE(plan) << plan.error();
    // The write goes through the watched connection after the plan was read, so the plan is now
    // out of date for the rows it touches. Stopping the watch afterwards hands these rows to the
    // restore, which must decide them afresh.
    ASSERT_TRUE(planned.main.exec(c.meanwhile));
    plan->changed = watch.stop();
    auto restored = restore_project_state(planned.main, planned.version, snapshot, *state, &*plan);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->removed_projects, Ids{"q"});

    auto got = leaves(planned.main), expected = leaves(whole.main);
    // Project rows can be compared whole, tokens included, because p1 and p2 exist throughout and
    // no new token is drawn. Looking up a table that got lacks adds an empty entry, so it compares
    // as having no rows, and the size check then catches names that only got has.
    for (const auto& [table, rows] : expected) EXPECT_EQ(got[table], rows) << table;
    EXPECT_EQ(got.size(), expected.size());
  }
}

TEST_F(RollbackDbTest, AWatchSeesTheGraphsRowsWrittenAndASecondWatchOfTheConnectionTellsNothingApart) {
  plant_planning_state();
  // Only one watch can have the connection's hook. The later one does not fail but reports
  // overflowed, meaning that it cannot tell which rows changed, so none can be taken as unchanged.
  RowWatch first, second;
  first.start(main_db);
  second.start(main_db);  // two rollbacks at once: the connection has one hook
  ASSERT_TRUE(main_db.exec("UPDATE context_node SET content = 'seen' WHERE id = 'n2';"
                           "DELETE FROM context_node WHERE id = 'n1';"  // takes e12, e31 and m1 with it
                           "UPDATE task SET name = 'unwatched' WHERE id = 't1';"));
  // count reads a single integer from any query, so it serves for rowids as well. They are looked
  // up after the writes: an update leaves n2's rowid alone, and m3 was not touched.
  const auto rowid = [&](const char* sql) { return count(main_db, sql); };
  const int64_t n2 = rowid("SELECT rowid FROM context_node WHERE id = 'n2'");
  const int64_t m3 = rowid("SELECT rowid FROM file_mapping WHERE id = 'm3'");
  ChangedRows seen = first.stop();
  EXPECT_FALSE(seen.overflowed);
  EXPECT_TRUE(seen.nodes.contains(n2));
  // The two nodes are the updated n2 and the deleted n1. Both edges and the one mapping were
  // removed by the cascade from n1, so rows deleted that way are seen too. The task update shows
  // up nowhere.
  EXPECT_EQ(seen.nodes.size(), 2u);
  EXPECT_EQ(seen.edges.size(), 2u);
  EXPECT_EQ(seen.mappings.size(), 1u);
  EXPECT_FALSE(seen.mappings.contains(m3));
  ChangedRows blind = second.stop();
  EXPECT_TRUE(blind.overflowed);
  EXPECT_TRUE(blind.nodes.empty());
  // Stopped, the connection is watched no more.
  RowWatch third;
  // A fresh watch that does not overflow shows that the hook was given back when the others
  // stopped.
  third.start(main_db);
  EXPECT_FALSE(third.stop().overflowed);
}

TEST_F(RollbackDbTest, RowsThatAlreadyHoldTheDocumentsValuesAreNotWrittenAgain) {
  plant_planning_state();
  const int64_t snapshot = take_snapshot();
  // This first restore settles columns the document does not carry, such as an edge's origin.
  // Without it the next restore could have real differences to write, and the counts would not
  // show that equal rows are skipped.
  ASSERT_TRUE(restore_from_snapshot(main_db, version_db, snapshot));  // every column as a restore leaves it
  const std::string journal = "SELECT COUNT(*) FROM context_graph_change";
  const std::string stamps =
      "SELECT (SELECT group_concat(version) FROM file_mapping_version) || '/' || "
      "(SELECT group_concat(version) FROM context_graph_version)";
  const int64_t journal_before = count(main_db, journal);
  const auto stamps_before = main_db.query_optional_text(stamps);
  // Joining with a NULL gives NULL in SQL, so the text is there only if both stamp tables have a
  // row. Without this check, two missing stamps could compare as unchanged.
  ASSERT_TRUE(stamps_before && *stamps_before);

  // Restoring the state the tables hold rewrites none of the graph's rows: a rewrite would run
  // their triggers, which note a change for every mapping and edge and renew the stamps, so
  // every copy of the graph would be read anew for nothing.
  ASSERT_TRUE(restore_from_snapshot(main_db, version_db, snapshot));
  EXPECT_EQ(count(main_db, journal), journal_before);
  // A failed query becomes an empty optional, which cannot equal the text recorded before, so an
  // error is not mistaken for unchanged stamps.
  EXPECT_EQ(main_db.query_optional_text(stamps).value_or(std::nullopt), *stamps_before);

  // A row that differs is written, also when only a column the document does not carry does
  // (an edge derived since comes back as the user's own), and one that does not stays as it is.
  ASSERT_TRUE(main_db.exec(
      "UPDATE context_edge SET origin = 'auto', confidence = 0.9, signals_json = '{\"a\":1}' WHERE id = 'e12';"
      "UPDATE file_mapping SET created_at = '2025-01-01T00:00:00.000Z' WHERE id = 'm1';"
      "UPDATE context_node SET content = 'changed' WHERE id = 'n2';"));
  // Counted after the three updates, because those add notes of their own. The difference at the
  // end is then what the restore alone wrote.
  const int64_t journal_changed = count(main_db, journal);
  ASSERT_TRUE(restore_from_snapshot(main_db, version_db, snapshot));
  EXPECT_EQ(count(main_db,
                  "SELECT COUNT(*) FROM context_edge WHERE id = 'e12' AND origin = 'manual' AND confidence IS NULL "
                  "AND signals_json = '{}'"),
            1);
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM file_mapping WHERE id = 'm1' AND created_at LIKE '2024-%'"), 1);
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM context_node WHERE id = 'n2' AND content = 'routes answer json'"), 1);
  // The journal notes the mapping's and the node's rewrites (an edge's origin is not what a copy
  // of the graph keeps) and nothing else: the other rows were not written.
  EXPECT_EQ(count(main_db, journal) - journal_changed, 2);
}

}  // namespace
}  // namespace quorvane::db::rollback
