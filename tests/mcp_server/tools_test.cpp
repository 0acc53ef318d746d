/*
 * Checks how an MCP tool call turns into an application request and how the answer turns back into
 * text. build_call takes a tool name, JSON arguments and a project id, and gives either a request
 * (method, path, query, body) or a reason for refusal; outcome_of takes that request with an HTTP
 * answer or a transport error and gives the text and error flag for the caller. The schemas and
 * annotations from tool_specs are checked against the same rules. Nothing is sent: requests are
 * compared as values and answers are written by hand. The tests share no mutable state, so their
 * order does not matter.
 */
#include "mcp_server/tools.h"

#include <set>

#include <gtest/gtest.h>

#include "api/server.h"

namespace quorvane::mcp_server {
namespace {

using nlohmann::json;
using sidecar::http_client::HttpResponse;

// The project id comes from the third argument of build_call, not from the tool's arguments: the
// drift check is given "someone-else" and still sends "p1".
TEST(McpTools, EachToolCallsItsRoute) {
  struct Case {
    std::string tool;
    json arguments;
    // The path is relative to the application's MCP prefix: "/architecture" here shows up as
    // "/api/v1/mcp/architecture" in the texts that outcome_of writes.
    std::string method, path, query;
    // No body at all is std::nullopt, which does not compare equal to an empty JSON object, so a
    // GET that began to send "{}" would fail here.
    std::optional<json> body;
  };
  // Query strings are compared as exact text, so parameter order and escaping both count. `limit`
  // comes before `after` although a JSON object sorts its keys the other way round, so the order
  // cannot come from walking the arguments. Escaping covers ":" as %3A, "/" as %2F, "." as %2E and
  // "|" as %7C, and a space becomes %20, not a plus sign.
  const Case cases[] = {
      {"quorvane_get_project_context", json::object(), "GET", "/project", "", std::nullopt},
      {"quorvane_list_decisions", json::object(), "GET", "/project/decisions", "", std::nullopt},
      {"quorvane_list_decisions", {{"limit", 20}, {"after", "2026-01-01T00:00:00.000Z|ab"}}, "GET", "/project/decisions",
       "limit=20&after=2026-01-01T00%3A00%3A00%2E000Z%7Cab", std::nullopt},
      // An empty cursor is none: the first page.
      {"quorvane_list_decisions", {{"limit", 20}, {"after", ""}}, "GET", "/project/decisions", "limit=20", std::nullopt},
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
      // An empty optional text is no argument at all: no session, no task, no agent name, the
      // default author (a client that fills every field of the schema gets what leaving them out gets).
      {"quorvane_declare_intent", {{"description", "add login"}, {"session_id", ""}}, "POST", "/sessions/declare-intent",
       "", json{{"description", "add login"}}},
      {"quorvane_log_decision",
       {{"decision", "d"}, {"rationale", "r"}, {"task_id", ""}, {"agent_name", ""}, {"alternatives_considered", ""},
        {"made_by", ""}},
       "POST", "/decision", "", json{{"project_id", "p1"}, {"decision", "d"}, {"rationale", "r"}, {"made_by", "agent"}}},
      {"quorvane_get_active_ticket", json::object(), "GET", "/project/active-ticket", "", std::nullopt},
      {"quorvane_run_drift_check", {{"project_id", "someone-else"}}, "POST", "/drift/check", "",
       json{{"project_id", "p1"}}},
  };
  for (const auto& c : cases) {
    auto call = build_call(c.tool, c.arguments, "p1");
    // ASSERT, not EXPECT: the lines below dereference the call, which holds no request when it was
    // refused.
    ASSERT_TRUE(call) << c.tool << ": " << call.error();
    EXPECT_EQ(call->method, c.method) << c.tool;
    EXPECT_EQ(call->path, c.path) << c.tool;
    EXPECT_EQ(call->query, c.query) << c.tool;
    EXPECT_EQ(call->body, c.body) << c.tool;
  }
}

TEST(McpTools, SchemasNameTheRequiredArguments) {
  // Adding or removing a tool means changing this count, and a new tool that only reads also has
  // to join the `reading` set further down.
  ASSERT_EQ(tool_specs().size(), 8u);
  // Every required text argument of every tool says it may not be empty.
  for (const auto& spec : tool_specs()) {
    // A tool without required arguments leaves "required" out of its schema, so the default empty
    // array makes this loop do nothing for it.
    for (const auto& name : spec.input_schema.value("required", json::array())) {
      const json& property = spec.input_schema["properties"][name.get<std::string>()];
      // An enum already lists its permitted values, so it needs no minimum length, and a minimum
      // length means nothing for other types.
      if (property["type"] != "string" || property.contains("enum")) continue;
      // The default of 0 turns a missing minLength into a failed comparison that names the tool
      // and the argument, instead of an exception.
      EXPECT_EQ(property.value("minLength", 0), 1) << spec.name << " " << name;
    }
  }
  EXPECT_EQ(find_tool("quorvane_declare_intent")->input_schema["required"], json({"description"}));
  // JSON arrays compare in order, so the names must stand in the schema in this order too.
  EXPECT_EQ(find_tool("quorvane_log_decision")->input_schema["required"], json({"decision", "rationale"}));
  EXPECT_EQ(find_tool("quorvane_check_constraint")->input_schema["required"], json({"scope"}));
  EXPECT_FALSE(find_tool("quorvane_get_architecture")->input_schema.contains("required"));
  EXPECT_EQ(find_tool("quorvane_nope"), nullptr);
}

// Reasons are compared as whole strings, so rewording a message means changing it here as well.
// Absent, mistyped and empty are three different refusals: leaving out `description` gives
// "missing required argument", a number gives "must be a string", and "" gives "must not be
// empty".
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
      {"quorvane_list_decisions", {{"limit", 0}}, "argument `limit` must be an integer from 1 to 500"},
      // A required text may not be empty: the schema says so (minLength), and the call never goes out.
      {"quorvane_declare_intent", {{"description", ""}, {"session_id", "s"}}, "argument `description` must not be empty"},
      {"quorvane_check_constraint", {{"scope", ""}}, "argument `scope` must not be empty"},
      {"quorvane_log_decision", {{"decision", "d"}, {"rationale", ""}}, "argument `rationale` must not be empty"},
      {"quorvane_list_decisions", {{"limit", 2.5}}, "argument `limit` must be an integer"},
      {"quorvane_get_architecture", json::array(), "arguments must be an object"},
      {"quorvane_unknown", json::object(), "Unknown tool: quorvane_unknown"},
  };
  for (const auto& c : cases) {
    auto call = build_call(c.tool, c.arguments, "p1");
    // The error can be read only from a refused call, so an accepted one has to stop the test
    // here.
    ASSERT_FALSE(call) << c.tool << " " << c.arguments;
    EXPECT_EQ(call.error(), c.reason);
  }
}

// The type of the JSON number does not decide, its value does: "5.0" and "1e2" parse as floating
// point and still pass as 5 and 100, while 2.5 is refused for not being whole. A whole number
// outside 1 to 500 gets the message with the range.
TEST(McpTools, IntegralNumbersAreIntegersAndOthersAreRefusedWithTheirRange) {
  struct Case {
    json limit;
    std::string outcome;  // the query sent, or the refusal
  };
  // The numbers go through json::parse to get the type a client's text would give them.
  // 9223372036854775808 is one more than a signed 64-bit integer holds, though an unsigned one
  // still holds it. 18446744073709551617 is 2^64 + 1, which would wrap to 1 and pass as a valid
  // limit; it parses as floating point instead. The string "5" and true are refused, not converted
  // to 5 and 1.
  const Case cases[] = {
      {json::parse("1e2"), "limit=100"},
      {json::parse("5.0"), "limit=5"},
      {json::parse("500"), "limit=500"},
      {json::parse("2.5"), "argument `limit` must be an integer"},
      {"5", "argument `limit` must be an integer"},
      {true, "argument `limit` must be an integer"},
      {json::parse("501"), "argument `limit` must be an integer from 1 to 500"},
      {json::parse("-1"), "argument `limit` must be an integer from 1 to 500"},
      // Past what 64 bits hold: refused, never wrapped into range.
      {json::parse("9223372036854775808"), "argument `limit` must be an integer from 1 to 500"},
      {json::parse("18446744073709551617"), "argument `limit` must be an integer from 1 to 500"},
      {json::parse("-9223372036854775809"), "argument `limit` must be an integer from 1 to 500"},
      {json::parse("1e300"), "argument `limit` must be an integer from 1 to 500"},
  };
  for (const auto& c : cases) {
    auto call = build_call("quorvane_list_decisions", {{"limit", c.limit}}, "p1");
    // One column serves both results: the query when the call was built, the refusal when it was
    // not. Either one in place of the other fails the comparison.
    EXPECT_EQ(call ? call->query : call.error(), c.outcome) << c.limit.dump();
  }
}

TEST(McpTools, TextArgumentsAreBoundedAndNamedWhenRefused) {
  // 100 * 1024 is the 102400 that the refusals below report as the length found.
  const std::string long_text(100 * 1024, 'a');
  struct Case {
    std::string tool;
    json arguments;
    std::string reason;
  };
  // The 2501-character decision is one past its limit of 2500, so it catches a bound that is off
  // by one; the 102400-character texts are far beyond theirs.
  const Case cases[] = {
      {"quorvane_check_constraint", {{"scope", long_text}},
       "argument `scope` must be at most 4096 characters long (it has 102400)"},
      {"quorvane_list_decisions", {{"after", long_text}},
       "argument `after` must be at most 1024 characters long (it has 102400)"},
      {"quorvane_log_decision", {{"decision", std::string(2501, 'd')}, {"rationale", "r"}},
       "argument `decision` must be at most 2500 characters long (it has 2501)"},
      {"quorvane_log_decision", {{"decision", "d"}, {"rationale", "r"}, {"made_by", "robot"}},
       "argument `made_by` must be \"agent\" or \"user\""},
      {"quorvane_log_decision", {{"decision", ""}, {"rationale", "r"}}, "argument `decision` must not be empty"},
      {"quorvane_log_decision", {{"decision", "d"}, {"rationale", ""}}, "argument `rationale` must not be empty"},
  };
  for (const auto& c : cases) {
    auto call = build_call(c.tool, c.arguments, "p1");
    ASSERT_FALSE(call) << c.tool;
    EXPECT_EQ(call.error(), c.reason);
  }

  // Lengths count characters, as JSON Schema does: 4096 four-byte characters are a scope that fits.
  std::string widest;
  // Each round adds one character of four bytes, so the scope ends at 4096 characters but 16384
  // bytes. A check that counted bytes would refuse it.
  for (int i = 0; i < 4096; ++i) widest += "\xF0\x9F\x98\x80";
  ASSERT_TRUE(build_call("quorvane_check_constraint", {{"scope", widest}}, "p1"));

  // Every text argument is bounded, and the arguments that travel in a query string fit the
  // application's request header limit at their longest, in the widest characters.
  const std::size_t header_limit = api::server::ServerOptions{}.header_limit;
  for (const auto& spec : tool_specs()) {
    // Starts empty and gets each free text argument of the tool, optional ones included. Numbers
    // and enums are left out, so a tool that came to require one would be refused at the ASSERT
    // below and would need a value here.
    json longest = json::object();
    for (const auto& [name, property] : spec.input_schema["properties"].items()) {
      if (property["type"] != "string") continue;
      if (property.contains("enum")) continue;
      ASSERT_TRUE(property.contains("maxLength")) << spec.name << " " << name;
      std::string text;
      // Percent-encoding writes three characters for each byte, so one of these characters takes
      // 12 in the query. A scope of 4096 of them takes 49152, far more than its character limit
      // suggests.
      for (std::size_t i = 0; i < property["maxLength"].get<std::size_t>(); ++i) text += "\xF0\x9F\x98\x80";
      longest[name] = text;
    }
    // The project id is part of the query of quorvane_check_constraint, so a 32-character one is
    // used here in place of the short "p1".
    auto call = build_call(spec.name, longest, std::string(32, 'f'));
    ASSERT_TRUE(call) << spec.name << ": " << call.error();
    // Path and query are not the whole request header, so 1024 bytes are added for the rest. For
    // tools that send their arguments in a body the query is empty and the sum stays small.
    EXPECT_LT(call->path.size() + call->query.size() + 1024, header_limit) << spec.name;
  }
}

TEST(McpTools, EachToolSaysWhatItDoesToTheProject) {
  const std::set<std::string> reading = {"quorvane_get_project_context", "quorvane_list_decisions",
                                         "quorvane_get_architecture", "quorvane_check_constraint",
                                         "quorvane_get_active_ticket"};
  for (const auto& spec : tool_specs()) {
    EXPECT_FALSE(spec.title.empty()) << spec.name;
    EXPECT_EQ(spec.annotations["title"], spec.title);
    // Checked in both directions: a tool in the set must be marked read-only, and one outside it
    // must not be. The set matches the tools that the route test expects to use GET.
    EXPECT_EQ(spec.annotations["readOnlyHint"], reading.contains(spec.name)) << spec.name;
    EXPECT_EQ(spec.annotations["destructiveHint"], false) << spec.name;
    EXPECT_EQ(spec.annotations["openWorldHint"], false) << spec.name;
    // Here the hint only has to be present as a boolean; its value is fixed below for the two
    // tools where a repeated call stores something more.
    EXPECT_TRUE(spec.annotations["idempotentHint"].is_boolean()) << spec.name;
    EXPECT_EQ(spec.output_schema["type"], "object") << spec.name;
  }
  // Each call of these adds a record.
  EXPECT_EQ(find_tool("quorvane_log_decision")->annotations["idempotentHint"], false);
  EXPECT_EQ(find_tool("quorvane_run_drift_check")->annotations["idempotentHint"], false);
}

TEST(McpTools, ArgumentsCannotEscapeTheirRoute) {
  auto call = build_call("quorvane_declare_intent", {{"session_id", "../../internal/x?y=1#z"}, {"description", "x"}}, "p1");
  ASSERT_TRUE(call);
  // The session id travels in the body, so its "../", "?" and "#" have no part in forming the path
  // or the query.
  EXPECT_EQ(call->path, "/sessions/declare-intent");
  EXPECT_EQ(call->query, "");
  // The value arrives unchanged: percent-encoding belongs to the query, and applying it in a JSON
  // body would alter the id.
  EXPECT_EQ((*call->body)["session_id"], "../../internal/x?y=1#z");
}

TEST(McpTools, AnswersBecomeToolResults) {
  const AppCall call = build_call("quorvane_get_architecture", json::object(), "p1").value();
  struct Case {
    // Holds either an HTTP answer, whatever its status, or the transport error that came instead
    // of one.
    Result<HttpResponse> answer;
    bool is_error;
    std::string text;
  };
  // An empty 204 becomes "{}", so the text is still a JSON object, as the output schemas declare.
  // A 501 has its own sentence and drops the message from the body. For the other failures the
  // detail is `error.message` when `error` is an object, `error` itself when it is a string, and
  // the raw body when it is not JSON.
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

// A write that timed out may have been done all the same (the application was only slow): its
// answer says so and how to check, so a retrying agent does not store it twice. A read says
// nothing more than that it timed out.
TEST(McpTools, AWriteThatTimedOutSaysItMayHaveBeenStoredAndHowToCheck) {
  struct Case {
    std::string tool;
    json arguments;
    std::string text;
  };
  // The advice differs with what a repeat would do. Logging a decision again adds a second record,
  // so the caller is told to look first; declaring the same intent again changes nothing more;
  // another drift check stores another report. The first and last match the idempotentHint of
  // false checked above.
  const Case cases[] = {
      {"quorvane_log_decision", {{"decision", "d"}, {"rationale", "r"}},
       "quorvane_log_decision timed out: Quorvane did not answer POST /api/v1/mcp/decision within 10 s. The decision "
       "may still have been stored: before logging it again, call quorvane_list_decisions and look for it among the "
       "newest decisions."},
      {"quorvane_declare_intent", {{"description", "x"}},
       "quorvane_declare_intent timed out: Quorvane did not answer POST /api/v1/mcp/sessions/declare-intent within 10 "
       "s. The intent may still have been declared; declaring the same intent again changes nothing more."},
      {"quorvane_run_drift_check", json::object(),
       "quorvane_run_drift_check timed out: Quorvane did not answer POST /api/v1/mcp/drift/check within 10 s. A drift "
       "report may still have been stored; running the check again stores another one."},
      {"quorvane_list_decisions", json::object(),
       "quorvane_list_decisions timed out: Quorvane did not answer GET /api/v1/mcp/project/decisions within 10 s."},
  };
  // This and the "Connection refused" case above are both made by QuorvaneError::io and differ
  // only in their message, yet one must read as a timeout and the other as not reachable. The
  // wording therefore matters: changing it on one side alone would lose the warning about a write
  // that may have been stored.
  const Result<HttpResponse> silent = std::unexpected(QuorvaneError::io("no answer within 10000 ms"));
  for (const auto& c : cases) {
    // Each case builds its own request because the text quotes its method and path.
    const AppCall call = build_call(c.tool, c.arguments, "p1").value();
    ToolOutcome outcome = outcome_of(c.tool, call, silent);
    EXPECT_TRUE(outcome.is_error) << c.tool;
    EXPECT_EQ(outcome.text, c.text);
  }
}

}  // namespace
}  // namespace quorvane::mcp_server
