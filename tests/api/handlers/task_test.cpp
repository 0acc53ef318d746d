#include "api/handlers/task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/handlers/planning_fixture.h"
#include "db/project_import.h"
#include "db/project_kanban_db.h"
#include "db/task_report.h"
#include "support/log_capture.h"

namespace quorvane::api::handlers::task {
namespace {

using nlohmann::json;

class TaskHandlersTest : public testing::PlanningHandlersTest {
 protected:
  void SetUp() override {
    PlanningHandlersTest::SetUp();
    phase_id = make_phase(p1, "Design").id;
    other_phase_id = make_phase(p2, "Elsewhere").id;
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, p1, "/repos/one"));
  }

  Response create(const json& body) {
    Request request = json_request("POST", body.dump());
    return create_task(t.state, request);
  }
  Response update(const std::string& id, const json& body) {
    Request request = json_request("PUT", body.dump(), {{"id", id}});
    return update_task(t.state, request);
  }
  Response update_as_agent(const std::string& project, const std::string& id, const json& body) {
    Request request = scoped(json_request("PUT", body.dump(), {{"id", id}}), project);
    return update_task_mcp(t.state, request);
  }

  std::string phase_id;
  std::string other_phase_id;
};

TEST_F(TaskHandlersTest, CreateStoresDefaultsLogsOneEventAndMirrorsTheProject) {
  Response response = create({{"phase_id", phase_id}, {"name", "Write"}, {"status", nullptr}});
  ASSERT_EQ(response.status, 201) << response.body;
  json body = body_of(response);
  EXPECT_EQ(body.size(), 10u);
  EXPECT_EQ(body["status"], "backlog");
  EXPECT_EQ(body["spec"], "");
  EXPECT_EQ(body["constraints"], "[]");
  EXPECT_EQ(body["context_dependencies"], "[]");
  EXPECT_EQ(body["created_at"], body["updated_at"]);
  const std::string id = body["id"];
  auto logged = events("task", id);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].event_type, "create");
  EXPECT_EQ(count_main(fmt::format("SELECT COUNT(*) FROM specs_fts WHERE entity_id = '{}'", id)), 1);
  EXPECT_EQ(exports, std::vector<std::string>{p1});
  // Creating a task leaves the session digest alone.
  EXPECT_TRUE(digest_roots.empty());

  json completed = body_of(create({{"phase_id", phase_id}, {"name", "c"}, {"status", "complete"}}));
  EXPECT_EQ(completed["status"], "done");
}

TEST_F(TaskHandlersTest, CreateRefusalsStoreNothing) {
  struct Case {
    std::string name;
    json body;
    int status;
    std::string message;  // start of the error message, or of a plain-text refusal
  };
  auto with = [&](const char* key, json value) {
    json body = {{"phase_id", phase_id}, {"name", "n"}};
    body[key] = std::move(value);
    return body;
  };
  const std::vector<Case> cases = {
      {"empty name", with("name", ""), 400, "name must not be empty"},
      {"50001-byte spec", with("spec", std::string(50001, 's')), 400, "spec exceeds maximum size of 50000 bytes"},
      {"unfinished constraints", with("constraints", "["), 400, "constraints is not valid JSON"},
      {"dependencies after a byte-order mark", with("context_dependencies", "\xEF\xBB\xBF[]"), 400,
       "context_dependencies is not valid JSON"},
      {"capitalised status", with("status", "Done"), 400,
       "invalid task status 'Done': must be backlog, pending, in_progress, review, or done"},
      {"unknown phase", with("phase_id", "nope"), 404, "phase not found: nope"},
      {"no name", {{"phase_id", phase_id}}, 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {"numeric spec", with("spec", 3), 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = create(c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    const std::string text = c.status == 422 ? response.body : error_message(response);
    EXPECT_TRUE(text.starts_with(c.message)) << text;
  }
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM task"), 0);
  EXPECT_EQ(count_version("SELECT COUNT(*) FROM spec_event"), 0);
  // The empty text is a value, stored as given.
  EXPECT_EQ(body_of(create(with("constraints", "")))["constraints"], "");
}

// A body of the wrong shape is refused naming the record it should have been.
TEST_F(TaskHandlersTest, BodiesOfTheWrongShapeNameTheirRecord) {
  auto task = make_task(phase_id, "Write");
  struct Case {
    std::string name;
    bool create;
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"boolean to create", true, "true", "invalid type: boolean `true`, expected struct CreateTaskRequest"},
      {"number to update", false, "7", "invalid type: integer `7`, expected struct UpdateTaskRequest"},
      {"short array to create", true, fmt::format(R"(["{}","n"])", phase_id),
       "invalid length 2, expected struct CreateTaskRequest with 7 elements"},
      {"empty array to update", false, "[]", "invalid length 0, expected struct UpdateTaskRequest with 6 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = json_request(c.create ? "POST" : "PUT", c.body, {{"id", task.id}});
    Response response = c.create ? create_task(t.state, request) : update_task(t.state, request);
    EXPECT_EQ(response.status, 422);
    EXPECT_EQ(response.body, "Failed to deserialize the JSON body into the target type: " + c.reason);
  }
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM task"), 1);
}

TEST_F(TaskHandlersTest, UpdateLogsStoredValuesFieldByField) {
  auto task = make_task(phase_id, "Write");
  Request request = json_request("PUT", R"({"status":"blocked","spec":"s","name":"Rewrite"})", {{"id", task.id}});
  request.headers.add("X-Quorvane-Actor", "agent:");
  Response response = update_task(t.state, request);
  ASSERT_EQ(response.status, 200) << response.body;
  auto logged = events("task", task.id);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].field_changed, "name");
  EXPECT_EQ(logged[1].field_changed, "status");
  EXPECT_EQ(logged[1].old_value, "backlog");
  EXPECT_EQ(logged[1].new_value, "pending");
  EXPECT_EQ(logged[2].field_changed, "spec");
  EXPECT_EQ(logged[2].actor, "agent");
  EXPECT_EQ(logged[2].actor_detail, "");
  EXPECT_EQ(digest_roots, std::vector<std::filesystem::path>{"/repos/one"});

  // Null keeps, an unchanged value and an empty body log nothing, yet the follow-ups still run.
  EXPECT_EQ(update(task.id, {{"spec", nullptr}, {"status", "pending"}}).status, 200);
  EXPECT_EQ(update(task.id, json::object()).status, 200);
  EXPECT_EQ(events("task", task.id).size(), 3u);
  EXPECT_EQ(digest_roots.size(), 3u);
  // The empty text clears and logs the old text.
  EXPECT_EQ(body_of(update(task.id, {{"spec", ""}}))["spec"], "");
  EXPECT_EQ(events("task", task.id).back().old_value, "s");
}

TEST_F(TaskHandlersTest, UpdateCheckOrderOnAMissingTask) {
  struct Case {
    json body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"name", ""}}, 400, "name must not be empty"},
      {{{"status", "archived"}}, 404, "task not found: missing"},
      {json::object(), 404, "task not found: missing"},
  };
  for (const auto& c : cases) {
    Response response = update("missing", c.body);
    EXPECT_EQ(response.status, c.status) << c.body.dump();
    EXPECT_EQ(error_message(response), c.message);
  }
}

TEST_F(TaskHandlersTest, AgentRoutesStayInsideTheTokensProject) {
  auto mine = make_task(phase_id, "Mine");
  auto theirs = make_task(other_phase_id, "Theirs");

  // The scope is checked before the body: another project's task is 404 even with an empty name.
  for (const json& body : {json{{"name", "x"}}, json{{"name", ""}}}) {
    Response response = update_as_agent(p1, theirs.id, body);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(error_message(response), fmt::format("task {} not found", theirs.id));
  }
  EXPECT_EQ(body_of(update_as_agent(p1, mine.id, {{"status", "in_progress"}}))["status"], "in_progress");
  EXPECT_TRUE(events("task", theirs.id).empty());

  Request read_theirs = scoped(plain("GET", {{"id", theirs.id}}), p1);
  Response denied = get_task_mcp(t.state, read_theirs);
  EXPECT_EQ(denied.status, 404);
  EXPECT_EQ(error_message(denied), fmt::format("task {} not found", theirs.id));
  Request read_desktop = plain("GET", {{"id", theirs.id}});
  EXPECT_EQ(get_task(t.state, read_desktop).status, 200);

  Request list_theirs = scoped(plain("GET", {{"phase_id", other_phase_id}}), p1);
  Response hidden = list_tasks_mcp(t.state, list_theirs);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(error_message(hidden), fmt::format("phase {} not found", other_phase_id));
  Request list_mine = scoped(plain("GET", {{"phase_id", phase_id}}), p1);
  EXPECT_EQ(body_of(list_tasks_mcp(t.state, list_mine))["data"].size(), 1u);
  // The desktop list of an unknown phase is an empty page.
  Request unknown = plain("GET", {{"phase_id", "nope"}});
  json empty = body_of(list_tasks(t.state, unknown));
  EXPECT_TRUE(empty["data"].empty());
  EXPECT_TRUE(empty["next_cursor"].is_null());
}

TEST_F(TaskHandlersTest, PagesAreNewestFirstWithTheTieBreakingCursor) {
  std::vector<std::string> ids;
  for (const char* at : {"2024-01-01T00:00:01.000Z", "2024-01-01T00:00:02.000Z", "2024-01-01T00:00:02.000Z"}) {
    auto task = make_task(phase_id, at);
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("UPDATE task SET created_at = ?1 WHERE id = ?2", at, task.id));
    ids.push_back(task.id);
  }
  Request first = plain("GET", {{"phase_id", phase_id}}, "limit=1");
  json page = body_of(list_tasks(t.state, first));
  ASSERT_TRUE(page["has_more"].get<bool>());
  const std::string cursor = page["next_cursor"];
  EXPECT_EQ(cursor, fmt::format("2024-01-01T00:00:02.000Z|{}", std::max(ids[1], ids[2])));
  Request second = plain("GET", {{"phase_id", phase_id}}, "limit=5&after=" + cursor);
  json rest = body_of(list_tasks(t.state, second));
  ASSERT_EQ(rest["data"].size(), 2u);
  EXPECT_EQ(rest["data"][0]["id"], std::min(ids[1], ids[2]));
  EXPECT_FALSE(rest["has_more"].get<bool>());
  Request empty_after = plain("GET", {{"phase_id", phase_id}}, "after=");
  EXPECT_TRUE(body_of(list_tasks(t.state, empty_after))["data"].empty());
}

TEST_F(TaskHandlersTest, DeleteTakesReportsActiveTaskAndSearchRow) {
  auto task = make_task(phase_id);
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::task_report::create_task_report(*conn, task.id, {"d", "p", "a", std::nullopt, "c", "f", "YES"},
                                                    std::nullopt));
    ASSERT_TRUE(db::project::project_kanban_db::set_active_task_id(*conn, p1, task.id));
    ASSERT_TRUE(db::search::index_entity(*conn, "task", task.id, "t", ""));
  }
  Request request = plain("DELETE", {{"id", task.id}});
  request.headers.add("X-Quorvane-Actor", "robot:x");
  Response response = delete_task(t.state, request);
  ASSERT_EQ(response.status, 204) << response.body;
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM task_report"), 0);
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'task'"), 0);
  {
    auto conn = t.state->db->lock();
    EXPECT_EQ(*db::project::project_kanban_db::get_active_task_id(*conn, p1), std::nullopt);
  }
  auto logged = events("task", task.id);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].event_type, "delete");
  EXPECT_EQ(logged[0].actor, "user");
  EXPECT_EQ(logged[0].actor_detail, "x");
  EXPECT_EQ(exports, std::vector<std::string>{p1});
  EXPECT_EQ(digest_roots, std::vector<std::filesystem::path>{"/repos/one"});

  Request again = plain("DELETE", {{"id", task.id}});
  Response second = delete_task(t.state, again);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(error_message(second), "task not found: " + task.id);
  EXPECT_EQ(events("task", task.id).size(), 1u);
}

TEST_F(TaskHandlersTest, FollowUpFailures) {
  auto task = make_task(phase_id);
  fail_exports = true;
  {
    testing::LogCapture logs;
    EXPECT_EQ(update(task.id, {{"name", "n2"}}).status, 200);
    EXPECT_EQ(logs.find("markdown export failed after task update").size(), 1u);
  }
  break_version_log();
  Response response = create({{"phase_id", phase_id}, {"name", "late"}});
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(error_message(response).starts_with("version log failed: ")) << response.body;
  EXPECT_EQ(count_main("SELECT COUNT(*) FROM task WHERE name = 'late'"), 1);

  Request request = plain("DELETE", {{"id", task.id}});
  EXPECT_EQ(delete_task(t.state, request).status, 500);
  EXPECT_EQ(count_main(fmt::format("SELECT COUNT(*) FROM task WHERE id = '{}'", task.id)), 0);
}

}  // namespace
}  // namespace quorvane::api::handlers::task
