/*
 * Checks how a project's active task is set, read and cleared through two route families: the
 * internal one names the project in its path, the agent one takes it from the caller's token. The
 * fixture creates one task in the project and another in a different project, so that tests can
 * cover both accepted and refused choices. Most checks read the ticket back through a route after
 * a change. Setting it must move the project's updated_at, yet setting or clearing must add no
 * version event.
 */
#include "api/handlers/active_ticket.h"

#include <gtest/gtest.h>

#include "api/handlers/runtime_fixture.h"
#include "db/phase.h"
#include "db/task.h"

namespace quorvane::api::handlers::active_ticket {
namespace {

using nlohmann::json;

class ActiveTicketTest : public testing::RuntimeRoutesTest {
 protected:
  // The base SetUp must run first, because it provides the project ids used here.
  void SetUp() override {
    RuntimeRoutesTest::SetUp();
    auto conn = t.state->db->lock();
    auto phase = db::phase::create_phase(*conn, {.project_id = project, .name = "Build", .phase_order = 1});
    auto other_phase = db::phase::create_phase(*conn, {.project_id = other_project, .name = "Else", .phase_order = 1});
    ASSERT_TRUE(phase && other_phase);
    auto made = db::task::create_task(*conn, {.phase_id = phase->id, .name = "Login"});
    auto foreign = db::task::create_task(*conn, {.phase_id = other_phase->id, .name = "Theirs"});
    ASSERT_TRUE(made && foreign);
    task = *made;
    other_task = foreign->id;
    // Moves the timestamp far into the past, so that a later write is visible however soon it
    // follows.
    ASSERT_TRUE(conn->execute("UPDATE project SET updated_at = '2020-01-01T00:00:00.000Z' WHERE id = ?1", project));
  }

  std::string internal_path() const { return "/api/v1/internal/projects/" + project + "/active-ticket"; }
  static constexpr const char* kAgentPath = "/api/v1/mcp/project/active-ticket";

  std::string updated_at() {
    auto conn = t.state->db->lock();
    // The first dereference unwraps the query result and the second the optional text, so the
    // project row must exist.
    return **conn->query_optional_text("SELECT updated_at FROM project WHERE id = ?1", project);
  }
  int64_t version_events() {
    auto conn = t.state->version_db.lock();
    return *conn->query_int64("SELECT COUNT(*) FROM spec_event");
  }

  // Kept as the whole row, because one test compares the complete serialized task with the
  // response.
  db::task::Task task;
  std::string other_task;
};

TEST_F(ActiveTicketTest, SetReadAndClearOnBothFamilies) {
  // Both paths lead to the same project, so the second pass finds null at the start only because
  // the first pass ended by clearing the ticket.
  for (const std::string& path : {internal_path(), std::string(kAgentPath)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(send("GET", path).body, R"({"task":null})");

    auto set = send("PUT", path, json{{"task_id", task.id}}.dump());
    ASSERT_EQ(set.status, 200) << set.body;
    // The task as stored, in its own member order.
    EXPECT_EQ(set.body, R"({"task":)" + nlohmann::ordered_json(task).dump() + "}");
    EXPECT_EQ(body_of(send("GET", path))["task"]["id"], task.id);
    EXPECT_NE(updated_at(), "2020-01-01T00:00:00.000Z");

    // Setting the same task again succeeds again.
    EXPECT_EQ(send("PUT", path, json{{"task_id", task.id}}.dump()).status, 200);

    // A missing task_id and an explicit null both mean clear. The ticket is set again before each,
    // so there is something to remove.
    for (const std::string& clearing : {std::string("{}"), std::string(R"({"task_id":null})")}) {
      ASSERT_EQ(send("PUT", path, json{{"task_id", task.id}}.dump()).status, 200);
      auto cleared = send("PUT", path, clearing);
      EXPECT_EQ(cleared.status, 200);
      EXPECT_EQ(cleared.body, R"({"task":null})");
    }
  }
  // No version event, whatever was set or cleared.
  EXPECT_EQ(version_events(), 0);
}

TEST_F(ActiveTicketTest, RefusalsLeaveTheTicketAsItWas) {
  // Gives the refused requests below a ticket that they could wrongly replace.
  ASSERT_EQ(send("PUT", internal_path(), json{{"task_id", task.id}}.dump()).status, 200);
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  // An empty task_id is looked up like any other id and gives 404; it does not clear the ticket.
  // The body {} would be a valid clear, so the last case fails on the unknown project alone.
  const std::vector<Case> cases = {
      {internal_path(), json{{"task_id", other_task}}.dump(), 400, "task " + other_task + " belongs to wrong project"},
      {kAgentPath, json{{"task_id", other_task}}.dump(), 400, "task " + other_task + " belongs to wrong project"},
      {internal_path(), R"({"task_id":""})", 404, "task not found: "},
      {internal_path(), R"({"task_id":"nope"})", 404, "task not found: nope"},
      {"/api/v1/internal/projects/ghost/active-ticket", "{}", 404, "project not found: ghost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = send("PUT", c.path, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(error_message(response), c.message);
    // Read through the internal path in every case, since this project's ticket must survive
    // whichever route was refused.
    EXPECT_EQ(body_of(send("GET", internal_path()))["task"]["id"], task.id);
  }
  EXPECT_EQ(send("GET", "/api/v1/internal/projects/ghost/active-ticket").status, 404);

  auto mistyped = send("PUT", internal_path(), R"({"task_id":5})");
  EXPECT_EQ(mistyped.status, 422);
  EXPECT_TRUE(mistyped.body.starts_with("Failed to deserialize the JSON body into the target type: task_id"));
  // The id "a" would otherwise be an unknown task, so 415 shows that the content type is judged
  // before the task is looked up.
  EXPECT_EQ(send("PUT", internal_path(), R"({"task_id":"a"})", "text/plain").status, 415);
}

TEST_F(ActiveTicketTest, DeletingTheTaskClearsTheTicket) {
  ASSERT_EQ(send("PUT", kAgentPath, json{{"task_id", task.id}}.dump()).status, 200);
  {
    // Deletes through the database layer, not a route, so no ticket handler takes part in the
    // clearing. The block releases the lock before the next request.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::task::delete_task(*conn, task.id));
  }
  EXPECT_EQ(send("GET", kAgentPath).body, R"({"task":null})");
  // The agent family sees only its token's project.
  EXPECT_EQ(send("GET", kAgentPath, std::nullopt, "application/json", other_token).body, R"({"task":null})");
}

}  // namespace
}  // namespace quorvane::api::handlers::active_ticket
