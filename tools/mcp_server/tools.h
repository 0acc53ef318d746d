// The eight MCP tools. Each is a thin call of one of the application's `/api/v1/mcp` routes
// with the caller's project token; its input schema follows that route's request, minus what
// the token already decides (the project).
//
// build_call checks the arguments against the tool's schema (required members present, each
// given member of its type, length and range; unknown members ignored) and answers the route
// call, or the reason the arguments do not fit, naming the argument. An integer is any integral
// number ("100", "1e2", "5.0"); one outside its range, however large, is refused with that range.
// Every text argument has a maxLength (counted in characters, as JSON Schema counts them), or
// an enum, so none outgrows the application's request limits; where the application counts
// bytes, the maxLength is its byte limit / 4, so whatever the schema admits the application takes.
// An empty text in an optional argument counts as not given (an empty `after` cursor: the list
// starts at its beginning; an empty `session_id` or `task_id`: none named); a required text
// argument must not be empty. Path segments and query values taken from arguments
// are percent-encoded, so no argument can change which route is called. Each description says
// what the tool's route answers, and that a route this version does not serve yet ends in a
// tool error. outcome_of turns the application's answer into the tool result: a 2xx body as
// it came; 501 a tool error saying the feature is not available yet; no answer within
// kAppTimeout (10 s) a tool error saying the call timed out (for a writing tool, that the write
// may still have been done, and how to check before calling again); any other status, or no answer,
// a tool error naming it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "sidecar/http_client.h"

namespace quorvane::mcp_server {

// `annotations` tell clients what a call does (readOnlyHint, destructiveHint, idempotentHint,
// openWorldHint, and the title again for clients that read it only there); `output_schema`
// describes the JSON object a successful call answers.
struct ToolSpec {
  std::string name;
  std::string title;
  std::string description;
  nlohmann::json input_schema;
  nlohmann::json annotations;
  nlohmann::json output_schema;
};

// In the order tools/list answers them.
const std::vector<ToolSpec>& tool_specs();
const ToolSpec* find_tool(std::string_view name);

// One call of the application, below /api/v1/mcp.
struct AppCall {
  std::string method;
  std::string path;   // e.g. "/sessions/abc/declare-intent"
  std::string query;  // encoded, without '?'
  std::optional<nlohmann::json> body;
  // The route as documented, for messages: "POST /api/v1/mcp/sessions/:id/declare-intent".
  std::string route;
};

std::expected<AppCall, std::string> build_call(std::string_view tool, const nlohmann::json& arguments,
                                               std::string_view project_id);

struct ToolOutcome {
  bool is_error = false;
  std::string text;
};

ToolOutcome outcome_of(std::string_view tool, const AppCall& call,
                       const Result<sidecar::http_client::HttpResponse>& answer);

// The header naming the calling agent ("claude-code", "codex", "cursor", "gemini",
// "antigravity"), as the agents' MCP entries send it and the application reads it.
inline constexpr std::string_view kAgentHeader = "X-Quorvane-Agent";

// A tool call that runs on a network thread waits there for the application only until
// `wait_until`: an answer not complete by then is left in flight here, and the call is
// finished on a worker, without the request going out again.
struct HandOver {
  std::chrono::steady_clock::time_point wait_until;
  std::shared_ptr<sidecar::http_client::KeepAliveClient::InFlight> in_flight;
};

// How long a tool call waits for the application on a network thread before a worker takes
// the wait over: the cheap routes answer well within it, and no other connection of that
// thread waits longer than this behind a slow one.
inline constexpr std::chrono::microseconds kNetworkThreadWait{1000};

// The caller's project, the application's API port, and the calling agent when it said.
// `hand_over`, when set, lets the call be left in flight (see HandOver); a call is resumed
// when it already holds one in flight.
struct CallContext {
  std::string project_id;
  std::string token;
  uint16_t app_port = 0;
  std::optional<std::string> agent;
  HandOver* hand_over = nullptr;
};

using AppCaller = std::function<Result<sidecar::http_client::HttpResponse>(const AppCall&, const CallContext&)>;

// How long a tool waits for the application's answer.
inline constexpr std::chrono::milliseconds kAppTimeout{10'000};

// Calls http://127.0.0.1:{app_port}/api/v1/mcp{path} with "X-Quorvane-Project-Token", and
// "X-Quorvane-Agent" when the caller named its agent, over connections kept open between calls
// (one per call in flight) and opened anew when the application closed them or restarted.
// With context.hand_over set, an answer not complete by its wait_until is left in its
// in_flight (the result is then no answer and says so), and a later call with that context
// finishes it.
Result<sidecar::http_client::HttpResponse> call_application(const AppCall& call, const CallContext& context);

// Percent-encodes everything but letters, digits, '-', '_' and '~'.
std::string percent_encode(std::string_view text);

}  // namespace quorvane::mcp_server
