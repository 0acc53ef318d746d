/*
 * Calls the project handlers directly with hand-built requests, then checks the answer, the stored
 * rows, the event log, the registry and the captured logs. The fixture gives each test a fresh
 * state in which two follow-up steps are swapped for recorders, so a test can count manifest syncs
 * and see for which folder a digest was asked. Small helpers build the requests and put the id in
 * the path parameters. Where a handler call follows, a database guard is taken in a short scope of
 * its own, because the handlers use the same databases.
 */
#include "api/handlers/project.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/middleware/project_token.h"
#include "app/state.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "db/version.h"
#include "integrations/agents.h"
#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::project {
namespace {

using nlohmann::json;

Request json_request(std::string method, const json& body) {
  Request request;
  request.method = std::move(method);
  // Needed on each write: a body without a JSON content type is answered 415, even when the body
  // itself is well formed.
  request.headers.add("Content-Type", "application/json");
  request.body = body.dump();
  return request;
}

// Takes the request by value, so the temporary from json_request can be passed straight in and
// comes back with its id added.
Request with_id(Request request, const std::string& id) {
  request.params.emplace_back("id", id);
  return request;
}

Request plain(std::string method, const std::string& id) {
  Request request;
  request.method = std::move(method);
  request.params.emplace_back("id", id);
  return request;
}

// json::parse throws on text that is not JSON, so this must not be called on the empty body of a
// 204; create() tests for an empty body first.
json body_of(const Response& response) { return json::parse(response.body); }

class ProjectHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto steps = testing::quiet_followups();
    // Only the steps that tests look at are swapped; the rest stay as quiet_followups returns
    // them. The empty Status reports success, so handlers see a sync that worked.
    steps.sync_manifest = [this](const app::StateHandle&) -> Status {
      ++manifest_syncs;
      return {};
    };
    // An empty digest_roots afterwards means the step did not run; one entry shows that it ran
    // once and for which folder.
    steps.rebuild_session_digest = [this](db::Connection&, const std::filesystem::path& root, std::string_view) {
      digest_roots.push_back(root);
    };
    t.set_followups(std::move(steps));
  }

  // Hands back the parsed answer, an error body as well as a record. The status check is an
  // EXPECT, so a test goes on after a mismatch with whatever came back. Tests that want a refusal
  // pass its status, such as 409.
  json create(const json& body, int expected_status = 201) {
    Request request = json_request("POST", body);
    Response response = create_project(t.state, request);
    EXPECT_EQ(response.status, expected_status) << response.body;
    return response.body.empty() ? json() : body_of(response);
  }
  std::vector<db::version::SpecEvent> events(const json& id) { return events(id.get<std::string>()); }
  // Reads the version database, not the one count() queries. Rows come newest first: after a
  // create and one update, index 0 is the update and index 1 the create. Tests rely on this order
  // when they index.
  std::vector<db::version::SpecEvent> events(const std::string& id) {
    auto conn = t.state->version_db.lock();
    return *db::version::get_events(*conn, "project", id, std::nullopt);
  }
  // Meant for queries that give one integer, such as COUNT(*). The guard is released on return, so
  // a handler can be called right after.
  int64_t count(const std::string& sql) {
    auto conn = t.state->db->lock();
    return *conn->query_int64(sql);
  }

  testing::TestState t;
  // Counts from the start of the test, creates included, so tests that look at a single delete set
  // it back to 0 first.
  int manifest_syncs = 0;
  std::vector<std::filesystem::path> digest_roots;
};

TEST_F(ProjectHandlersTest, CreateAnswersTheRecordAndLogsOneEvent) {
  json created = create({{"name", "Alpha"}, {"goal_statement", "g"}});
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts keys; check the wire order on the raw text instead.
  Request request = json_request("POST", {{"name", "Beta"}, {"goal_statement", "g"}});
  // The first answer was kept only in parsed form and the name "Alpha" is now taken, so checking
  // the raw order needs a second create under another name.
  std::string raw = create_project(t.state, request).body;
  const char* order[] = {"id",         "name",           "description",         "goal_statement", "tech_stack",
                         "constraints", "non_goals",     "agent_adapter_id",    "active_task_id", "report_hook_enabled",
                         "created_at", "updated_at",     "mcp_token"};
  // Each key must be found beyond the one before it. Starting at 0 works for the first key too,
  // since the opening brace takes position 0 and "id" begins at 1.
  std::size_t last = 0;
  for (const char* key : order) {
    // The quotes and the colon are part of the search, so "id" cannot match the end of a longer
    // key such as active_task_id.
    auto at = raw.find(fmt::format("\"{}\":", key));
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_EQ(keys.size(), 13u);
  // JSON fields travel as text: the defaults are the strings "{}" and "[]", not an object and an
  // array.
  EXPECT_EQ(created["tech_stack"], "{}");
  EXPECT_EQ(created["constraints"], "[]");
  EXPECT_TRUE(created["active_task_id"].is_null());
  EXPECT_EQ(created["report_hook_enabled"], false);
  std::string token = created["mcp_token"];
  EXPECT_EQ(token.size(), 64u);
  // find_first_not_of gives npos when no other character occurs, so the token is 64 lowercase hex
  // digits throughout.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto logged = events(created["id"]);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].event_type, "create");
  EXPECT_EQ(logged[0].actor, "user");
  // A create concerns the whole record, so its event names no field.
  EXPECT_EQ(logged[0].field_changed, std::nullopt);
  // The MCP server takes the new project's token from the manifest at once (both creates here).
  EXPECT_EQ(manifest_syncs, 2);
  Request rename = with_id(json_request("PUT", {{"name", "Alpha 2"}}), created["id"].get<std::string>());
  ASSERT_EQ(update_project(t.state, rename).status, 200);
  // Two creates and one rename make 3, so an update syncs the manifest as well.
  EXPECT_EQ(manifest_syncs, 3);
}

// All bodies run against the same database, so those that pass need names of their own. A body
// with two mistakes shows which check comes first: an empty name together with a broken tech_stack
// is answered for the name.
TEST_F(ProjectHandlersTest, CreateValidatesFieldsInOrder) {
  struct Case {
    json body;
    std::string message;  // empty when the body passes
  };
  // One byte over the limit. The limit itself is allowed, as the 255-byte name in the table shows.
  const std::string long_name(256, 'n');
  // tech_stack only has to parse, not to be an object: "42" gets through and the refusal names
  // non_goals instead. An empty goal_statement or tech_stack is accepted, while an empty
  // agent_adapter_id is not.
  const Case cases[] = {
      {{{"name", ""}, {"goal_statement", "g"}}, "name must not be empty"},
      {{{"name", long_name}, {"goal_statement", "g"}}, "name exceeds maximum size of 255 bytes"},
      {{{"name", std::string(255, 'a')}, {"goal_statement", ""}}, ""},
      {{{"name", "b"}, {"goal_statement", std::string(50001, 'g')}}, "goal_statement exceeds maximum size of 50000 bytes"},
      {{{"name", "c"}, {"goal_statement", "g"}, {"tech_stack", "{"}}, "tech_stack is not valid JSON"},
      {{{"name", "d"}, {"goal_statement", "g"}, {"tech_stack", ""}}, ""},
      {{{"name", "e"}, {"goal_statement", "g"}, {"tech_stack", "42"}, {"non_goals", "[x"}}, "non_goals is not valid JSON"},
      {{{"name", "f"}, {"goal_statement", "g"}, {"agent_adapter_id", ""}}, "agent_adapter_id must not be empty"},
      {{{"name", ""}, {"goal_statement", "g"}, {"tech_stack", "{"}}, "name must not be empty"},
  };
  for (const auto& c : cases) {
    Request request = json_request("POST", c.body);
    Response response = create_project(t.state, request);
    if (c.message.empty()) {
      EXPECT_EQ(response.status, 201) << response.body;
      continue;
    }
    EXPECT_EQ(response.status, 400) << c.message;
    EXPECT_EQ(body_of(response)["error"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(body_of(response)["error"]["message"], c.message);
  }
  // Two of the nine bodies pass, the 255-byte name and "d"; the seven refused ones leave no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project"), 2);
}

TEST_F(ProjectHandlersTest, UnreadableBodiesNeverReachTheHandler) {
  struct Case {
    std::string body;
    bool json_type;
    int status;
  };
  // 400 is for text that does not parse, 422 for JSON of the wrong shape and 415 for a missing
  // content type. The array is refused although it holds both values, and a repeated member is
  // refused rather than letting one of the two win.
  const Case cases[] = {
      {R"({"name":"a"})", true, 422},                                  // goal_statement missing
      {R"({"name":"a","name":"b","goal_statement":"g"})", true, 422},  // repeated member
      {R"({"name":1,"goal_statement":"g"})", true, 422},
      {R"(["a","g"])", true, 422},
      {R"({"name":)", true, 400},
      {R"({"name":"a","goal_statement":"g"})", false, 415},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = "POST";
    // A lower-case header name and a charset parameter must still count as JSON; otherwise the 422
    // and 400 cases would come back as 415.
    if (c.json_type) request.headers.add("content-type", "application/json; charset=utf-8");
    request.body = c.body;
    EXPECT_EQ(create_project(t.state, request).status, c.status) << c.body;
  }
  // Unknown members are ignored and null optionals count as absent.
  json created = create({{"name", "a"}, {"goal_statement", "g"}, {"extra", 1}, {"description", nullptr}});
  EXPECT_EQ(created["description"], "");
  // The one row is from the create just above; the six bodies before it stored nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project"), 1);
}

TEST_F(ProjectHandlersTest, DuplicateNameIsAConflictWhateverTheName) {
  // The second name contains "invalid" and "not found", so a status picked by searching the error
  // text would come out wrong. Both names must give 409.
  for (const std::string name : {"Alpha", "an invalid name that was not found"}) {
    create({{"name", name}, {"goal_statement", "g"}});
    json refused = create({{"name", name}, {"goal_statement", "other"}}, 409);
    EXPECT_EQ(refused["error"]["code"], "CONFLICT");
    EXPECT_EQ(refused["error"]["message"], "project name already in use: " + name);
  }
  // Four posts, two names, two rows: the refused posts added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project"), 2);
}

TEST_F(ProjectHandlersTest, UpdateLogsVersionedFieldsWithTheActor) {
  json created = create({{"name", "Alpha"}, {"goal_statement", "g"}});
  const std::string id = created["id"];

  // Two fields change but one event follows. name is versioned and tech_stack is not, so the log
  // grows from 1 event to 2.
  Request request = with_id(json_request("PUT", {{"name", "Beta"}, {"tech_stack", R"({"lang":"c++"})"}}), id);
  // Split at the colon: the part before it becomes the actor, the part after it the actor_detail.
  // Without the header the actor is "user", as the create test shows.
  request.headers.add("X-Quorvane-Actor", "agent:claude");
  Response response = update_project(t.state, request);
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_of(response)["name"], "Beta");
  EXPECT_EQ(body_of(response)["tech_stack"], R"({"lang":"c++"})");
  auto logged = events(id);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].event_type, "update");
  EXPECT_EQ(logged[0].field_changed, "name");
  EXPECT_EQ(logged[0].old_value, "Alpha");
  EXPECT_EQ(logged[0].new_value, "Beta");
  EXPECT_EQ(logged[0].actor, "agent");
  EXPECT_EQ(logged[0].actor_detail, "claude");

  // Two versioned fields: two events, name first. An empty body changes nothing versioned.
  Request both = with_id(json_request("PUT", {{"goal_statement", "g2"}, {"name", "Gamma"}}), id);
  ASSERT_EQ(update_project(t.state, both).status, 200);
  logged = events(id);
  ASSERT_EQ(logged.size(), 4u);
  // With the newest event at index 0, name at index 1 was written before goal_statement, whatever
  // order the body gave them in.
  EXPECT_EQ(logged[1].field_changed, "name");
  EXPECT_EQ(logged[0].field_changed, "goal_statement");
  Request none = with_id(json_request("PUT", json::object()), id);
  Response unchanged = update_project(t.state, none);
  ASSERT_EQ(unchanged.status, 200);
  EXPECT_EQ(body_of(unchanged)["name"], "Gamma");
  // One create, one rename and two events for the double change make 4. The empty body was
  // answered 200 and added none.
  EXPECT_EQ(events(id).size(), 4u);
  // Without a repository connection no digest is written.
  EXPECT_TRUE(digest_roots.empty());
}

TEST_F(ProjectHandlersTest, UpdateWritesTheDigestInTheProjectRoot) {
  json created = create({{"name", "Alpha"}, {"goal_statement", "g"}});
  const std::string id = created["id"];
  {
    // The digest root is taken from the repository connection, so that must exist before the
    // update. The scope frees the guard before update_project runs.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, id, "/repos/alpha"));
  }
  Request request = with_id(json_request("PUT", {{"description", "d"}}), id);
  ASSERT_EQ(update_project(t.state, request).status, 200);
  ASSERT_EQ(digest_roots.size(), 1u);
  // The folder need not exist, since the recorder just keeps the path it is given.
  EXPECT_EQ(digest_roots[0], std::filesystem::path("/repos/alpha"));
}

TEST_F(ProjectHandlersTest, UpdateValidatesBeforeTheAccountCheckAndRenamesFreely) {
  create({{"name", "Alpha"}, {"goal_statement", "g"}});
  json beta = create({{"name", "Beta"}, {"goal_statement", "g"}});
  const std::string id = beta["id"];

  // Two reasons to refuse in one request: a description one byte too long and an account that does
  // not own the project. The answer is 400, not 403, so the fields are checked first.
  Request too_long = with_id(json_request("PUT", {{"description", std::string(50001, 'd')}}), id);
  too_long.headers.add("X-Quorvane-Account", "stranger");
  Response refused = update_project(t.state, too_long);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["error"]["message"], "description exceeds maximum size of 50000 bytes");

  // The same account with a valid body, so ownership is the one thing left to refuse.
  Request foreign = with_id(json_request("PUT", {{"description", "d"}}), id);
  foreign.headers.add("X-Quorvane-Account", "stranger");
  Response forbidden = update_project(t.state, foreign);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(body_of(forbidden)["error"]["message"], "Access denied to this project");

  // Only creation tests names.
  Request rename = with_id(json_request("PUT", {{"name", "Alpha"}}), id);
  ASSERT_EQ(update_project(t.state, rename).status, 200);
  Request ghost = with_id(json_request("PUT", {{"name", "x"}}), "ghost");
  Response missing = update_project(t.state, ghost);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing)["error"]["message"], "project not found: ghost");
}

TEST_F(ProjectHandlersTest, ListPagesNewestFirst) {
  std::vector<std::string> ids;
  for (const char* name : {"A", "B", "C"}) ids.push_back(create({{"name", name}, {"goal_statement", "g"}})["id"]);
  {
    // Two projects share a timestamp: paging must still see every one once.
    auto conn = t.state->db->lock();
    // A gets the older date, while B and C share a newer one. A must therefore come last, and the
    // order of B and C has to rest on something besides the timestamp. A cursor that held the
    // timestamp alone could skip or repeat one of them.
    ASSERT_TRUE(conn->execute("UPDATE project SET created_at = '2026-01-01T00:00:00.000Z' WHERE id = ?1", ids[0]));
    ASSERT_TRUE(conn->execute("UPDATE project SET created_at = '2026-01-02T00:00:00.000Z' WHERE id != ?1", ids[0]));
  }
  auto list = [&](std::string query) {
    Request request;
    request.method = "GET";
    request.query = std::move(query);
    Response response = list_projects_handler(t.state, request);
    EXPECT_EQ(response.status, 200) << response.body;
    return body_of(response);
  };
  // A limit of 0 is raised to 1 instead of giving an empty page, whereas -1, at the end of this
  // test, is answered 400.
  json first = list("limit=0");
  ASSERT_EQ(first["data"].size(), 1u);
  EXPECT_EQ(first["has_more"], true);
  // Being a set, it would end with fewer than 3 entries if a project came back twice.
  std::set<std::string> seen = {first["data"][0]["id"]};
  json next = list("limit=1&after=" + first["next_cursor"].get<std::string>());
  seen.insert(next["data"][0]["id"].get<std::string>());
  json last = list("limit=1&after=" + next["next_cursor"].get<std::string>());
  ASSERT_EQ(last["data"].size(), 1u);
  EXPECT_EQ(last["data"][0]["id"], ids[0]);
  EXPECT_EQ(last["has_more"], false);
  EXPECT_TRUE(last["next_cursor"].is_null());
  seen.insert(last["data"][0]["id"].get<std::string>());
  EXPECT_EQ(seen.size(), 3u);

  // The limit equals the number of rows: the page is full, yet has_more is false. A full page
  // alone is therefore no sign that more follows.
  json full = list("limit=3");
  EXPECT_EQ(full["data"].size(), 3u);
  EXPECT_EQ(full["has_more"], false);
  // An `after` that is present without a value gives no rows, not the first page.
  EXPECT_TRUE(list("after=")["data"].empty());

  Request bad;
  bad.query = "limit=-1";
  EXPECT_EQ(list_projects_handler(t.state, bad).status, 400);
}

TEST_F(ProjectHandlersTest, PlainReadsLeaveTheMcpTokenOutUnlessAskedFor) {
  json created = create({{"name", "Alpha"}, {"goal_statement", "g"}});
  const std::string id = created["id"];
  const std::string token = created["mcp_token"];
  struct Case {
    std::string query;
    bool carries_token;
  };
  // Of these queries just include=mcp_token brings the token. The last one is a broken percent
  // escape: it counts as not asking, and the answer is still 200.
  const Case cases[] = {{"", false}, {"include=other", false}, {"include=mcp_token", true}, {"include=%ZZ", false}};
  for (const auto& c : cases) {
    Request get = plain("GET", id);
    get.query = c.query;
    Response answer = get_project(t.state, get);
    ASSERT_EQ(answer.status, 200) << c.query;
    json body = body_of(answer);
    EXPECT_EQ(body["id"], id);
    EXPECT_EQ(body["name"], "Alpha") << c.query;
    EXPECT_EQ(body.contains("mcp_token"), c.carries_token) << c.query;
    // The address the token opens comes with it, as the installers write it.
    EXPECT_EQ(body.contains("mcp_url"), c.carries_token) << c.query;
    if (c.carries_token) {
      EXPECT_EQ(body["mcp_token"], token);
      EXPECT_EQ(body["mcp_url"], "http://127.0.0.1:" + std::to_string(uint16_t(t.state->mcp_port)) + "/mcp");
    }
    // Searches the raw text, so the token turning up under some other member would be caught too.
    EXPECT_EQ(answer.body.find(token) != std::string::npos, c.carries_token) << c.query;
  }
  Request list;
  list.method = "GET";
  Response listed = list_projects_handler(t.state, list);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find(token), std::string::npos);
  EXPECT_EQ(body_of(listed)["data"][0]["name"], "Alpha");
}

TEST_F(ProjectHandlersTest, DeleteCascadesStopsItsWatcherAndSyncsTheManifest) {
  json alpha = create({{"name", "Alpha"}, {"goal_statement", "g"}});
  json beta = create({{"name", "Beta"}, {"goal_statement", "g"}});
  const std::string id = alpha["id"];
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, id, "/repos/alpha"));
  }
  // The watcher runs for Beta while Alpha is deleted, to show that deleting one project leaves
  // another project's watcher running.
  ASSERT_TRUE(t.state->watcher_manager->start(beta["id"].get<std::string>(), t.dir.path(), t.state->change_tx));
  // Drops the two syncs from the creates, so that the delete's own sync can be counted.
  manifest_syncs = 0;

  Request request = plain("DELETE", id);
  request.headers.add("X-Quorvane-Actor", "system");
  Response deleted = delete_project(t.state, request);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  // Alpha's connection was the only one made here, so a count of 0 means that it went with its
  // project.
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_connection"), 0);
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), beta["id"].get<std::string>());
  EXPECT_EQ(manifest_syncs, 1);
  ASSERT_EQ(events(id).front().event_type, "delete");
  EXPECT_EQ(events(id).front().actor, "system");

  Request get = plain("GET", id);
  Response missing = get_project(t.state, get);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing)["error"]["message"], "project not found: " + id);
  Request again = plain("DELETE", id);
  EXPECT_EQ(delete_project(t.state, again).status, 404);
  EXPECT_EQ(events(id).size(), 2u);  // create and the one delete

  // Now the watched project itself is deleted, and the manager must be left without an active one.
  Request active = plain("DELETE", beta["id"].get<std::string>());
  EXPECT_EQ(delete_project(t.state, active).status, 204);
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), std::nullopt);
}

TEST_F(ProjectHandlersTest, DeleteWhoseVersionEventFailsStaysDeletedAndStopsThere) {
  const std::string id = create({{"name", "Alpha"}, {"goal_statement", "g"}})["id"];
  ASSERT_TRUE(t.state->watcher_manager->start(id, t.dir.path(), t.state->change_tx));
  {
    auto conn = t.state->version_db.lock();
    // With its table gone, writing the delete event fails. The project row lives in another
    // database, where the delete is already done and is not undone by this failure.
    ASSERT_TRUE(conn->exec("DROP TABLE spec_event"));
  }
  manifest_syncs = 0;
  Request request = plain("DELETE", id);
  Response failed = delete_project(t.state, request);
  EXPECT_EQ(failed.status, 500);
  // rfind with position 0 looks only at the very start, so a result of 0 means that the message
  // begins with this prefix. What follows it is the database's own error text.
  EXPECT_EQ(body_of(failed)["error"]["message"].get<std::string>().rfind("version log failed: ", 0), 0u)
      << failed.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM project"), 0);
  // The watcher and manifest steps come after the version event and do not run.
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), id);
  EXPECT_EQ(manifest_syncs, 0);
  // The project is gone, and so is its registry entry.
  auto registry = t.state->registry_db->lock();
  EXPECT_FALSE(db::registry::get_registry_entry(*registry, id));
}

TEST_F(ProjectHandlersTest, TheRegistryFollowsCreateRenameAndDelete) {
  const std::string id = create({{"name", "Alpha"}, {"goal_statement", "g"}})["id"];
  // Looks the entry up anew at each call and frees the guard on return, so it can be used between
  // handler calls. A missing entry comes back as an error, not as an empty entry.
  auto entry = [&] {
    auto registry = t.state->registry_db->lock();
    return db::registry::get_registry_entry(*registry, id);
  };
  auto registered = entry();
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(registered->name, "Alpha");
  EXPECT_EQ(registered->path, "") << "no folder until one is set";
  EXPECT_EQ(registered->account_id, db::registry::kLocalAccountId);
  {
    auto registry = t.state->registry_db->lock();
    // Sets the path alone. The rename below must then change the name in the entry and keep both
    // this path and the workspace.
    ASSERT_TRUE(db::registry::update_registry_entry(*registry, id, std::nullopt, std::string("/repos/alpha"),
                                                    std::nullopt, std::nullopt, std::nullopt));
  }

  Request rename = with_id(json_request("PUT", {{"name", "Beta"}}), id);
  ASSERT_EQ(update_project(t.state, rename).status, 200);
  auto renamed = entry();
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "Beta");
  EXPECT_EQ(renamed->path, "/repos/alpha");
  EXPECT_EQ(renamed->workspace_id, registered->workspace_id);

  // A project that lost its entry (the registry failed when it was made) gets it back with its
  // next change.
  {
    auto registry = t.state->registry_db->lock();
    ASSERT_TRUE(db::registry::remove_registry_entry(*registry, id));
  }
  Request describe = with_id(json_request("PUT", {{"description", "d"}}), id);
  ASSERT_EQ(update_project(t.state, describe).status, 200);
  ASSERT_TRUE(entry());
  // The request carried just a description, so the name "Beta" must have come from the stored
  // project when the entry was made again.
  EXPECT_EQ(entry()->name, "Beta");

  Request del = plain("DELETE", id);
  ASSERT_EQ(delete_project(t.state, del).status, 204);
  auto removed = entry();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "registry entry not found: " + id);
}

// The registry is optional: without one, or when its writes fail, every answer stays the same
// and a failed write is logged.
TEST_F(ProjectHandlersTest, WithoutAWorkingRegistryProjectsAreStillServed) {
  struct Case {
    const char* name;
    bool with_registry;
    // In the order of the create, update and delete below. Empty when there is no registry,
    // because having none is not a failure to report.
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"absent", false, {}},
      {"failing",
       true,
       {"registry update failed after project create", "registry update failed after project update",
        "registry removal failed after project delete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a state of its own, since the flag passed here decides whether a registry
    // exists at all.
    testing::TestState local(c.with_registry);
    if (c.with_registry) {
      auto registry = local.state->registry_db->lock();
      ASSERT_TRUE(registry->exec("DROP TABLE project_registry"));
    }
    // Opened after the table is dropped and before the first handler call, so it covers just the
    // three calls.
    testing::LogCapture logs;
    Request post = json_request("POST", {{"name", "Alpha"}, {"goal_statement", "g"}});
    Response created = create_project(local.state, post);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = body_of(created)["id"];
    Request rename = with_id(json_request("PUT", {{"name", "Beta"}}), id);
    EXPECT_EQ(update_project(local.state, rename).status, 200);
    Request del = plain("DELETE", id);
    EXPECT_EQ(delete_project(local.state, del).status, 204);

    std::vector<std::string> warned;
    for (const auto& record : logs.records()) {
      // Other records may be captured too, so the registry ones are picked out by their prefix
      // before the lists are compared.
      if (record.message.starts_with("registry ")) {
        EXPECT_EQ(record.level, logging::Level::Warn);
        EXPECT_EQ(record.field("project_id"), id);
        warned.push_back(record.message);
      }
    }
    EXPECT_EQ(warned, c.warnings);
  }
}

TEST_F(ProjectHandlersTest, AccountHeaderRestrictsReadUpdateAndDelete) {
  const std::string id = create({{"name", "Alpha"}, {"goal_statement", "g"}})["id"];
  auto with_account = [&](Request request, const char* account) {
    request.headers.add("X-Quorvane-Account", account);
    return request;
  };
  // At this point the project is registered under the local account, so a request in the name of
  // "acct" is refused.
  Request get = with_account(plain("GET", id), "acct");
  Response refused = get_project(t.state, get);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused)["error"]["code"], "FORBIDDEN");
  Request del = with_account(plain("DELETE", id), "acct");
  EXPECT_EQ(delete_project(t.state, del).status, 403);
  // The refused delete must have changed nothing: the row is still there and the log holds just
  // the create event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project"), 1);
  EXPECT_EQ(events(id).size(), 1u);

  {
    auto registry = t.state->registry_db->lock();
    ASSERT_TRUE(registry->exec("INSERT INTO account (id, email) VALUES ('acct', 'a@example.com')"));
    // Created here, the project is registered under the local account until it is paired.
    ASSERT_TRUE(registry->execute("UPDATE project_registry SET account_id = 'acct' WHERE id = ?1", id));
  }
  Request owned = with_account(plain("GET", id), "acct");
  EXPECT_EQ(get_project(t.state, owned).status, 200);
  // Without the header no account check applies, even though the project now belongs to "acct".
  Request anonymous = plain("GET", id);
  EXPECT_EQ(get_project(t.state, anonymous).status, 200);
}

TEST_F(ProjectHandlersTest, AgentRoutesUseTheTokenProject) {
  json a = create({{"name", "A"}, {"goal_statement", "g"}});
  // An agent of project A may create an unrelated project; the answer carries B's own token.
  Request post = json_request("POST", {{"name", "B"}, {"goal_statement", "g"}});
  // No middleware runs in this test, so the scope naming the token's project is attached by hand.
  post.set_extension(middleware::project_token::ProjectScope{a["id"].get<std::string>()});
  Response created = create_project(t.state, post);
  ASSERT_EQ(created.status, 201);
  EXPECT_NE(body_of(created)["mcp_token"], a["mcp_token"]);
  EXPECT_NE(body_of(created)["id"], a["id"]);

  // No id parameter is set: get_project_mcp has just the scope to find the project by.
  Request get;
  get.set_extension(middleware::project_token::ProjectScope{a["id"].get<std::string>()});
  Response own = get_project_mcp(t.state, get);
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(body_of(own)["id"], a["id"]);
}

TEST_F(ProjectHandlersTest, LogsCarryTheProjectIdButNoSecrets) {
  // Started before the create, so the scan at the end takes in the records of that call as well.
  testing::LogCapture logs;
  const std::string id = create({{"name", "Alpha"}, {"goal_statement", "g"}})["id"];
  const std::string local_token = t.state->local_api_token;
  Request request = plain("GET", id);
  request.headers.add("X-Quorvane-Local-Token", local_token);
  request.headers.add("Authorization", "Bearer session-secret");
  // Makes the request end in a refusal, which produces the get_project record examined below.
  request.headers.add("X-Quorvane-Account", "acct");
  ASSERT_EQ(get_project(t.state, request).status, 403);

  auto errors = logs.find("get_project");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, logging::Level::Warn) << "a refusal is the caller's mistake";
  EXPECT_EQ(errors[0].field("error"), "forbidden: Access denied to this project");
  ASSERT_EQ(errors[0].spans.size(), 1u);
  // Exactly one field, the project id: a header value copied into the span would raise the count.
  ASSERT_EQ(errors[0].spans[0].fields.size(), 1u);
  EXPECT_EQ(errors[0].spans[0].fields[0].name, "project_id");
  for (const auto& record : logs.records()) {
    // Joins the message, the fields and the span fields of a record, so a secret is found wherever
    // it was put.
    std::string all = record.message;
    for (const auto& field : record.fields) all += field.value.dump();
    for (const auto& span : record.spans)
      for (const auto& field : span.fields) all += field.value.dump();
    EXPECT_EQ(all.find(local_token), std::string::npos);
    EXPECT_EQ(all.find("session-secret"), std::string::npos);
  }
}

// Deleting a project takes out of its folder what the product installed there, and leaves
// what is the user's: with nothing of the user's in `.quorvane/` the folder goes too.
TEST_F(ProjectHandlersTest, DeleteRemovesWhatWasInstalledInTheProjectsFolder) {
  struct Case {
    const char* name;
    bool user_note;  // a file of the user's in .quorvane/
  };
  for (const Case& c : {Case{"nothing of the user's", false}, Case{"a note of the user's", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture's directory, so each gets a folder of its own and sees no files
    // from the other.
    const std::filesystem::path root = t.dir.path() / (c.user_note ? "with-note" : "plain");
    std::filesystem::create_directories(root);
    std::ofstream(root / "README.md") << "# mine\n";
    if (c.user_note) {
      std::filesystem::create_directories(root / ".quorvane");
      std::ofstream(root / ".quorvane" / "notes.md") << "keep me\n";
    }
    const std::string id = create({{"name", c.name}, {"goal_statement", "g"}})["id"];
    {
      auto conn = t.state->db->lock();
      // This connection ties the folder to the project; the delete learns from it where to clean
      // up.
      ASSERT_TRUE(db::project_import::create_repo_connection(*conn, id, root.string()));
    }
    for (auto agent : {integrations::AgentId::ClaudeCode, integrations::AgentId::Codex, integrations::AgentId::Cursor}) {
      const integrations::InstallContext context{id, root, std::string(64, 'a'), integrations::build_hooks(), 4100,
                                                 "/opt/quorvane/binaries/quorvane-hook"};
      auto installed = integrations::run_install(integrations::installer_for(agent), context);
      ASSERT_TRUE(installed) << installed.error().display();
      // Makes sure the install took, so that "not installed" after the delete really means
      // removed.
      ASSERT_TRUE(integrations::is_installed(agent, root));
    }
    ASSERT_TRUE(std::filesystem::exists(root / ".quorvane" / "hooks"));

    testing::LogCapture logs;
    Request del = plain("DELETE", id);
    ASSERT_EQ(delete_project(t.state, del).status, 204);
    for (auto agent : {integrations::AgentId::ClaudeCode, integrations::AgentId::Codex, integrations::AgentId::Cursor}) {
      EXPECT_FALSE(integrations::is_installed(agent, root)) << integrations::agent_text_id(agent);
    }
    EXPECT_FALSE(std::filesystem::exists(root / ".quorvane" / "hooks"));
    // Follows the note: the folder stays when the note is in it and goes when it is not. The hooks
    // folder inside goes in both cases.
    EXPECT_EQ(std::filesystem::exists(root / ".quorvane"), c.user_note);
    EXPECT_EQ(std::filesystem::is_regular_file(root / ".quorvane" / "notes.md"), c.user_note);
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "README.md"));
    // One record for the whole delete, although three agents were taken out.
    EXPECT_EQ(logs.find("removed what was installed in the deleted project's folder").size(), 1u);
  }
}

// A folder that is gone cannot be cleaned: the delete still answers 204 and the log names the
// folder, so the user knows nothing was taken out of it.
TEST_F(ProjectHandlersTest, DeleteOfAProjectWhoseFolderIsGoneSaysSo) {
  const std::string id = create({{"name", "Moved"}, {"goal_statement", "g"}})["id"];
  // Never created on disk, so the delete meets a path that does not exist.
  const std::string gone = (t.dir.path() / "moved-away").string();
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, id, gone));
  }
  testing::LogCapture logs;
  Request del = plain("DELETE", id);
  EXPECT_EQ(delete_project(t.state, del).status, 204);
  // The lookup uses the full message, so rewording it in the handler means changing it here too.
  auto warned = logs.find(
      "deleted project's folder is gone; what was installed there could not be removed (if the folder was moved, "
      "uninstall the agents there before deleting, or remove the quorvane entries by hand)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("path"), gone);
  EXPECT_EQ(warned[0].field("project_id"), id);
}

}  // namespace
}  // namespace quorvane::api::handlers::project
