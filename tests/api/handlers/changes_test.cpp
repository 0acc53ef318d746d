/*
 * Sends requests through the change routes and checks both the answers and the rows they leave
 * behind. Most events are inserted straight into the store, so a test can choose classification,
 * review state and time; the sync test gets its events from a real Git repository instead. Every
 * test starts with one project made in SetUp, whose id the helpers use by default. Ingestion is
 * checked across the main database, the separate version log and search, because one request has
 * to change them together or leave the graph alone.
 */
#include "api/handlers/changes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/handlers/graph_routes_fixture.h"
#include "support/git_repo.h"

namespace quorvane::api::handlers::changes {
namespace {

using nlohmann::json;

class ChangeRoutesTest : public testing::GraphRoutesTest {
 protected:
  // The base SetUp has to run first, since project() works on the state it prepares.
  void SetUp() override {
    GraphRoutesTest::SetUp();
    project_id = project();
  }
  // A stored change event with a chosen classification, review state and time.
  std::string event(const std::string& path, const std::string& classification, const std::string& action = "pending",
                    const std::string& timestamp = "2024-05-01T10:00:00.000Z", std::string project = "") {
    // An empty project stands for the fixture's own, because a default argument cannot name the
    // member project_id.
    if (project.empty()) project = project_id;
    auto conn = t.state->db->lock();
    auto id = conn->query_optional_text(
        "INSERT INTO change_event (project_id, source, change_type, file_path, classification, user_action, timestamp) "
        "VALUES (?1, 'file_watch', 'file_modify', ?2, ?3, ?4, ?5) RETURNING id",
        project, path, classification, action, timestamp);
    // Two checks are needed: the first is for the query itself failing, the second for a query
    // that ran but gave no value. On either, the test is marked failed and an empty id is
    // returned, so the caller goes on without dereferencing nothing.
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : std::string();
  }
  // The query text is appended after project_id, so it must start with "&" or be empty. A status
  // other than 200 fails the test and yields an empty list, so a refusal cannot pass for an
  // expected empty result. Paths keep the order of the answer.
  std::vector<std::string> listed(const std::string& query) {
    Answer answer = send("GET", "/api/v1/internal/changes?project_id=" + project_id + query);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> paths;
    if (answer.status != 200) return paths;
    for (const auto& item : answer.json()) paths.push_back(item["file_path"]);
    return paths;
  }
  // Meant for statements that give a single text value; no row or a failed query fails the test
  // and prints the SQL.
  std::string text(const std::string& sql) {
    auto conn = t.state->db->lock();
    auto value = conn->query_optional_text(sql);
    EXPECT_TRUE(value && *value) << sql;
    return value && *value ? **value : std::string();
  }
  std::string project_id;
};

// Covers one sync that finds changes, one that finds none, and three refusals. The last count
// shows that only the first of them stored anything.
TEST_F(ChangeRoutesTest, ManualSyncStoresTheCommitsChangesAsOneBatch) {
  testing::GitRepo repo;
  repo.write("a.txt", "a");
  repo.write("b.txt", "b");
  repo.commit("C1");
  // C2 holds one change of each kind: c.txt added, b.txt modified, a.txt deleted. C1 added two
  // files as well, but without since_commit the sync reports 3 changes, so only the newest commit
  // is read.
  repo.write("c.txt", "c");
  repo.write("b.txt", "b2");
  repo.remove("a.txt");
  const std::string c2 = repo.commit("C2");
  connect_repo(project_id, repo.path().string());

  Answer synced = send("POST", "/api/v1/internal/changes/sync", json{{"project_id", project_id}});
  ASSERT_EQ(synced.status, 201) << synced.body;
  EXPECT_EQ(member_names(synced.body), (std::vector<std::string>{"batch_id", "changes_detected", "summary"}));
  const json result = synced.json();
  // The batch id in the answer is 32 characters long and is not the value stored in sync_batch_id,
  // which is the commit hash checked below.
  EXPECT_EQ(result["batch_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(result["changes_detected"], 3);
  // All three events are still pending, so pending_review is 3. The 2 drift and 1 unknown among
  // them also make pending_attention 3.
  EXPECT_EQ(result["summary"],
            (json{{"total", 3}, {"expected", 0}, {"growth", 0}, {"drift", 2}, {"unknown", 1},
                  {"pending_review", 3}, {"pending_attention", 3}}));

  Answer list = send("GET", "/api/v1/internal/changes?project_id=" + project_id);
  ASSERT_EQ(list.status, 200);
  // A set is compared because the three changes come from one commit and their order in the list
  // is not part of what is checked.
  std::set<std::string> rows;
  for (const auto& item : list.json()) {
    rows.insert(item["change_type"].get<std::string>() + " " + item["file_path"].get<std::string>());
    EXPECT_EQ(item["source"], "git_commit");
    EXPECT_EQ(item["sync_batch_id"], c2);
    EXPECT_EQ(item["user_action"], "pending");
  }
  EXPECT_EQ(rows, (std::set<std::string>{"file_add c.txt", "file_modify b.txt", "file_delete a.txt"}));
  // The sync also moves the connection's last observed head to the commit it read.
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_connection WHERE last_observed_head = '" + c2 + "'"), 1);

  // Starting from the current head leaves nothing to report. That is still a 201 with a batch id
  // of its own, and the summary counts this batch alone: pending_review is 0 although three stored
  // events are still pending.
  Answer none = send("POST", "/api/v1/internal/changes/sync", json{{"project_id", project_id}, {"since_commit", c2}});
  ASSERT_EQ(none.status, 201) << none.body;
  EXPECT_EQ(none.json()["changes_detected"], 0);
  EXPECT_NE(none.json()["batch_id"], result["batch_id"]);
  EXPECT_EQ(none.json()["summary"]["pending_review"], 0);

  // A malformed hash is reported as a failed git sync with status 500, not as a validation error.
  Answer bad = send("POST", "/api/v1/internal/changes/sync", json{{"project_id", project_id}, {"since_commit", "zzz"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(error_message(bad).starts_with("git sync failed: invalid commit hash: ")) << bad.body;

  const std::string other = project("Unconnected");
  Answer unconnected = send("POST", "/api/v1/internal/changes/sync", json{{"project_id", other}});
  EXPECT_EQ(unconnected.status, 404);
  EXPECT_EQ(error_message(unconnected), "no repo_connection for project: " + other);

  Answer missing = send("POST", "/api/v1/internal/changes/sync", json::object());
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, "Failed to deserialize the JSON body into the target type: missing field `project_id`");
  // Still the 3 events of the first sync: neither the empty sync nor the refused ones added a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event"), 3);
}

TEST_F(ChangeRoutesTest, ListFiltersPagesAndRefusals) {
  // Sixty events one second apart, f00 to f59: odd numbers are drift and even ones unknown, 30 of
  // each. With the older growth event below, the project holds 61; the event of the other project
  // must never be counted.
  for (int i = 0; i < 60; ++i) {
    event(fmt::format("f{:02}", i), i % 2 ? "drift" : "unknown", "pending", fmt::format("2024-05-01T10:00:{:02}.000Z", i));
  }
  event("old", "growth", "dismissed", "2024-04-30T23:59:59.999Z");
  event("other-project", "drift", "pending", "2024-05-02T00:00:00.000Z", project("Other"));

  Answer page = send("GET", "/api/v1/internal/changes?project_id=" + project_id);
  ASSERT_EQ(page.status, 200);
  ASSERT_TRUE(page.json().is_array()) << "a bare array, no envelope";
  // Without a limit the page stops at 50 of the 61 events.
  EXPECT_EQ(page.json().size(), 50u);
  EXPECT_EQ(page.json()[0]["file_path"], "f59") << "newest first";
  const json first = nlohmann::ordered_json::parse(page.body)[0];
  EXPECT_EQ(member_names(page.json()[0].dump()).size(), 24u);
  // The reasons are sent as a string, not as nested JSON.
  EXPECT_TRUE(first["classification_reasons"].is_string());

  // A limit above 50 is honoured: 50 is the default, not a cap. Zero is a valid limit and gives an
  // empty page.
  EXPECT_EQ(listed("&limit=1000").size(), 61u);
  EXPECT_TRUE(listed("&limit=0").empty());
  // Offset 1 skips f59, so the two newest left are f58 and f57.
  EXPECT_EQ(listed("&limit=2&offset=1"), (std::vector<std::string>{"f58", "f57"}));
  EXPECT_TRUE(listed("&offset=61").empty());
  EXPECT_EQ(listed("&classification=growth"), std::vector<std::string>{"old"});
  EXPECT_EQ(listed("&classification=%20growth%20,,%20,").size(), 1u) << "pieces trimmed, empty ones dropped";
  EXPECT_EQ(listed("&classification=,%20,").size(), 50u) << "no piece left: no filter";
  // One growth event and 30 drift events make 31; the limit is raised because the default of 50
  // would hide an unwanted extra match.
  EXPECT_EQ(listed("&classification=growth,drift&limit=500").size(), 31u);
  // "pending" is an accepted classification as well as a review state. No event here is classified
  // so, and the 60 with a pending user_action must not match.
  EXPECT_TRUE(listed("&classification=pending").empty());
  EXPECT_EQ(listed("&user_action=dismissed"), std::vector<std::string>{"old"});
  // Unlike classification, an empty user_action is still a filter, and it matches nothing.
  EXPECT_TRUE(listed("&user_action=").empty());
  // The bound is inclusive, since f58 carries exactly this time.
  EXPECT_EQ(listed("&since=2024-05-01T10:00:58.000Z"), (std::vector<std::string>{"f59", "f58"}));
  // A bare date works as a bound: it keeps the 60 events of that day and drops "old", one
  // millisecond before midnight.
  EXPECT_EQ(listed("&since=2024-05-01&limit=500").size(), 60u);
  // The value is not validated. "zzz" answers 200 with no rows, as a text comparison would,
  // because every stored timestamp sorts before it.
  EXPECT_TRUE(listed("&since=zzz").empty());
  // Filters combine with AND: the even numbers from second 50 onwards, newest first.
  EXPECT_EQ(listed("&classification=unknown&user_action=pending&since=2024-05-01T10:00:50.000Z"),
            (std::vector<std::string>{"f58", "f56", "f54", "f52", "f50"}));

  // One bad piece refuses the whole list, and the message names the first, "Drift", although
  // "nope" is wrong too. Matching is case-sensitive.
  Answer refused = send("GET", "/api/v1/internal/changes?project_id=" + project_id + "&classification=drift,Drift,nope");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_code(refused), "VALIDATION_ERROR");
  EXPECT_EQ(error_message(refused),
            R"(invalid classification 'Drift': must be one of ["pending", "expected", "growth", "drift", "unknown"])");
  // A value that quotes SQL is only ever a bound value.
  EXPECT_TRUE(listed("&user_action=pending'%20OR%20'1'='1").empty());

  // Query strings that cannot be parsed are answered with a plain text body, so the body is
  // compared directly instead of through error_message. Only the start is checked where the rest
  // depends on the parser's wording.
  struct Plain {
    const char* query;
    const char* body;
  };
  const Plain plain[] = {
      {"&limit=-1", "Failed to deserialize query string: "},
      {"&limit=ten", "Failed to deserialize query string: "},
      {"&limit=", "Failed to deserialize query string: "},
      {"&limit=1&limit=2", "Failed to deserialize query string: duplicate field `limit`"},
  };
  for (const auto& c : plain) {
    Answer answer = send("GET", "/api/v1/internal/changes?project_id=" + project_id + c.query);
    EXPECT_EQ(answer.status, 400) << c.query;
    EXPECT_TRUE(answer.body.starts_with(c.body)) << c.query << ": " << answer.body;
  }
  Answer no_project = send("GET", "/api/v1/internal/changes/summary");
  EXPECT_EQ(no_project.status, 400);
  EXPECT_EQ(no_project.body, "Failed to deserialize query string: missing field `project_id`");
}

// The four events differ in classification and review state so that each summary counter can be
// told apart.
TEST_F(ChangeRoutesTest, SummaryDetailAndActions) {
  const std::string drift = event("a", "drift");
  event("b", "unknown", "dismissed");
  event("c", "expected");
  event("d", "pending");

  Answer summary = send("GET", "/api/v1/internal/changes/summary?project_id=" + project_id);
  ASSERT_EQ(summary.status, 200) << summary.body;
  // Comparing the raw text also fixes the order of the members. Pending review counts a, c and d;
  // pending attention counts only a, as b is dismissed and c and d are neither drift nor unknown.
  // The event classified "pending" is in the total but in no class counter, so the classes add up
  // to 3 of 4.
  EXPECT_EQ(summary.body,
            R"({"total":4,"expected":1,"growth":0,"drift":1,"unknown":1,"pending_review":3,"pending_attention":1})");
  // An unknown project gives zero counts rather than an error.
  EXPECT_EQ(send("GET", "/api/v1/internal/changes/summary?project_id=nobody").body,
            R"({"total":0,"expected":0,"growth":0,"drift":0,"unknown":0,"pending_review":0,"pending_attention":0})");

  Answer detail = send("GET", "/api/v1/internal/changes/" + drift);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.json()["id"], drift);
  EXPECT_TRUE(detail.json()["reviewed_at"].is_null());
  Answer missing = send("GET", "/api/v1/internal/changes/NOPE");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_message(missing), "change_event not found: NOPE");

  const std::string action_path = "/api/v1/internal/changes/" + drift + "/action";
  // The unknown member "extra" is ignored. The action sets reviewed_at and leaves the
  // classification as it was.
  Answer dismissed = send("PUT", action_path, json{{"user_action", "dismissed"}, {"extra", 1}});
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(dismissed.json()["user_action"], "dismissed");
  EXPECT_FALSE(dismissed.json()["reviewed_at"].is_null());
  EXPECT_EQ(dismissed.json()["classification"], "drift");
  // The body may also be an array with the fields in order. Going back to pending does not clear
  // reviewed_at, so a set time does not prove that the event is still reviewed.
  Answer back = send("PUT", action_path, json::array({"pending"}));
  EXPECT_EQ(back.json()["user_action"], "pending");
  EXPECT_FALSE(back.json()["reviewed_at"].is_null());

  // The id does not exist, yet the answer is 400: the value is checked before the event is looked
  // up. The valid value below gets the 404.
  for (const char* value : {"Accepted", "", "rejected"}) {
    Answer refused = send("PUT", "/api/v1/internal/changes/NOPE/action", json{{"user_action", value}});
    EXPECT_EQ(refused.status, 400) << value;
    EXPECT_EQ(error_message(refused), fmt::format(R"(invalid user_action '{}': must be one of ["pending", "accepted", "dismissed", "flagged"])", value));
  }
  Answer unknown = send("PUT", "/api/v1/internal/changes/NOPE/action", json{{"user_action", "flagged"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_message(unknown), "change_event not found: NOPE");
  Answer no_value = send("PUT", action_path, json::object());
  EXPECT_EQ(no_value.status, 422);
  EXPECT_EQ(no_value.body, "Failed to deserialize the JSON body into the target type: missing field `user_action`");
}

// One request makes a node, a mapping and an edge that refer to each other, then the test follows
// them through the graph tables, the change event, the version log and search.
TEST_F(ChangeRoutesTest, IngestCreatesNodeMappingAndEdgesInOneTransaction) {
  const std::string change = event("src/auth/login.ts", "drift");
  const std::string existing = node(project_id, "Existing")["id"];
  // The node's id is unknown until it is inserted, so the mapping and the edge name it as
  // "__new_node__", which the route replaces with the new id.
  const json body = {
      {"new_node",
       {{"project_id", project_id}, {"name", "Login flow"}, {"type", "spec"}, {"scope_level", "project"},
        {"content", "Quokkaflow sessions expire after an hour"}}},
      {"new_file_mapping", {{"project_id", project_id}, {"glob_pattern", "src/auth/**"}, {"context_node_id", "__new_node__"}}},
      {"new_edges", json::array({{{"source_node_id", "__new_node__"}, {"target_node_id", existing}, {"relationship", "depends_on"}}})}};
  Answer ingested = send("POST", "/api/v1/internal/changes/" + change + "/ingest", body);
  ASSERT_EQ(ingested.status, 200) << ingested.body;
  EXPECT_EQ(member_names(ingested.body), (std::vector<std::string>{"change_event_id", "created_node_id", "success"}));
  const std::string created = ingested.json()["created_node_id"];
  EXPECT_EQ(ingested.json()["success"], true);

  // The body gave no scope_name, and the node stores it as an empty string.
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_node WHERE id = '" + created + "' AND scope_name = ''"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_mapping WHERE context_node_id = '" + created + "' AND glob_pattern = 'src/auth/**'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_edge WHERE source_node_id = '" + created + "' AND target_node_id = '" + existing + "'"), 1);
  Answer after = send("GET", "/api/v1/internal/changes/" + change);
  // Ingesting accepts the event and links it to the new node; the classification stays drift.
  EXPECT_EQ(after.json()["user_action"], "accepted");
  EXPECT_EQ(after.json()["ingested_node_id"], created);
  EXPECT_EQ(after.json()["classification"], "drift");
  // One "create" event by the user for each record the ingestion made, in creation order.
  const std::string mapping_id = text("SELECT id FROM file_mapping WHERE context_node_id = '" + created + "'");
  const std::string edge_id = text("SELECT id FROM context_edge WHERE source_node_id = '" + created + "'");
  std::vector<std::string> logged;
  {
    auto conn = t.state->version_db.lock();
    // The events are in the version database, not the main one. Restricting them to the three new
    // ids leaves out the one for "Existing", and ordering by event id gives the order of writing:
    // node, mapping, edge.
    auto stmt = conn->prepare(
        "SELECT entity_type || ' ' || entity_id FROM spec_event WHERE event_type = 'create' AND actor = 'user' "
        "AND entity_id IN (?1, ?2, ?3) ORDER BY id");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_all(created, mapping_id, edge_id));
    while (*stmt->step()) logged.push_back(*stmt->text(0));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"context_node " + created, "file_mapping " + mapping_id,
                                              "context_edge " + edge_id}));
  // The word occurs only in the new node's content, so a single hit shows that ingestion also
  // updated the search index.
  Answer found = send("GET", "/api/v1/internal/search?q=Quokkaflow");
  ASSERT_EQ(found.status, 200);
  ASSERT_EQ(found.json().size(), 1u);
  EXPECT_EQ(found.json()[0]["entity_id"], created);
  EXPECT_TRUE(digests.empty()) << "no session digest follows an ingestion";
}

// Several bodies fail only at the mapping or edge, with a valid new node in the same request.
// Unchanged counts after each case show that such a node does not survive the failure.
TEST_F(ChangeRoutesTest, IngestRefusalsLeaveTheGraphAsItWas) {
  const std::string change = event("a.ts", "drift");
  const std::string existing = node(project_id, "Existing")["id"];
  // Counted after "Existing" is made, so each case is compared with a graph that already holds it.
  const int64_t nodes = count("SELECT COUNT(*) FROM context_node");
  struct Case {
    const char* label;
    json body;
    int status;
    std::string message;
  };
  const json new_node = {{"project_id", project_id}, {"name", "N"}, {"type", "rule"}, {"scope_level", "project"}, {"content", "c"}};
  // An empty context_node_id in a mapping counts as the placeholder, hence the first message, but
  // an empty source_node_id in an edge does not, hence the last case. Where the expected message
  // is empty, only the status is checked.
  const std::vector<Case> cases = {
      {"placeholder mapping without a node",
       {{"new_file_mapping", {{"project_id", project_id}, {"glob_pattern", "x"}, {"context_node_id", ""}}}},
       500, "new_file_mapping references __new_node__ but no node was created"},
      {"self-edge through the placeholder",
       {{"new_node", new_node}, {"new_edges", json::array({{{"source_node_id", "__new_node__"}, {"target_node_id", "__new_node__"}, {"relationship", "related_to"}}})}},
       500, ""},
      {"a relationship outside the four", {{"new_node", new_node}, {"new_edges", json::array({{{"source_node_id", "__new_node__"}, {"target_node_id", existing}, {"relationship", "owns"}}})}},
       400, "invalid relationship 'owns': must be depends_on, conflicts_with, supersedes, or related_to"},
      {"an invalid node type", {{"new_node", {{"project_id", project_id}, {"name", "N"}, {"type", "note"}, {"scope_level", "project"}, {"content", "c"}}}},
       400, "invalid context_node type 'note': must be rule, spec, or standard"},
      {"an empty source is not replaced", {{"new_node", new_node}, {"new_edges", json::array({{{"source_node_id", ""}, {"target_node_id", existing}, {"relationship", "related_to"}}})}},
       500, ""},
  };
  for (const auto& c : cases) {
    Answer answer = send("POST", "/api/v1/internal/changes/" + change + "/ingest", c.body);
    EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.body;
    if (!c.message.empty()) {
      EXPECT_EQ(error_message(answer), c.message) << c.label;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM context_node"), nodes) << c.label;
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_mapping"), 0) << c.label;
  }
  // All cases used the same event, so a single one that had marked it accepted would show here.
  EXPECT_EQ(send("GET", "/api/v1/internal/changes/" + change).json()["user_action"], "pending");
  Answer unknown = send("POST", "/api/v1/internal/changes/NOPE/ingest", json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_message(unknown), "change_event not found: NOPE");

  // Every part of the body is optional. An empty object creates nothing and returns a null node
  // id, but it still accepts the event.
  Answer empty = send("POST", "/api/v1/internal/changes/" + change + "/ingest", json::object());
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.json()["created_node_id"].is_null());
  EXPECT_EQ(send("GET", "/api/v1/internal/changes/" + change).json()["user_action"], "accepted");
}

}  // namespace
}  // namespace quorvane::api::handlers::changes
