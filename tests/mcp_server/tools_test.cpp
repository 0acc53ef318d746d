#include "mcp_server/tools.h"

#include <gtest/gtest.h>

namespace quorvane::mcp_server {
namespace {

using nlohmann::json;
using sidecar::http_client::HttpResponse;

TEST(McpTools, EachToolCallsItsRoute) {
  struct Case {
    std::string tool;
    json arguments;
    std::string method, path, query;
    std::optional<json> body;
  };
  const Case cases[] = {
      {"quorvane_get_project_context", json::object(), "GET", "/project", "", std::nullopt},
      {"quorvane_list_decisions", json::object(), "GET", "/project/decisions", "", std::nullopt},
      {"quorvane_list_decisions", {{"limit", 20}, {"after", "2026-01-01T00:00:00.000Z|ab"}}, "GET", "/project/decisions",
       "limit=20&after=2026-01-01T00%3A00%3A00%2E000Z%7Cab", std::nullopt},
      {"quorvane_get_architecture", json::object(), "GET", "/architecture", "", std::nullopt},
      {"quorvane_declare_intent", {{"session_id", "s-1"}, {"description", "add login"}}, "POST",
       "/sessions/declare-intent", "", json{{"description", "add login"}, {"session_id", "s-1"}}},
      {"quorvane_declare_intent", {{"description", "add login"}}, "POST", "/sessions/declare-intent", "",
       json{{"description", "add login"}}},
      {"quorvane_check_constraint", {{"scope", "file:src/a b.ts"}}, "GET", "/context-resolve",
       "project_id=p1&scope=file%3Asrc%2Fa%20b%2Ets", std::nullopt},
      {"quorvane_log_decision", {{"decision", "d"}, {"rationale", "r"}, {"agent_name", "codex"}, {"made_by", "user"}},
       "POST", "/decision", "",
       json{{"project_id", "p1"}, {"decision", "d"}, {"rationale", "r"}, {"made_by", "user"}, {"agent_name", "codex"}}},
      {"quorvane_get_active_ticket", json::object(), "GET", "/project/active-ticket", "", std::nullopt},
      {"quorvane_run_drift_check", {{"project_id", "someone-else"}}, "POST", "/drift/check", "",
       json{{"project_id", "p1"}}},
  };
  for (const auto& c : cases) {
    auto call = build_call(c.tool, c.arguments, "p1");
    ASSERT_TRUE(call) << c.tool << ": " << call.error();
    EXPECT_EQ(call->method, c.method) << c.tool;
    EXPECT_EQ(call->path, c.path) << c.tool;
    EXPECT_EQ(call->query, c.query) << c.tool;
    EXPECT_EQ(call->body, c.body) << c.tool;
  }
}

TEST(McpTools, SchemasNameTheRequiredArguments) {
  ASSERT_EQ(tool_specs().size(), 8u);
  EXPECT_EQ(find_tool("quorvane_declare_intent")->input_schema["required"], json({"description"}));
  EXPECT_EQ(find_tool("quorvane_log_decision")->input_schema["required"], json({"decision", "rationale"}));
  EXPECT_EQ(find_tool("quorvane_check_constraint")->input_schema["required"], json({"scope"}));
  EXPECT_FALSE(find_tool("quorvane_get_architecture")->input_schema.contains("required"));
  EXPECT_EQ(find_tool("quorvane_nope"), nullptr);
}

TEST(McpTools, ArgumentsThatDoNotFitAreRefusedWithTheReason) {
  struct Case {
    std::string tool;
    json arguments;
    std::string reason;
  };
  const Case cases[] = {
      {"quorvane_declare_intent", {{"session_id", "s"}}, "missing required argument `description`"},
      {"quorvane_declare_intent", {{"session_id", 7}, {"description", "x"}}, "argument `session_id` must be a string"},
      {"quorvane_log_decision", {{"decision", 1}, {"rationale", "r"}}, "argument `decision` must be a string"},
      {"quorvane_list_decisions", {{"limit", 0}}, "argument `limit` must be at least 1"},
      {"quorvane_list_decisions", {{"limit", 2.5}}, "argument `limit` must be an integer"},
      {"quorvane_get_architecture", json::array(), "arguments must be an object"},
      {"quorvane_unknown", json::object(), "Unknown tool: quorvane_unknown"},
  };
  for (const auto& c : cases) {
    auto call = build_call(c.tool, c.arguments, "p1");
    ASSERT_FALSE(call) << c.tool << " " << c.arguments;
    EXPECT_EQ(call.error(), c.reason);
  }
}

TEST(McpTools, ArgumentsCannotEscapeTheirRoute) {
  auto call = build_call("quorvane_declare_intent", {{"session_id", "../../internal/x?y=1#z"}, {"description", ""}}, "p1");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->path, "/sessions/declare-intent");
  EXPECT_EQ(call->query, "");
  EXPECT_EQ((*call->body)["session_id"], "../../internal/x?y=1#z");
}

TEST(McpTools, AnswersBecomeToolResults) {
  const AppCall call = build_call("quorvane_get_architecture", json::object(), "p1").value();
  struct Case {
    Result<HttpResponse> answer;
    bool is_error;
    std::string text;
  };
  const Case cases[] = {
      {HttpResponse{200, R"({"content":"x"})"}, false, R"({"content":"x"})"},
      {HttpResponse{204, ""}, false, "{}"},
      {HttpResponse{501, R"({"error":{"code":"NOT_IMPLEMENTED","message":"x"}})"}, true,
       "quorvane_get_architecture is not available yet: this version of Quorvane does not serve GET "
       "/api/v1/mcp/architecture (501 Not Implemented)."},
      {HttpResponse{404, R"({"error":{"code":"NOT_FOUND","message":"project not found: p1"}})"}, true,
       "Quorvane answered 404 for GET /api/v1/mcp/architecture: project not found: p1"},
      {HttpResponse{401, R"({"error":"invalid_project_token"})"}, true,
       "Quorvane answered 401 for GET /api/v1/mcp/architecture: invalid_project_token"},
      {HttpResponse{500, "plain failure"}, true, "Quorvane answered 500 for GET /api/v1/mcp/architecture: plain failure"},
      {std::unexpected(QuorvaneError::io("Connection refused")), true, "Quorvane is not reachable: Connection refused"},
  };
  for (const auto& c : cases) {
    ToolOutcome outcome = outcome_of("quorvane_get_architecture", call, c.answer);
    EXPECT_EQ(outcome.is_error, c.is_error) << c.text;
    EXPECT_EQ(outcome.text, c.text);
  }
}

}  // namespace
}  // namespace quorvane::mcp_server
