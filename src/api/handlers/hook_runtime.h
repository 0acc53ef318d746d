// The runtime hooks that agents call while they work, at the router's root behind the hook
// token guard (middleware/hook_token: only the user's own processes reach them):
// POST /hook/session-start opens a session and hands over the project's context once;
// POST /hook/pre-tool-use hands over the context of the tool's target that the session has not
// received yet, with advice of "allow" or "warn" against the session's declared scope;
// POST /hook/post-tool-use records the target as touched and checks the file against the
// project's rules (the per-change drift check: non-goals, active phase, constraint patterns,
// and for a dependency manifest the tech stack and decisions). Each finding is told to the
// session once: the answer's `context` lists the findings not told before ("## Rule violations
// in {path}", one line each, at most kMaxFindingsPerAnswer, the rest on a later change), with
// action "warn" and the notice "{path} breaks {n} project rule(s)" (level "notice": for the
// user; the context names each rule once, which the model reads); a file with nothing new
// answers "allow", empty context, no notification. A check that cannot run (no root, an
// unreadable spec or file) costs only its findings. No hook ever blocks an agent.
//
// The planning and reading behind each answer is services/hook_plan: the handlers parse the
// request, find the session, have the plan made and the session marked, and answer. A Claude
// Code or Codex session start (named by the agent's key) whose installed session digest is
// current leaves out of the text the nodes the digest states in full (delivered all the same).
// Session start is refused with 403 "hook context is scoped to the active project" when another
// project's watchers are active; that answer also carries the warning the agent's model and user
// are told once (the folder's rules are not applied, naming the active project).
//
// Drift advice (only for a session that declared an intent, worked out before anything is
// marked injected: a failure leaves the session as it was) reaches a session once per file; the
// scoring and its texts are hook_plan's.
//
// Errors answer the ApiError body; each handler logs one error event in its span first. Bodies
// are read by the request layer (415, 413, 400, 422 plain-text refusals before the handler). A
// `session_id` that names no live session (unknown or expired) answers 404 "session not found"
// in both tool-use hooks.
//
// Agents' hook commands keep no state, so besides the application's `session_id` the tool-use
// hooks take the agent's own session id (`agent_session_id`) with the `project_id`: the session
// that key names in the session registry, or a new one when it names none (after an
// application restart, say; refused like a session start while another project is active),
// which the hook then serves as any other. One of the two forms is
// required (422 "missing field `session_id`", or "missing field `project_id`" beside a key).
// A session start with a key makes the key name the new session. A `project_id` that names no
// project here is taken as the project whose root holds the body's `cwd` (hook_project): the
// hook commands in a team's shared files carry the installer's id.
//
// Targets: a relative target is the project-relative path, used as it comes. An absolute target
// counts when its real path lies under the project root's real path (links resolved on both
// sides) and is then replaced by its project-relative path; any other absolute target gets no
// context, "allow" and no notification, and post-tool-use records nothing for it. A target or
// key over kMaxTargetBytes is refused with 400 "{} exceeds maximum size of {} bytes".
//
// One answer carries at most kMaxContextBytes of rendered context: whole nodes in bundle order,
// at least one; a first node larger than that on its own is cut to fit, with a note at the cut
// saying where to read it whole. The nodes left out stay undelivered, so a later call that resolves them brings
// them (the project-level ones come with any file's). On a network thread the tool-use hooks
// answer only relative targets of known sessions, and only contexts up to kInlineContextBytes;
// anything else asks for a worker before it changes anything.
#pragma once

#include <cstddef>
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

struct SessionStartRequest {
  std::string project_id;
  std::optional<std::string> workspace_id;  // absent and null: no workspace
  std::optional<std::string> agent_session_id;
  std::optional<std::string> cwd;  // the agent's working folder (hook_project::resolve)

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.optional("workspace_id", workspace_id);
    r.optional("agent_session_id", agent_session_id);
    r.optional("cwd", cwd);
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

// {"session_id","project_id","workspace_id","context","notification"}, nulls written.
struct SessionStartResponse {
  std::string session_id;
  std::string project_id;
  std::optional<std::string> workspace_id;
  std::string context;
  std::optional<Notification> notification;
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
// are all ASCII are escaped directly, without building the JSON value (a hook's context is a few
// kilobytes, and the generic serializer was a good part of a hook's time).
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
