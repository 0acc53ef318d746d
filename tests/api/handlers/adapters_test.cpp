/*
 * Calls the adapter handlers directly, without a router, using requests built by hand. The tests
 * cover the fixed table of adapters, lookup by id, and reading and changing the adapter chosen for
 * a project. Changes are checked in the response and also in the stored project row, so a handler
 * that answers well but writes wrongly is caught.
 */
#include "api/handlers/adapters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "db/project.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::adapters {
namespace {

using nlohmann::json;

class AdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = t.state->db->lock();
    project = *db::project::create_project(*conn, "Alpha", "goal", std::string("desc"));
    // Backdates the row so that the update test can tell that updated_at moved.
    ASSERT_TRUE(conn->exec("UPDATE project SET updated_at = '2000-01-01T00:00:00.000Z'"));
  }
  // Fills in the id parameter that a router would take from the path. A body comes with its JSON
  // content type; without one, both are left out.
  Request with_id(const std::string& id, std::optional<std::string> body = std::nullopt) {
    Request request;
    request.params.emplace_back("id", id);
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = *body;
    }
    return request;
  }
  // Reads the row afresh, because the project member keeps the values from creation and does not
  // follow later updates.
  db::project::Project stored() {
    auto conn = t.state->db->lock();
    return *db::project::get_project(*conn, project.id);
  }

  testing::TestState t;
  db::project::Project project;
};

TEST_F(AdaptersTest, TheTableInOrderWithEveryMember) {
  Request request;
  Response response = list_adapters(t.state, request);
  ASSERT_EQ(response.status, 200);
  // Compared as raw text, since parsing would lose the order of the members. Moving a row, or
  // adding or renaming a member, therefore needs a change here.
  EXPECT_EQ(response.body,
            R"([{"id":"claude-code","name":"Claude Code","agent_name":"Claude","max_context_tokens":100000,"supports_structured_output":true,"multi_step_reliability":"high"},)"
            R"({"id":"cursor","name":"Cursor","agent_name":"Cursor","max_context_tokens":32000,"supports_structured_output":false,"multi_step_reliability":"medium"},)"
            R"({"id":"codex","name":"Codex","agent_name":"OpenAI Codex","max_context_tokens":32000,"supports_structured_output":true,"multi_step_reliability":"medium"},)"
            R"({"id":"gemini","name":"Gemini","agent_name":"Google Gemini","max_context_tokens":65000,"supports_structured_output":true,"multi_step_reliability":"medium"},)"
            R"({"id":"windsurf","name":"Windsurf","agent_name":"Windsurf","max_context_tokens":32000,"supports_structured_output":false,"multi_step_reliability":"medium"},)"
            R"({"id":"aider","name":"Aider","agent_name":"Aider","max_context_tokens":16000,"supports_structured_output":false,"multi_step_reliability":"low"},)"
            R"({"id":"generic-mcp","name":"Generic MCP","agent_name":"Generic","max_context_tokens":32000,"supports_structured_output":false,"multi_step_reliability":"medium"}])");
}

TEST_F(AdaptersTest, OneAdapterByItsExactId) {
  Request found = with_id("cursor");
  EXPECT_EQ(json::parse(get_adapter(t.state, found).body)["agent_name"], "Cursor");
  // Ids are matched with case: "cursor" is found, while "Cursor", which is also that adapter's
  // display name, is not.
  Request wrong_case = with_id("Cursor");
  Response missing = get_adapter(t.state, wrong_case);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"NOT_FOUND","message":"adapter not found: Cursor"}})");
}

TEST_F(AdaptersTest, ReadAndSetAProjectsChoice) {
  // No adapter was chosen when the project was created, so this shows the default, generic-mcp.
  Request read = with_id(project.id);
  Response initial = get_adapter_config(t.state, read);
  ASSERT_EQ(initial.status, 200);
  EXPECT_TRUE(initial.body.starts_with(R"({"project_id":")" + project.id + R"(","adapter_id":"generic-mcp","adapter":{"id":"generic-mcp")"));

  // The second round sends a choice that is already stored and must succeed just the same. The
  // unknown member in the body is ignored, not refused.
  for (int round = 0; round < 2; ++round) {
    Request put = with_id(project.id, R"({"adapter_id":"aider","unknown":true})");
    Response set = update_adapter_config(t.state, put);
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(json::parse(set.body)["adapter"]["id"], "aider");
  }
  // Changing the adapter must leave the other columns alone, so name and description are checked
  // too. The timestamps are text in one fixed format, so comparing them as strings follows time
  // order.
  const auto after = stored();
  EXPECT_EQ(after.agent_adapter_id, "aider");
  EXPECT_EQ(after.description, "desc");
  EXPECT_EQ(after.name, "Alpha");
  EXPECT_GT(after.updated_at, "2000-01-01T00:00:00.000Z");

  // A stored value outside the table answers as stored, with the fallback row.
  ASSERT_TRUE(t.state->db->lock()->execute("UPDATE project SET agent_adapter_id = 'vim' WHERE id = ?1", project.id));
  // The value had to be written with SQL, because the update handler refuses ids outside the
  // table.
  Request again = with_id(project.id);
  const json outside = json::parse(get_adapter_config(t.state, again).body);
  EXPECT_EQ(outside["adapter_id"], "vim");
  EXPECT_EQ(outside["adapter"]["id"], "generic-mcp");
}

TEST_F(AdaptersTest, Refusals) {
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string message;
  };
  // The first two cases name the same unknown project and differ only in the adapter: a bad one
  // gives 400, a valid one gets as far as the project lookup and gives 404. The last shows that
  // "Codex" does not match "codex".
  const Case cases[] = {
      {"nope", R"({"adapter_id":"nope"})", 400, "invalid adapter_id: nope"},  // checked before the project
      {"nope", R"({"adapter_id":"codex"})", 404, "project not found: nope"},
      {project.id, R"({"adapter_id":"Codex"})", 400, "invalid adapter_id: Codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request put = with_id(c.id, c.body);
    Response response = update_adapter_config(t.state, put);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(json::parse(response.body)["error"]["message"], c.message);
  }
  // Both values are valid adapters, so the repeated key alone causes the 422; a lenient parser
  // would quietly keep one of them.
  Request dup = with_id(project.id, R"({"adapter_id":"codex","adapter_id":"aider"})");
  EXPECT_EQ(update_adapter_config(t.state, dup).status, 422);
  Request missing = with_id("nope");
  EXPECT_EQ(get_adapter_config(t.state, missing).status, 404);
  // After all these refusals the project still has its default adapter, so none of them wrote
  // anything.
  EXPECT_EQ(stored().agent_adapter_id, "generic-mcp");
}

}  // namespace
}  // namespace quorvane::api::handlers::adapters
