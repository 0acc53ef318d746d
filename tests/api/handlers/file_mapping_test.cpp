/*
 * Drives the create, list and delete routes for file mappings through the router, and checks each
 * answer against what it leaves behind: rows, version events and automatic snapshot checks. SetUp
 * makes one project and one node in it before the snapshot count starts, so a test sees only the
 * effects of its own requests. Refusal tests compare row counts as well as statuses, because a
 * refused create must leave no trace. Where a test needs a state the routes will not produce, such
 * as a fixed creation time or a pattern the route refuses, it writes to the database directly.
 */
#include "api/handlers/file_mapping.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "api/handlers/graph_routes_fixture.h"
#include "db/file_mapping.h"

namespace quorvane::api::handlers::file_mapping {
namespace {

using nlohmann::json;

class FileMappingRoutesTest : public testing::GraphRoutesTest {
 protected:
  void SetUp() override {
    GraphRoutesTest::SetUp();
    project_id = project();
    node_id = node(project_id, "Rule")["id"];
    // Reads the baseline after the node's request, so snapshot_checks() starts at zero in each
    // test.
    watch_snapshot_checks();
    // Drops anything the node's creation recorded, so that an empty list later speaks for the
    // mapping requests alone.
    digests.clear();
  }
  // Hands back the answer unchecked, since the refusal tests need it as much as the successful
  // ones.
  Answer create(const std::string& glob, const std::string& node, const std::string& project,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send("POST", "/api/v1/internal/file-mappings",
                json{{"project_id", project}, {"glob_pattern", glob}, {"context_node_id", node}}, std::move(headers));
  }
  Answer create(const std::string& glob) { return create(glob, node_id, project_id); }
  std::string list_path() const { return "/api/v1/internal/project/" + project_id + "/file-mappings"; }

  std::string project_id, node_id;
};

TEST_F(FileMappingRoutesTest, CreateStoresThePatternAsGivenAndLogsIt) {
  // The literal is src\auth\** once C++ has read the escapes; the route must not turn its
  // backslashes into slashes. The header's value is split at the colon: "agent" becomes the actor
  // and "claude-code" the detail.
  Answer created = create("src\\auth\\**", node_id, project_id, {{"X-Quorvane-Actor", "agent:claude-code"}});
  ASSERT_EQ(created.status, 201) << created.body;
  // The order of the members is part of the check. The plain json type below sorts its keys, so
  // the order has to be read from the raw body.
  const std::vector<std::string> keys = member_names(created.body);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "glob_pattern", "context_node_id", "created_at"}));
  json mapping = created.json();
  EXPECT_EQ(mapping["glob_pattern"], "src\\auth\\**");
  EXPECT_EQ(mapping["project_id"], project_id);
  EXPECT_EQ(mapping["context_node_id"], node_id);

  auto logged = events("file_mapping", mapping["id"]);
  // Must stop the test on failure, because the lines below index the first event.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].event_type, "create");
  EXPECT_EQ(logged[0].actor, "agent");
  EXPECT_EQ(logged[0].actor_detail, "claude-code");
  EXPECT_EQ(snapshot_checks(), 1);
  EXPECT_TRUE(digests.empty());

  // Patterns differing in spaces or slashes are distinct; the array form is read.
  for (const char* glob : {" src/auth/**", "src/auth/**"}) EXPECT_EQ(create(glob).status, 201) << glob;
  // Array elements are read by position: project, pattern, node.
  EXPECT_EQ(send("POST", "/api/v1/internal/file-mappings", json::array({project_id, "lib/**", node_id})).status, 201);
}

TEST_F(FileMappingRoutesTest, ANodeOfAnotherProjectIsRefusedAndNothingIsWritten) {
  const std::string other = project("Other");
  // Created after the snapshot count began, so the zero expected at the end covers this request
  // too.
  const std::string foreign = node(other, "Foreign")["id"];
  const int64_t before = count("SELECT COUNT(*) FROM file_mapping");
  struct Case {
    std::string label, project, node;
    bool as_array;
  };
  // The mismatch is tried in both directions, so a check that only knew one of the projects would
  // be caught.
  const Case cases[] = {
      {"other project's node", project_id, foreign, false},
      {"array form", project_id, foreign, true},
      {"the other way round", other, node_id, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer answer = c.as_array ? send("POST", "/api/v1/internal/file-mappings", json::array({c.project, "src/**", c.node}))
                               : create("src/**", c.node, c.project);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(error_code(answer), "VALIDATION_ERROR");
    EXPECT_EQ(error_message(answer), "context node " + c.node + " belongs to another project");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_mapping"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_mapping WHERE glob_pattern = 'src/**'"), 0);
  EXPECT_EQ(snapshot_checks(), 0);
  // The same pattern for each project's own node is fine.
  EXPECT_EQ(create("src/**", foreign, other).status, 201);
  EXPECT_EQ(create("src/**").status, 201);
}

TEST_F(FileMappingRoutesTest, RefusalsKeepTheirStatusWhateverThePatternSays) {
  // The stored pattern holds the words "invalid" and "not found", and the conflict message repeats
  // them. A status picked by searching the message for such words would come out as 400 or 404
  // instead of 409.
  ASSERT_EQ(create("invalid not found/**").status, 201);
  const int64_t before = count("SELECT COUNT(*) FROM file_mapping");
  struct Case {
    std::string label, glob, node, project;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"repeated triple", "invalid not found/**", node_id, project_id, 409, "CONFLICT",
       "file_mapping already exists: invalid not found/** for context_node " + node_id},
      {"unknown node", "a/**", "invalid-node-not-found", project_id, 404, "NOT_FOUND",
       "context_node not found: invalid-node-not-found"},
      {"unknown project", "a/**", node_id, "stale-project-not-found", 404, "NOT_FOUND",
       "project not found: stale-project-not-found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer answer = create(c.glob, c.node, c.project);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(error_code(answer), c.code);
    EXPECT_EQ(error_message(answer), c.message);
  }
  // Bodies that cannot be decoded are answered in plain text, so the whole body is compared and
  // error_message is not used. Decoding comes before the lookup of the project: "p" does not
  // exist, yet the answer is about the type of glob_pattern.
  EXPECT_EQ(send_raw("POST", "/api/v1/internal/file-mappings", R"({"project_id":"p","glob_pattern":1})").body,
            "Failed to deserialize the JSON body into the target type: glob_pattern: invalid type: integer `1`, "
            "expected a string");
  EXPECT_EQ(send_raw("POST", "/api/v1/internal/file-mappings", "null").body,
            "Failed to deserialize the JSON body into the target type: invalid type: null, expected struct "
            "CreateFileMappingRequest");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_mapping"), before);
  // The one check belongs to the create at the top; none of the refusals adds another.
  EXPECT_EQ(snapshot_checks(), 1);
}

// A pattern the governs matcher cannot read, or one no file of the project can match, is the
// caller's mistake: refused with the fault named, before anything is stored or logged.
TEST_F(FileMappingRoutesTest, APatternThatCanNeverWorkIsRefusedWithItsReason) {
  const std::string outside = "a '..' segment leaves the project's folder, so no project file matches it";
  const std::pair<std::string, std::string> cases[] = {
      {"src/[db", "unclosed character class; missing ']'"},
      {"src/{a,b", "unclosed alternate group; missing '}'"},
      {"/etc/passwd",
       "it starts with '/', but a pattern is a path inside the project's folder, such as src/**/*.ts, so no project "
       "file matches it"},
      {"../outside/**", outside},
      {"", "it is empty; a pattern names files of the project, such as src/**/*.ts"},
  };
  for (const auto& [glob, reason] : cases) {
    SCOPED_TRACE(glob);
    Answer refused = create(glob);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_code(refused), "VALIDATION_ERROR");
    // For src/[db the full message is: invalid glob pattern 'src/[db': unclosed character class;
    // missing ']'.
    EXPECT_EQ(error_message(refused), "invalid glob pattern '" + glob + "': " + reason);
    // The array form is checked the same way.
    EXPECT_EQ(send("POST", "/api/v1/internal/file-mappings", json::array({project_id, glob, node_id})).status, 400);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_mapping"), 0);
  EXPECT_EQ(snapshot_checks(), 0);
}

// Patterns stored before the check are kept and listed, each bad one with what is wrong with it.
TEST_F(FileMappingRoutesTest, TheListNamesTheFaultOfAPatternStoredBeforeTheCheck) {
  ASSERT_EQ(create("src/**").status, 201);
  {
    // Goes through the store, because the route would refuse this pattern. The block gives the
    // database back before the request below needs it.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, project_id, "src/[db", node_id));
  }
  json listed = send("GET", list_path()).json();
  ASSERT_EQ(listed["data"].size(), 2u);
  // Keyed by pattern because the two rows may share a creation time, and their order is not the
  // point here.
  std::map<std::string, json> by_pattern;
  for (const auto& row : listed["data"]) by_pattern[row["glob_pattern"]] = row;
  // A sound pattern has no such member at all, not even a null one.
  EXPECT_FALSE(by_pattern["src/**"].contains("pattern_fault"));
  EXPECT_EQ(by_pattern["src/[db"]["pattern_fault"], "unclosed character class; missing ']'");
}

TEST_F(FileMappingRoutesTest, DeleteAnswers204ThenTheStoresNotFound) {
  const std::string id = create("src/**").json()["id"];
  EXPECT_EQ(send("DELETE", "/api/v1/internal/file-mappings/" + id).status, 204);
  Answer again = send("DELETE", "/api/v1/internal/file-mappings/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_code(again), "NOT_FOUND");
  EXPECT_EQ(error_message(again), "file_mapping not found: " + id);
  auto logged = events("file_mapping", id);
  // The events outlive the row. There are two, create and delete; the second delete found nothing
  // and logged nothing.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].event_type, "delete");
  // Without an actor header the change is put down to the user.
  EXPECT_EQ(logged[1].actor, "user");
  EXPECT_EQ(snapshot_checks(), 2);
}

TEST_F(FileMappingRoutesTest, ListPagesNewestFirstWithACursorThatGetsTheRest) {
  std::vector<std::string> ids;
  for (const char* glob : {"a/**", "b/**", "c/**"}) ids.push_back(create(glob).json()["id"]);
  // Rows created in quick succession can get the same time, so fixed times a day apart make the
  // order certain.
  set_created_at("file_mapping", ids[0], "2024-01-01T00:00:00.000Z");
  set_created_at("file_mapping", ids[1], "2024-01-02T00:00:00.000Z");
  set_created_at("file_mapping", ids[2], "2024-01-03T00:00:00.000Z");

  json first = send("GET", list_path() + "?limit=2").json();
  ASSERT_EQ(first["data"].size(), 2u);
  EXPECT_EQ(first["data"][0]["id"], ids[2]);
  EXPECT_EQ(first["data"][1]["id"], ids[1]);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["next_cursor"], "2024-01-02T00:00:00.000Z|" + ids[1]);

  json second = send("GET", list_path() + "?limit=2&after=" + first["next_cursor"].get<std::string>()).json();
  ASSERT_EQ(second["data"].size(), 1u);
  EXPECT_EQ(second["data"][0]["id"], ids[0]);
  EXPECT_EQ(second["has_more"], false);
  EXPECT_TRUE(second["next_cursor"].is_null());

  // Exactly `limit` rows: one page. An empty cursor selects nothing; an unknown project is empty.
  json whole = send("GET", list_path() + "?limit=3").json();
  EXPECT_EQ(whole["data"].size(), 3u);
  EXPECT_EQ(whole["has_more"], false);
  EXPECT_EQ(send("GET", list_path() + "?after=").json()["data"], json::array());
  EXPECT_EQ(send("GET", "/api/v1/internal/project/nope/file-mappings").json(),
            (json{{"data", json::array()}, {"next_cursor", nullptr}, {"has_more", false}}));
  EXPECT_EQ(send("GET", list_path() + "?limit=abc").status, 400);
}

TEST_F(FileMappingRoutesTest, MappingsOfOneMillisecondAreNotSkipped) {
  std::vector<std::string> ids;
  for (const char* glob : {"a/**", "b/**", "c/**"}) {
    ids.push_back(create(glob).json()["id"]);
    // With equal times only the id half of the cursor can tell the rows apart. A cursor on time
    // alone would skip or repeat rows.
    set_created_at("file_mapping", ids.back(), "2024-01-01T00:00:00.000Z");
  }
  std::vector<std::string> seen;
  std::string query = "?limit=1";
  // Three rows at one per page need three pages; the bound ends the loop even if has_more stays
  // true.
  for (int page = 0; page < 3; ++page) {
    json body = send("GET", list_path() + query).json();
    for (const auto& item : body["data"]) seen.push_back(item["id"]);
    if (!body["has_more"].get<bool>()) break;
    query = "?limit=1&after=" + body["next_cursor"].get<std::string>();
  }
  // Sorting through reverse iterators gives descending order, so rows of equal time are expected
  // with the highest id first.
  std::sort(ids.rbegin(), ids.rend());
  EXPECT_EQ(seen, ids);
}

TEST_F(FileMappingRoutesTest, FailedVersionEventKeepsTheMapping) {
  // Mappings and version events live in separate databases, so losing the event table leaves the
  // mapping's insert able to succeed.
  break_version_log();
  Answer created = create("src/**");
  EXPECT_EQ(created.status, 500);
  EXPECT_TRUE(error_message(created).starts_with("version log failed: ")) << created.body;
  // The answer was 500, yet the row is there: a failed event does not undo the mapping.
  EXPECT_EQ(send("GET", list_path()).json()["data"].size(), 1u);
  EXPECT_EQ(snapshot_checks(), 0);
}

}  // namespace
}  // namespace quorvane::api::handlers::file_mapping
