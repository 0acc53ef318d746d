// The hook-record routes as a client meets them: through the router, its guards and layers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/routes.h"
#include "app/state.h"
#include "db/version.h"
#include "workflows/followups.h"
#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::api {
namespace {

using nlohmann::json;

// Each test gets its own state, its own router and two projects, Alpha and Beta. Requests are
// plain objects passed straight to `app`, so no socket is involved, yet they go through the router
// that production code builds.
class HookRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set({"127.0.0.1", 4321});
    app = routes::build_router(t.state);
    auto steps = testing::quiet_followups();
    // Takes the place of the markdown export: it notes the project id and ignores the other
    // arguments, so `mirrored` gains one entry per export call.
    steps.export_markdown = [this](db::Connection&, const std::filesystem::path&, workflows::followups::MirrorFiles,
                                   std::string_view project_id) {
      mirrored.emplace_back(project_id);
      return Status{};
    };
    t.set_followups(std::move(steps));
    // The project is created through the route because the answer carries both the id and the
    // `mcp_token` that `send` needs for agent routes.
    json p = json::parse(send("POST", "/api/v1/internal/project", json{{"name", "Alpha"}, {"goal_statement", "g"}}).body);
    project = p["id"];
    token = p["mcp_token"];
    json q = json::parse(send("POST", "/api/v1/internal/project", json{{"name", "Beta"}, {"goal_statement", "g"}}).body);
    other_project = q["id"];
    // Drops whatever creating the two projects recorded, so a test counts only the exports of its
    // own requests.
    mirrored.clear();
  }

  // Builds a request as a client would and runs it. The path may carry a query: "/hooks?a=1"
  // becomes path "/hooks" and query "a=1". Nothing is percent-encoded here, so callers pass the
  // query exactly as it should arrive.
  Response send(std::string method, std::string path, std::optional<json> body = std::nullopt,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request request;
    request.method = std::move(method);
    auto question = path.find('?');
    if (question != std::string::npos) {
      // The query must be copied out before `resize` cuts it off the path.
      request.query = path.substr(question + 1);
      path.resize(question);
    }
    request.full_path = std::move(path);
    request.headers.add("Host", "127.0.0.1:4321");
    // The path prefix picks the credential: agent routes get the project token, everything else
    // the local one. `token` is still empty while `SetUp` creates the projects, which works
    // because those requests go to internal routes.
    if (request.full_path.starts_with("/api/v1/mcp")) {
      request.headers.add("X-Quorvane-Project-Token", token);
    } else {
      request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    }
    // An empty JSON object still counts as a body and is sent as "{}" with its content type; only
    // `nullopt` sends neither.
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();
    }
    for (auto& [name, value] : headers) request.headers.add(name, value);
    return app(request);
  }
  // Sends the body text untouched, for input that a `json` value cannot hold, such as a repeated
  // key or text that is not JSON. An empty `content_type` leaves the header out. The path is not
  // split at '?', and the local token is always used.
  Response send_raw(std::string method, std::string path, std::string body, std::string content_type) {
    Request request;
    request.method = std::move(method);
    request.full_path = std::move(path);
    request.headers.add("Host", "127.0.0.1:4321");
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    if (!content_type.empty()) request.headers.add("Content-Type", content_type);
    request.body = std::move(body);
    return app(request);
  }

  // Fills in Alpha's id unless the body names a project. The status check is an EXPECT because
  // gtest's ASSERT macros only work in functions returning void. Parsing runs with exceptions off,
  // so an unreadable answer gives a discarded value after the failure is reported.
  json create(json body) {
    if (!body.contains("project_id")) body["project_id"] = project;
    Response response = send("POST", "/api/v1/internal/hook", body);
    EXPECT_EQ(response.status, 201) << response.body;
    return json::parse(response.body, nullptr, false);
  }
  std::vector<db::version::SpecEvent> events(const std::string& id) {
    auto conn = t.state->version_db.lock();
    auto newest_first = *db::version::get_events(*conn, "hook", id, std::nullopt);
    // Oldest first, the order they were written in.
    return {newest_first.rbegin(), newest_first.rend()};
  }
  // Reads the main database only; spec events live in `version_db` and need their own connection.
  int64_t count(const std::string& sql) {
    auto conn = t.state->db->lock();
    return *conn->query_int64(sql);
  }
  // Works only for JSON errors of the form {"error":{"message":...}} and throws on plain text,
  // which is why the query string refusals are compared by whole body instead.
  static std::string message_of(const Response& response) {
    return json::parse(response.body)["error"]["message"].get<std::string>();
  }
  // Keeps the order of the array, so a comparison checks sorting as well as membership.
  static std::vector<std::string> names(const json& array) {
    std::vector<std::string> out;
    for (const auto& h : array) out.push_back(h["name"]);
    return out;
  }

  // Declared before `app` because members are destroyed in reverse order, so the state outlives
  // the router built from it.
  testing::TestState t;
  App app;
  std::vector<std::string> mirrored;
  std::string project, token, other_project;
};

TEST_F(HookRoutesTest, MinimalCreateAnswersDefaultsAndWritesOneCreateEvent) {
  // `install_targets` and `system_origin` are sent on purpose: the answer must still show an empty
  // list and false, so create accepts these keys without acting on them. Targets are set through
  // an update.
  json hook = create({{"name", "guard"}, {"trigger_event", "pre_tool_use"}, {"action", "./check.sh"},
                      {"install_targets", {"codex"}}, {"system_origin", true}});
  EXPECT_EQ(hook["project_id"], project);
  EXPECT_EQ(hook["priority"], 0);
  EXPECT_EQ(hook["active"], true);
  EXPECT_EQ(hook["drift_threshold"], "medium");
  EXPECT_EQ(hook["fail_mode"], "open");
  EXPECT_TRUE(hook["tool_filter"].is_null());
  EXPECT_EQ(hook["system_origin"], false);
  EXPECT_EQ(hook["install_targets"], json::array());

  auto logged = events(hook["id"]);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].event_type, "create");
  // A create event stands for the whole record, so it names no field. With no actor header the
  // actor is "user".
  EXPECT_EQ(logged[0].field_changed, std::nullopt);
  EXPECT_EQ(logged[0].actor, "user");
  EXPECT_EQ(mirrored, std::vector<std::string>{project});
}

TEST_F(HookRoutesTest, CreateRefusalsNameTheFieldAndStoreNothing) {
  const json valid = {{"project_id", "x"}, {"name", "n"}, {"trigger_event", "stop"}, {"action", "a"}};
  // Starts from a valid body with a real project and changes one field, so a refusal can only be
  // due to that field. The key is written last and would also override `project_id`.
  auto with = [&](const char* key, json value) {
    json body = valid;
    body["project_id"] = project;
    body[key] = std::move(value);
    return body;
  };
  struct Case {
    json body;
    std::string message;
  };
  // The lengths sit one past the limits: 256 against 255 and 50001 against 50000. Byte positions
  // count from zero, so the newline in "abc\nrm" is at byte 3 and the U+007F in "Ba\x7fsh" at byte
  // 2. Trigger names are matched by case, so "Stop" is unknown.
  const std::vector<Case> cases = {
      {with("name", std::string(256, 'n')), "name exceeds maximum size of 255 bytes"},
      {with("name", ""), "name must not be empty"},
      {with("action", "abc\nrm"), "action contains control character (U+000A) at byte 3; only tab is allowed"},
      {with("trigger_event", "Stop"),
       "unknown trigger_event 'Stop' (allowed: session_start, user_prompt_submit, pre_tool_use, post_tool_use, stop, "
       "pre_compact, pre_shell_execution)"},
      {with("tool_filter", "Ba\x7fsh"), "tool_filter contains control character (U+007F) at byte 2"},
      {with("action", std::string(50001, 'a')), "action exceeds maximum size of 50000 bytes"},
  };
  for (const auto& c : cases) {
    Response response = send("POST", "/api/v1/internal/hook", c.body);
    EXPECT_EQ(response.status, 400) << c.message;
    EXPECT_EQ(message_of(response), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM hook"), 0);

  // 255 bytes of multi-byte characters pass; a tab in the action passes.
  std::string name;
  for (int i = 0; i < 85; ++i) name += "\xE2\x82\xAC";  // 85 euro signs = 255 bytes
  json body = with("name", name);
  body["action"] = "a\tb";
  json accepted = create(body);
  EXPECT_EQ(accepted["name"], name);
  EXPECT_EQ(accepted["action"], "a\tb");
}

// These bodies get past the field checks and are turned down later, when the record is stored.
// Messages are matched by their start only, since the database adds its own text after "CHECK
// constraint failed".
TEST_F(HookRoutesTest, StoreRefusalsLeaveNoRecordOrEvent) {
  struct Case {
    json body;
    int status;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {{{"project_id", project}, {"name", "n"}, {"trigger_event", "stop"}, {"action", "a"},
        {"drift_threshold", "extreme"}},
       500, "database error: CHECK constraint failed"},
      // A project that does not exist is the caller's mistake, told as such.
      {{{"project_id", "no-such-project"}, {"name", "n"}, {"trigger_event", "stop"}, {"action", "a"}},
       404, "project not found: no-such-project"},
  };
  for (const auto& c : cases) {
    Response response = send("POST", "/api/v1/internal/hook", c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(message_of(response).starts_with(c.message_start)) << message_of(response);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM hook"), 0);
  // A refused create must leave no trace in the version database either, which `count` does not
  // reach.
  auto conn = t.state->version_db.lock();
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM spec_event WHERE entity_type = 'hook'"), 0);
}

TEST_F(HookRoutesTest, BodyRefusalsComeFromTheRequestReader) {
  // Left without its closing brace so that each case can append a field or just close it. Project
  // "p" does not exist, yet no case answers 404: the body is refused before the project is looked
  // up.
  const std::string base = R"({"project_id":"p","name":"n","trigger_event":"stop","action":"a")";
  struct Case {
    std::string body;
    std::string content_type;
    int status;
  };
  // JSON that parses but does not fit the expected fields gives 422, including a missing
  // `project_id` and a repeated `name`. Text that is not JSON gives 400. The last body is well
  // formed and fails with 415 for its content type alone.
  const std::vector<Case> cases = {
      {base + R"(,"priority":1.5})", "application/json", 422},
      {base + R"(,"priority":"5"})", "application/json", 422},
      {R"({"name":"n","trigger_event":"stop","action":"a"})", "application/json", 422},
      {base + R"(,"name":"m"})", "application/json", 422},
      {"not json", "application/json", 400},
      {base + "}", "text/plain", 415},
  };
  for (const auto& c : cases) {
    Response response = send_raw("POST", "/api/v1/internal/hook", c.body, c.content_type);
    EXPECT_EQ(response.status, c.status) << c.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM hook"), 0);
}

TEST_F(HookRoutesTest, UpdateWritesOneEventPerChangedFieldInOrder) {
  json hook = create({{"name", "guard"}, {"trigger_event", "stop"}, {"action", "a"}, {"priority", 1}});
  const std::string id = hook["id"];
  const std::string path = "/api/v1/internal/hook/" + id;
  // Forgets the export made by the create, so the count of 2 further down covers exactly the two
  // updates sent by then.
  mirrored.clear();

  // The actor header is split at the colon: "agent:bot" is logged as actor "agent" with detail
  // "bot".
  Response changed = send("PUT", path, json{{"name", "renamed"}, {"priority", 5}, {"tool_filter", "Bash"}},
                          {{"X-Quorvane-Actor", "agent:bot"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json::parse(changed.body)["tool_filter"], "Bash");
  auto logged = events(id);
  ASSERT_EQ(logged.size(), 3u);  // create, name, priority; the tool filter is not versioned
  EXPECT_EQ(logged[1].field_changed, std::optional<std::string>("name"));
  EXPECT_EQ(logged[1].old_value, std::optional<std::string>("guard"));
  EXPECT_EQ(logged[1].new_value, std::optional<std::string>("renamed"));
  EXPECT_EQ(logged[2].field_changed, std::optional<std::string>("priority"));
  // Old and new values are logged as text, so the number 1 appears as "1".
  EXPECT_EQ(logged[2].old_value, std::optional<std::string>("1"));
  EXPECT_EQ(logged[2].new_value, std::optional<std::string>("5"));
  EXPECT_EQ(logged[2].actor, "agent");
  EXPECT_EQ(logged[2].actor_detail, "bot");

  // An empty body changes nothing and logs nothing, but the mirror is still rewritten.
  Response same = send("PUT", path, json::object());
  ASSERT_EQ(same.status, 200);
  // Compares the whole record, so an empty update may not alter any field the answer carries.
  EXPECT_EQ(json::parse(same.body), json::parse(changed.body));
  EXPECT_EQ(events(id).size(), 3u);
  EXPECT_EQ(mirrored.size(), 2u);

  // Setting and then clearing install targets: only the clearing changes the stored text.
  ASSERT_EQ(send("PUT", path, json{{"install_targets", {"cursor"}}, {"project_id", other_project}}).status, 200);
  Response cleared = send("PUT", path, json{{"install_targets", json::array()}, {"active", false}});
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(json::parse(cleared.body)["install_targets"], json::array());
  // The update before this one named `other_project`. The hook stays where it was, and no event
  // mentions the attempt.
  EXPECT_EQ(json::parse(cleared.body)["project_id"], project);
  logged = events(id);
  // Three earlier events, one for setting the targets, then two for the last update, which changed
  // `active` and the targets: 3 + 1 + 2 = 6.
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[3].field_changed, std::optional<std::string>("install_targets"));
  EXPECT_EQ(logged[3].new_value, std::optional<std::string>(R"(["cursor"])"));
  EXPECT_EQ(logged[4].field_changed, std::optional<std::string>("active"));
  EXPECT_EQ(logged[4].new_value, std::optional<std::string>("false"));
  EXPECT_EQ(logged[5].field_changed, std::optional<std::string>("install_targets"));
  EXPECT_EQ(logged[5].old_value, std::optional<std::string>(R"(["cursor"])"));
  // Targets are logged as compact JSON text, so a cleared list is "[]" and not a missing value.
  EXPECT_EQ(logged[5].new_value, std::optional<std::string>("[]"));
}

TEST_F(HookRoutesTest, UpdateValidatesBeforeLookingTheRecordUpAndRollsBackStoreRefusals) {
  json hook = create({{"name", "guard"}, {"trigger_event", "stop"}, {"action", "a"}});
  const std::string id = hook["id"];

  struct Case {
    std::string id;
    json body;
    int status;
    std::string message;
  };
  // All four use an id that does not exist. The three bad bodies still answer 400, and only the
  // valid one gets as far as 404, which fixes the order of the checks. Target names are matched by
  // case, so "codex" passes and "Codex" is the entry reported.
  const std::vector<Case> cases = {
      {"missing", {{"name", ""}}, 400, "name must not be empty"},
      {"missing", {{"install_targets", {"codex", "Codex"}}}, 400, "invalid install_targets entry: Codex"},
      {"missing", {{"trigger_event", "PreToolUse"}}, 400,
       "unknown trigger_event 'PreToolUse' (allowed: session_start, user_prompt_submit, pre_tool_use, post_tool_use, "
       "stop, pre_compact, pre_shell_execution)"},
      {"missing", {{"name", "fine"}}, 404, "hook not found: missing"},
  };
  for (const auto& c : cases) {
    Response response = send("PUT", "/api/v1/internal/hook/" + c.id, c.body);
    EXPECT_EQ(response.status, c.status) << c.message;
    EXPECT_EQ(message_of(response), c.message);
  }

  // A refused drift threshold rolls the whole update back, install targets included.
  Response refused = send("PUT", "/api/v1/internal/hook/" + id,
                          json{{"name", "x"}, {"drift_threshold", "extreme"}, {"install_targets", {"codex"}}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(message_of(refused).starts_with("database error: CHECK constraint failed")) << refused.body;
  auto conn = t.state->db->lock();
  // Joining both columns checks them in one read: "guard|[]" means neither the new name nor the
  // new target survived.
  EXPECT_EQ(*conn->query_optional_text("SELECT name || '|' || install_targets FROM hook WHERE id = ?1", id),
            std::optional<std::string>("guard|[]"));
  // SQLite is in autocommit mode only while no transaction is open, so this catches a failed
  // update that left its transaction hanging on the shared connection.
  EXPECT_TRUE(conn->autocommit());
}

TEST_F(HookRoutesTest, ListsByTriggerAreActiveOnlyAndScopedToTheToken) {
  create({{"name", "low"}, {"trigger_event", "pre_tool_use"}, {"action", "a"}, {"priority", 1}});
  create({{"name", "high"}, {"trigger_event", "pre_tool_use"}, {"action", "b"}, {"priority", 5}});
  // Has the highest priority, so it would head the list if inactive hooks were let through.
  create({{"name", "off"}, {"trigger_event", "pre_tool_use"}, {"action", "c"}, {"priority", 9}, {"active", false}});
  create({{"name", "stop"}, {"trigger_event", "stop"}, {"action", "d"}});
  create({{"project_id", other_project}, {"name", "theirs"}, {"trigger_event", "pre_tool_use"}, {"action", "e"}});

  const std::string query = "?project_id=" + project + "&trigger_event=pre_tool_use";
  Response listed = send("GET", "/api/v1/internal/hooks" + query);
  ASSERT_EQ(listed.status, 200);
  // Higher priority comes first: 5 before 1, the reverse of the order in which they were created.
  EXPECT_EQ(names(json::parse(listed.body)), (std::vector<std::string>{"high", "low"}));
  // Listing does not validate the trigger name. An unknown one matches nothing and gives an empty
  // array, whereas create and update answer 400.
  EXPECT_EQ(send("GET", "/api/v1/internal/hooks?project_id=" + project + "&trigger_event=PreToolUse").body, "[]");

  struct Refusal {
    std::string query;
    std::string body;
  };
  // With both fields absent, `project_id` is the one reported. In the last case `query` already
  // holds a `trigger_event`, so adding another makes it a duplicate even though both values are
  // valid.
  const std::vector<Refusal> refusals = {
      {"?project_id=" + project, "Failed to deserialize query string: missing field `trigger_event`"},
      {"", "Failed to deserialize query string: missing field `project_id`"},
      {query + "&trigger_event=stop", "Failed to deserialize query string: duplicate field `trigger_event`"},
  };
  for (const auto& r : refusals) {
    Response response = send("GET", "/api/v1/internal/hooks" + r.query);
    EXPECT_EQ(response.status, 400) << r.query;
    EXPECT_EQ(response.body, r.body);
  }

  // The agent route answers its token's project, with or without naming it, and never another.
  EXPECT_EQ(send("GET", "/api/v1/mcp/hooks?trigger_event=pre_tool_use").body, listed.body);
  EXPECT_EQ(send("GET", "/api/v1/mcp/hooks" + query).body, listed.body);
  // Naming another project is refused with 403 and not answered with an empty list, so a caller
  // can tell a wrong project from one without hooks.
  Response foreign = send("GET", "/api/v1/mcp/hooks?project_id=" + other_project + "&trigger_event=pre_tool_use");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(message_of(foreign), "project token does not match requested project");
}

TEST_F(HookRoutesTest, PagesCarryATieBreakingCursorAndNeverSkipRows) {
  // Five hooks at two per page give pages of 2, 2 and 1, so the last page is a partial one.
  for (int i = 0; i < 5; ++i) create({{"name", "h" + std::to_string(i)}, {"trigger_event", "stop"}, {"action", "a"}});
  {
    auto conn = t.state->db->lock();
    // Gives all rows the same time, so only the id can order them. A cursor holding the time alone
    // could not tell where inside the tie a page ended.
    ASSERT_TRUE(conn->exec("UPDATE hook SET created_at = '2024-01-01T00:00:00.000Z'"));
  }
  for (std::string base : {"/api/v1/internal/project/" + project + "/hooks", std::string("/api/v1/mcp/project/hooks")}) {
    SCOPED_TRACE(base);
    std::set<std::string> seen;
    std::string after;
    for (int page = 0; page < 3; ++page) {
      // Both routes must ignore this `project_id`: the internal one takes the project from its
      // path, the agent one from the token. If either obeyed it, the pages would come back empty,
      // as Beta has no hooks.
      std::string path = base + "?limit=2&project_id=" + other_project;
      if (!after.empty()) path += "&after=" + after;
      Response response = send("GET", path);
      ASSERT_EQ(response.status, 200) << response.body;
      json body = json::parse(response.body);
      // `insert` reports false for an id already in the set, so a row repeated on a later page
      // fails here.
      for (const auto& h : body["data"]) EXPECT_TRUE(seen.insert(h["id"]).second);
      if (page < 2) {
        ASSERT_TRUE(body["has_more"].get<bool>());
        after = body["next_cursor"];
        // The cursor is the time and id of the last row on the page, joined by '|'. It goes back
        // unchanged as `after`.
        EXPECT_EQ(after, "2024-01-01T00:00:00.000Z|" + body["data"].back()["id"].get<std::string>());
      } else {
        EXPECT_FALSE(body["has_more"].get<bool>());
        EXPECT_TRUE(body["next_cursor"].is_null());
      }
    }
    // Repeats are already ruled out, so five distinct ids mean that no row was skipped.
    EXPECT_EQ(seen.size(), 5u);
  }
  // Listing an unknown project gives an empty page and not a 404, unlike creating a hook in one.
  Response empty = send("GET", "/api/v1/internal/project/no-such-project/hooks");
  EXPECT_EQ(empty.body, R"({"data":[],"next_cursor":null,"has_more":false})");
}

TEST_F(HookRoutesTest, DeleteRecordsTheActorAndAnswers404TheSecondTime) {
  json hook = create({{"name", "guard"}, {"trigger_event", "stop"}, {"action", "a"}});
  const std::string id = hook["id"];
  mirrored.clear();
  Response deleted = send("DELETE", "/api/v1/internal/hook/" + id, std::nullopt, {{"X-Quorvane-Actor", "agent:bot"}});
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  auto logged = events(id);
  // The history outlives the record: the create event can still be read after the hook is gone,
  // followed by the delete.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].event_type, "delete");
  EXPECT_EQ(logged[1].actor, "agent");
  EXPECT_EQ(logged[1].actor_detail, "bot");
  EXPECT_EQ(mirrored, std::vector<std::string>{project});

  Response again = send("DELETE", "/api/v1/internal/hook/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message_of(again), "hook not found: " + id);
  // The failed second delete must not add an event.
  EXPECT_EQ(events(id).size(), 2u);
}

TEST_F(HookRoutesTest, LogSpansCarryIdsButNeverHeadersOrTokens) {
  // Must exist before the first request below, so that the search at the end covers create,
  // update, delete and list.
  testing::LogCapture logs;
  json hook = create({{"name", "guard"}, {"trigger_event", "stop"}, {"action", "a"}});
  const std::string id = hook["id"];
  // The empty name forces a refusal, which gives `update_hook` something to log, while the extra
  // header plants a known secret to search for.
  ASSERT_EQ(send("PUT", "/api/v1/internal/hook/" + id, json{{"name", ""}},
                 {{"Authorization", "Bearer session-secret"}})
                .status,
            400);
  ASSERT_EQ(send("DELETE", "/api/v1/internal/hook/" + id).status, 204);
  // This request carries the project token, so the later search for it covers a route that really
  // received it.
  ASSERT_EQ(send("GET", "/api/v1/mcp/hooks?trigger_event=stop").status, 200);

  auto errors = logs.find("update_hook");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, logging::Level::Warn) << "a refusal is the caller's mistake";
  EXPECT_EQ(errors[0].field("error"), "bad request: name must not be empty");
  ASSERT_FALSE(errors[0].spans.empty());
  std::set<std::string> span_fields;
  for (const auto& field : errors[0].spans.back().fields) span_fields.insert(field.name);
  // The set is compared whole, so adding a field to this span fails the test until it is listed
  // here.
  EXPECT_EQ(span_fields, (std::set<std::string>{"hook_id", "actor"}));

  // Flattens each captured record into one string and searches that. Span field names are included
  // along with their values, so a span that recorded a field called "headers" is caught even when
  // its value holds no secret.
  for (const auto& record : logs.records()) {
    std::string all = record.message;
    for (const auto& field : record.fields) all += field.value.dump();
    for (const auto& span : record.spans)
      for (const auto& field : span.fields) all += field.name + field.value.dump();
    EXPECT_EQ(all.find(t.state->local_api_token), std::string::npos) << record.message;
    EXPECT_EQ(all.find(token), std::string::npos) << record.message;
    EXPECT_EQ(all.find("session-secret"), std::string::npos) << record.message;
    EXPECT_EQ(all.find("headers"), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace quorvane::api
