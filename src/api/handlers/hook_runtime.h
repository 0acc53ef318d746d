// The runtime hooks that agents call while they work, at the router's root behind the hook
// token guard (middleware/hook_token: only the user's own processes reach them):
// POST /hook/session-start opens a session and hands over the project's context once; a resumed
// conversation's start continues its session and hands over nothing (its history holds it all),
// a compacted one's continues it and hands over again what the compaction may have lost (the
// declared intent, the project's context, the context of the files it last touched; any other
// file's at its next touch);
// POST /hook/pre-tool-use hands over the target's context the session has not had yet, with
// advice "allow" or "warn" against its declared scope; POST /hook/post-tool-use records the
// target as touched and answers the project rules the file breaks that were not told before
// (action "warn", notice "{path} breaks {n} project rule(s)"), else "allow". No hook ever
// blocks an agent. Each answer's context fits whole in the room the body names for its agent,
// naming what it leaves for the next calls, and only what it holds counts as delivered.
// Refusals: 403 "hook context is scoped to the active project" for a session
// start while another project is active; 404 "session not found" for a `session_id` naming no
// live session; 422 "missing field ..." without `session_id` or `project_id`; 400 for a target
// or key over kMaxTargetBytes; the request layer's 415, 413, 400 and 422.
// How it does this, and why: NOTES.md beside this file ("Runtime hooks").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/http.h"
#include "workflows/hook_plan.h"


namespace quorvane::api::handlers::hook_runtime {

namespace hook_plan = workflows::hook_plan;

inline constexpr std::size_t kMaxTargetBytes = 4096;
// The answers' limits (see the service).
using hook_plan::kInlineContextBytes;
using hook_plan::kMaxContextBytes;
using hook_plan::kMaxFindingsPerAnswer;

// Every hook may name the agent whose hook client calls (`agent`: an adapter id) and how much of
// the answer's context that agent still passes on whole (`max_context`, in its unit): the answer
// fits in that room (hook_plan::answer_room), else in the application's own cap. `mcp_tools`
// false says the model lacks Quorvane's MCP tools in this session (Claude Code with the server
// declined): no note of the answer sends it to one.
struct SessionStartRequest {
  std::string project_id;
  std::optional<std::string> workspace_id;  // absent and null: no workspace
  std::optional<std::string> agent_session_id;
  std::optional<std::string> cwd;  // the agent's working folder (hook_project::resolve)
  std::optional<std::string> agent;
  std::optional<uint64_t> max_context;
  // How the agent's conversation started, in its own words: "resume" and "compact" continue the
  // session its key names (when one does); anything else, or none, starts a new one.
  std::optional<std::string> source;
  std::optional<bool> mcp_tools;  // false: the agent's model lacks Quorvane's MCP tools this session

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.optional("workspace_id", workspace_id);
    r.optional("agent_session_id", agent_session_id);
    r.optional("source", source);
    r.optional("cwd", cwd);
    r.optional("agent", agent);
    r.optional("max_context", max_context);
    r.optional("mcp_tools", mcp_tools);
  }
};

// The body of both tool-use hooks; `tool` is accepted and not used. The session is named by
// `session_id`, or by `agent_session_id` within `project_id`.
struct ToolUseRequest {
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> agent_session_id;
  std::string tool;
  std::string target;
  std::optional<std::string> cwd;  // the agent's working folder (hook_project::resolve)
  std::optional<std::string> agent;
  std::optional<uint64_t> max_context;
  std::optional<bool> mcp_tools;  // false: the agent's model lacks Quorvane's MCP tools this session

  // Without a key `session_id` is required, with one `project_id`: the refusal names the member
  // missing ("missing field `session_id`" for an empty body, as it always did).
  template <typename R>
  void read(R& r) {
    r.optional("agent_session_id", agent_session_id);
    if (agent_session_id) {
      required_text(r, "project_id", project_id);
      r.optional("session_id", session_id);
    } else {
      r.optional("project_id", project_id);
      required_text(r, "session_id", session_id);
    }
    r.required("tool", tool);
    r.required("target", target);
    r.optional("cwd", cwd);
    r.optional("agent", agent);
    r.optional("max_context", max_context);
    r.optional("mcp_tools", mcp_tools);
  }

 private:
  template <typename R>
  static void required_text(R& r, std::string_view name, std::optional<std::string>& out) {
    std::string value;
    r.required(name, value);
    out = std::move(value);
  }
};
using PreToolUseRequest = ToolUseRequest;
using PostToolUseRequest = ToolUseRequest;

using Notification = hook_plan::Notification;

// {"session_id","project_id","workspace_id","context","notification"}, nulls written, then
// "continued" ("resume" or "compact") when the start continued the conversation's session.
struct SessionStartResponse {
  std::string session_id;
  std::string project_id;
  std::optional<std::string> workspace_id;
  std::string context;
  std::optional<Notification> notification;
  std::optional<std::string> continued = std::nullopt;
};

// {"context","action","notification"}, null written.
struct HookResponse {
  std::string context;
  std::string action;  // "allow" or "warn"
  std::optional<Notification> notification;
};

void to_json(nlohmann::ordered_json& out, const SessionStartResponse& response);
void to_json(nlohmann::ordered_json& out, const HookResponse& response);
// The JSON text of a tool-use answer: the same bytes as serializing its to_json form. Texts that
// are all ASCII are written directly (core::json_text), without building the JSON value (a hook's
// context is a few kilobytes, and the generic serializer was a good part of a hook's time).
std::string hook_response_body(const HookResponse& response);

// Where a pre-tool-use hook's time goes, for finding what holds up a slow one. While a trace
// sink is installed (none by default, and then nothing is timed), every pre-tool-use answered
// hands it one HookTrace: whether a worker answered it, how long the attempt on a network
// thread took before it asked for a worker, how long the request then waited for a worker, and
// the phases on the thread that answered. `total_us` runs from the request's arrival (its body
// read) to its answer being ready; writing it to the socket is not included.
struct HookTrace {
  bool on_worker = false;
  double inline_us = 0;     // the attempt on a network thread that asked for a worker
  double queue_us = 0;      // from then (or the arrival) until a worker took the request
  double lease_us = 0;      // waiting for a read connection
  double snapshot_us = 0;   // finding the graph copy current, or bringing it up to date
  double plan_us = 0;       // the rest of the plan: matching, reading contents, rendering
  double session_us = 0;    // marking the delivered nodes in the session
  double serialise_us = 0;
  double total_us = 0;
};
// Installs `sink` (an empty one ends tracing); from any thread. The sink is called on the
// threads that answer hooks, concurrently.
void set_hook_trace_sink(std::function<void(const HookTrace&)> sink);

Response session_start(const app::StateHandle& state, Request& request);
Response pre_tool_use(const app::StateHandle& state, Request& request);
Response post_tool_use(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::hook_runtime
