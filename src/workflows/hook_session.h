// The sessions the agent hooks serve: opening one at a session start (or continuing the
// conversation's own), finding the one a tool-use hook names, and what a session is told of the
// nodes it was given that have since gone. What each answer hands over is hook_plan's; the
// handlers (api/handlers/hook_runtime) read the requests and write the answers.
//
// sources is what the hooks read and mark, of the application's state.
//
// start opens a session for `request.project_id` (or, when that id is no project here, the
// project whose root holds `cwd`: hook_project::resolve) and hands over the project's context
// once, in the room the request names (hook_plan::answer_room). A resumed conversation ("resume"
// with a key naming a live session) continues its session and hands over nothing (`continued`
// "resume"); a compacted one ("compact") continues it and hands over again the declared intent,
// the project's context and the context of the files it last touched, newest first, at most
// kMaxFilesRetold (`continued` "compact"). Refused (StartRefused) while another project is
// active, naming it, and when `cwd` lies outside the project's folder (hook_project::elsewhere),
// naming both folders: each with the warning the agent's model and its user are told once.
// `gave_up` is asked once the plan is made, before the session is marked: true ends the start
// with GaveUp and nothing marked. Other failures: the session registry's (internal, with its
// message) and the plan's or the marking's as they are.
//
// find_session answers the session a tool-use hook names: by `session_id` (none live: not found
// "session not found"), or by the agent's key within `project_id` (hook_project::resolve as
// above), started when the key names none (OtherProjectActive while another project is active;
// NeedsWorker on a network thread, since starting one waits for the watcher manager's lock).
//
// withdrawn_notice is what the session is told first of the nodes it was given that have since
// been deleted or turned off: a line each, as many as `room` holds (the rest at the next call),
// taken from the room; nothing changes. tell_withdrawn, once the answer is marked, takes the
// lines told out of the session and puts them before the context.
// requires: no database lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "session/session.h"
#include "workflows/hook_plan.h"

namespace quorvane::app::state {
struct AppState;
}

namespace quorvane::workflows::hook_session {

inline constexpr std::string_view kScopedToActiveProject = "hook context is scoped to the active project";
inline constexpr std::string_view kScopedToProjectFolder = "hook context is scoped to the project's folder";
// After a compaction, the rules of at most this many of the files the session touched are given again.
inline constexpr std::size_t kMaxFilesRetold = 16;

hook_plan::Sources sources(app::state::AppState& state);

struct StartRequest {
  std::string project_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> agent;
  std::optional<uint64_t> max_context;
  std::optional<std::string> source;  // the agent's word for how the conversation started
  std::optional<bool> mcp_tools;
};

struct Started {
  std::string session_id;
  std::string project_id;
  std::optional<std::string> workspace_id;
  std::string context;
  std::optional<hook_plan::Notification> notification;
  std::optional<std::string> continued;  // "resume" or "compact"
};

// A start this application does not serve: `message` is kScopedToActiveProject (with the active
// project's id) or kScopedToProjectFolder.
struct StartRefused {
  std::string_view message;
  std::optional<std::string> active_project_id;
  hook_plan::Notification notification;
};
struct GaveUp {};
struct NeedsWorker {};
struct OtherProjectActive {};

using StartFailure = std::variant<QuorvaneError, StartRefused, GaveUp>;
std::expected<Started, StartFailure> start(app::state::AppState& state, StartRequest request,
                                           const std::function<bool()>& gave_up);

struct SessionKey {
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;        // with agent_session_id
  std::optional<std::string> agent_session_id;
  std::optional<std::string> cwd;
};
using SessionFailure = std::variant<QuorvaneError, NeedsWorker, OtherProjectActive>;
std::expected<session::SessionSummary, SessionFailure> find_session(app::state::AppState& state, const SessionKey& key,
                                                                    bool on_network_thread);

struct Withdrawn {
  std::string text;  // the lines, each ending in a line feed
  std::size_t told = 0;
};
Withdrawn withdrawn_notice(session::SessionManager& sessions, const std::string& session_id,
                           hook_plan::AnswerRoom& room);
void tell_withdrawn(session::SessionManager& sessions, const std::string& session_id, Withdrawn withdrawn,
                    std::string& context);

}  // namespace quorvane::workflows::hook_session
