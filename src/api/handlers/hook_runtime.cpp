#include "api/handlers/hook_runtime.h"

#include "api/handlers/hook_project.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <source_location>
#include <memory>
#include <mutex>
#include <string_view>

#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "api/hook_secret.h"
#include "app/state.h"
#include "core/json_text.h"
#include "db/project.h"
#include "integrations/adapters.h"
#include "logging/log.h"
#include "logging/refusals.h"

namespace quorvane::api::handlers::hook_runtime {

namespace {

using errors::ApiError;
namespace json_text = core::json_text;
template <typename T>
using Answer = std::expected<T, ApiError>;

constexpr std::string_view kScopedToActiveProject = "hook context is scoped to the active project";

// One error event in the handler's span, then the error body.
using support::refuse;

nlohmann::ordered_json optional_json(const std::optional<Notification>& notification) {
  return notification ? nlohmann::ordered_json(*notification) : nlohmann::ordered_json(nullptr);
}

// What the hooks read and mark, of the application's state.
hook_plan::Sources hook_sources(app::AppState& state) {
  return {.main = *state.db,
          .pool = state.hook_db.get(),
          .registry = state.registry_db ? &*state.registry_db : nullptr,
          .sessions = state.sessions};
}

// Runs `read` on one committed state of the main database (hook_plan::HookRead); a read that
// cannot begin answers its error.
template <typename T, typename F>
Answer<T> read_main(app::AppState& state, F&& read) {
  auto conn = hook_plan::HookRead::begin(hook_sources(state));
  if (!conn) return std::unexpected(ApiError::from(conn.error()));
  return read(**conn);
}

using TraceClock = std::chrono::steady_clock;

double hook_micros(TraceClock::time_point from, TraceClock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

std::atomic<bool> g_tracing{false};
std::mutex g_trace_mutex;
std::shared_ptr<const std::function<void(const HookTrace&)>> g_trace_sink;

void emit_trace(const HookTrace& trace) {
  std::shared_ptr<const std::function<void(const HookTrace&)>> sink;
  {
    std::lock_guard lock(g_trace_mutex);
    sink = g_trace_sink;
  }
  if (sink) (*sink)(trace);
}

// The trace of one pre-tool-use while a trace sink is installed, begun where its plan begins;
// inactive otherwise, and then nothing is timed. The plan and the marking fill in their read
// and session timings; the sink hears the trace only of a hook answered.
class TraceScope {
 public:
  explicit TraceScope(const Request& request) : request_(request) {
    if (!g_tracing.load(std::memory_order_acquire)) return;
    trace_.emplace();
    planning_ = TraceClock::now();
  }

  hook_plan::Timings* timings() { return trace_ ? &timings_ : nullptr; }

  // The plan is made: its time less what the read timings account for is the plan's own.
  void planned() {
    if (trace_) trace_->plan_us = hook_micros(planning_, TraceClock::now()) - timings_.lease_us - timings_.snapshot_us;
  }

  std::string serialise(const HookResponse& response) {
    const auto begin = trace_ ? TraceClock::now() : TraceClock::time_point{};
    std::string body = hook_response_body(response);
    if (trace_) trace_->serialise_us = hook_micros(begin, TraceClock::now());
    return body;
  }

  // The hook is answered: the sink hears where its time went. The attempt on a network thread
  // that asked for a worker is timed as a whole, by the server's stamps.
  void answered() {
    if (!trace_) return;
    HookTrace& trace = *trace_;
    trace.lease_us = timings_.lease_us;
    trace.snapshot_us = timings_.snapshot_us;
    trace.session_us = timings_.session_us;
    const auto now = TraceClock::now();
    const bool stamped = request_.received != TraceClock::time_point{};
    trace.on_worker = !request_.on_network_thread;
    if (trace.on_worker && stamped && request_.worker_started != TraceClock::time_point{}) {
      const bool tried = request_.inline_ended != TraceClock::time_point{};
      const auto asked = tried ? request_.inline_ended : request_.received;
      trace.inline_us = tried ? hook_micros(request_.received, request_.inline_ended) : 0;
      trace.queue_us = hook_micros(asked, request_.worker_started);
    }
    trace.total_us = stamped ? hook_micros(request_.received, now) : hook_micros(planning_, now);
    emit_trace(trace);
  }

 private:
  const Request& request_;
  std::optional<HookTrace> trace_;
  hook_plan::Timings timings_;
  TraceClock::time_point planning_{};
};

HookResponse response_of(hook_plan::Advice advice) {
  return HookResponse{.context = std::move(advice.context),
                      .action = std::move(advice.action),
                      .notification = std::move(advice.notification)};
}

// The session start refused because another project is active. Besides the error, the answer
// carries what the agent's model and its user are told, once, at the start of the session: the
// rules of this folder are not applied, and why. Nothing later in the session says anything.
Response refused_start(app::AppState& state, const std::string& active_project_id) {
  // A refusal, not a fault of ours: a warning, collapsed with its repeats.
  logging::refusal(logging::target_of(std::source_location::current().file_name()), logging::Level::Warn, "session_start",
                   {{"error", std::string(kScopedToActiveProject)}, {"active_project_id", active_project_id}});
  auto name = read_main<std::string>(state, [&](db::Connection& conn) -> Answer<std::string> {
    auto project = db::project::get_project(conn, active_project_id);
    if (!project) return std::unexpected(ApiError::from(project.error()));
    return project->name;
  });
  const std::string active = name ? fmt::format("\"{}\"", *name) : std::string("another project");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = {{"code", "FORBIDDEN"}, {"message", kScopedToActiveProject}};
  body["notification"] = Notification{
      "warning",
      fmt::format("Quorvane is not applying this folder's project rules in this session: Quorvane serves one project "
                  "at a time and {} is the active one. No rule or rule violation of this folder will be reported. "
                  "Make this folder's project active in Quorvane and start a new session to have its rules applied.",
                  active)};
  return Response::json(403, body);
}

constexpr std::string_view kScopedToProjectFolder = "hook context is scoped to the project's folder";

// The session start refused because its folder is not the project's (a moved or copied
// repository): the model and the user are told once, at the start, with the project's folder
// and how to give it the new one. The digest and the prompt instruction, which would claim the
// project's rules bind here, are left out by the hook client for a refused session.
Response elsewhere_start(const hook_project::ElsewhereFolder& found) {
  logging::refusal(logging::target_of(std::source_location::current().file_name()), logging::Level::Warn, "session_start",
                   {{"error", std::string(kScopedToProjectFolder)}});
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = {{"code", "FORBIDDEN"}, {"message", kScopedToProjectFolder}};
  body["notification"] = Notification{
      "warning",
      fmt::format("Quorvane is not applying this folder's project rules in this session: this folder ({}) is not the "
                  "folder of the Quorvane project \"{}\", which is connected to {}. No rule or rule violation of this "
                  "folder will be reported. If the project moved here, give Quorvane this folder as the project's folder "
                  "(connect it on the project's import page, or choose it as the project's new folder), then start a "
                  "new session.",
                  found.session_folder.string(), found.project_name, found.project_folder.string())};
  return Response::json(403, body);
}

// How a session start's conversation came back, from the agent's own word for it (Claude Code's,
// Codex's and Gemini CLI's `source`); none for a new conversation ("startup", "clear", anything
// else, or nothing said).
std::optional<session::SessionManager::Continuation> continuation_of(const std::optional<std::string>& source) {
  if (source == "resume") return session::SessionManager::Continuation::Resume;
  if (source == "compact") return session::SessionManager::Continuation::Compact;
  return std::nullopt;
}

// The files a session touched, newest first, at most kMaxFilesRetold of them: after a compaction
// their rules are given again.
constexpr std::size_t kMaxFilesRetold = 16;
std::vector<std::string> files_in_play(session::SessionManager& sessions, const std::string& session_id) {
  std::vector<std::string> files;
  auto held = sessions.get_session(session_id);
  if (!held) return files;
  for (auto it = held->touched_order.rbegin(); it != held->touched_order.rend() && files.size() < kMaxFilesRetold; ++it) {
    files.push_back(*it);
  }
  return files;
}

// The declared intent, said again after a compaction: the summary that replaced the history may
// have lost it, and the drift advice still judges the edits against it.
std::string intent_kept_text(const std::string& intent) {
  return fmt::format(
      "Your intent declared in this Quorvane session still holds (the session continues after the compaction, with "
      "the same session id): {}",
      intent);
}

// What a session is told of a node it was given that has since been deleted or turned off.
std::string withdrawn_line(std::string_view node_id, std::string_view name) {
  return fmt::format(
      "No longer in force: \"{}\" (source=\"{}\"), which Quorvane gave you earlier in this session, was removed "
      "from the project or turned off. Disregard it from now on.",
      name, node_id);
}

// Refuses a target or key too long to keep; none when both fit.
std::optional<ApiError> oversized(const ToolUseRequest& body) {
  if (body.target.size() > kMaxTargetBytes) {
    return ApiError::bad_request(fmt::format("target exceeds maximum size of {} bytes", kMaxTargetBytes));
  }
  if (body.agent_session_id && body.agent_session_id->size() > kMaxTargetBytes) {
    return ApiError::bad_request(fmt::format("agent_session_id exceeds maximum size of {} bytes", kMaxTargetBytes));
  }
  return std::nullopt;
}

// How a tool-use hook found its session: the summary, or the answer to give instead (an
// error, or a request for a worker).
using SessionLookup = std::expected<session::SessionSummary, Response>;

// The session an agent's key names in the project, started when there is none. Starting one
// waits for the watcher manager's lock, so on a network thread it asks for a worker first.
SessionLookup keyed_session(app::AppState& state, const ToolUseRequest& body, const Request& request,
                            std::string_view handler) {
  std::string project_id = *body.project_id;
  const std::string& key = *body.agent_session_id;
  auto id = state.sessions.find_agent_session(project_id, key);
  if (!id) {
    if (request.on_network_thread) return std::unexpected(Response::run_on_worker());
    auto resolved = read_main<std::string>(state, [&](db::Connection& conn) -> Answer<std::string> {
      return hook_project::resolve(state, conn, project_id, body.cwd);
    });
    if (resolved) project_id = std::move(*resolved);
    id = state.sessions.find_agent_session(project_id, key);
  }
  if (!id) {
    if (auto active = state.watcher_manager->active_project_id(); active && *active != project_id) {
      return std::unexpected(refuse(handler, ApiError::forbidden(std::string(kScopedToActiveProject))));
    }
    auto workspace = hook_plan::session_workspace(hook_sources(state).registry, project_id, std::nullopt);
    auto started = state.sessions.session_for_agent_key(project_id, key, std::move(workspace));
    if (!started) return std::unexpected(refuse(handler, ApiError::internal(started.error().message(), started.error())));
    id = std::move(started->id);
  }
  auto summary = state.sessions.get_session_summary(*id);
  if (!summary) return std::unexpected(refuse(handler, ApiError::not_found("session not found")));
  return std::move(*summary);
}

// The session a tool-use hook names: by `session_id`, or by the agent's key (keyed_session).
// An unknown or expired `session_id` answers 404 "session not found" in both tool-use hooks.
SessionLookup find_session(app::AppState& state, const ToolUseRequest& body, const Request& request,
                           std::string_view handler) {
  if (!body.session_id) return keyed_session(state, body, request, handler);
  auto found = state.sessions.get_session_summary(*body.session_id);
  if (!found) return std::unexpected(refuse(handler, ApiError::not_found("session not found")));
  return std::move(*found);
}

}  // namespace

void set_hook_trace_sink(std::function<void(const HookTrace&)> sink) {
  std::lock_guard lock(g_trace_mutex);
  g_trace_sink = sink ? std::make_shared<const std::function<void(const HookTrace&)>>(std::move(sink)) : nullptr;
  g_tracing.store(g_trace_sink != nullptr, std::memory_order_release);
}

void to_json(nlohmann::ordered_json& out, const SessionStartResponse& response) {
  out = nlohmann::ordered_json::object();
  out["session_id"] = response.session_id;
  out["project_id"] = response.project_id;
  out["workspace_id"] = response.workspace_id ? nlohmann::ordered_json(*response.workspace_id) : nullptr;
  out["context"] = response.context;
  out["notification"] = optional_json(response.notification);
  if (response.continued) out["continued"] = *response.continued;
}

void to_json(nlohmann::ordered_json& out, const HookResponse& response) {
  out = nlohmann::ordered_json::object();
  out["context"] = response.context;
  out["action"] = response.action;
  out["notification"] = optional_json(response.notification);
}

std::string hook_response_body(const HookResponse& response) {
  const auto& notification = response.notification;
  const bool ascii = json_text::is_ascii(response.context) && json_text::is_ascii(response.action) &&
                     (!notification || (json_text::is_ascii(notification->level) &&
                                        json_text::is_ascii(notification->message)));
  if (!ascii) {
    // Other texts may hold invalid UTF-8, which the serializer replaces: left to it.
    return nlohmann::ordered_json(response).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(response.context.size() + response.context.size() / 8 + 96 +
              (response.notification ? response.notification->message.size() : 0));
  out += "{\"context\":";
  json_text::append_ascii_string(out, response.context);
  out += ",\"action\":";
  json_text::append_ascii_string(out, response.action);
  out += ",\"notification\":";
  if (response.notification) {
    out += "{\"level\":";
    json_text::append_ascii_string(out, response.notification->level);
    out += ",\"message\":";
    json_text::append_ascii_string(out, response.notification->message);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

namespace {

// The hook client stops waiting at its deadline and prints nothing it gets later: what an answer
// finished past it holds never reaches the model, so none of it may count as told, or it would
// never be told again. The margin leaves the answer time to be written and read. A deadline far
// ahead is not one of this machine's steady clock and is ignored.
bool client_gave_up(const Request& request) {
  constexpr std::int64_t kAnswerMarginMs = 25;
  constexpr std::int64_t kFarAheadMs = 60'000;
  auto value = request.headers.get(hook_secret::kHookDeadlineHeader);
  if (!value) return false;
  std::int64_t deadline = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), deadline);
  if (error != std::errc() || end != value->data() + value->size()) return false;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (deadline > now + kFarAheadMs) return false;
  return now + kAnswerMarginMs >= deadline;
}

Response gave_up(std::string_view handler) {
  return refuse(handler, ApiError::service_unavailable(
                             "the hook stopped waiting before this answer was ready: nothing of it was marked as told"));
}

}  // namespace

Response session_start(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<SessionStartRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("session_start");
  constexpr std::string_view handler = "session_start";

  if (body->agent_session_id && body->agent_session_id->size() > kMaxTargetBytes) {
    return refuse(handler, ApiError::bad_request(
                               fmt::format("agent_session_id exceeds maximum size of {} bytes", kMaxTargetBytes)));
  }
  if (auto resolved = read_main<std::string>(*state, [&](db::Connection& conn) -> Answer<std::string> {
        return hook_project::resolve(*state, conn, body->project_id, body->cwd);
      })) {
    body->project_id = std::move(*resolved);
  }
  auto found_elsewhere = read_main<std::optional<hook_project::ElsewhereFolder>>(
      *state, [&](db::Connection& conn) -> Answer<std::optional<hook_project::ElsewhereFolder>> {
        return hook_project::elsewhere(*state, conn, body->project_id, body->cwd);
      });
  if (found_elsewhere && *found_elsewhere) return elsewhere_start(**found_elsewhere);
  if (auto active = state->watcher_manager->active_project_id(); active && *active != body->project_id) {
    return refused_start(*state, *active);
  }
  const auto sources = hook_sources(*state);
  auto room = hook_plan::answer_room(body->agent, body->max_context, body->mcp_tools);

  // A resumed or compacted conversation is the same conversation: it keeps its session.
  const auto how = continuation_of(body->source);
  std::optional<session::SessionSummary> continued;
  if (how && body->agent_session_id) {
    continued = state->sessions.continue_agent_session(body->project_id, *body->agent_session_id, *how);
  }
  if (continued && *how == session::SessionManager::Continuation::Resume) {
    // Its history holds all it was told: nothing is told twice.
    SessionStartResponse response{.session_id = continued->id,
                                  .project_id = continued->project_id,
                                  .workspace_id = continued->workspace_id,
                                  .context = {},
                                  .notification = std::nullopt,
                                  .continued = "resume"};
    return Response::json(200, nlohmann::ordered_json(response));
  }
  // A compaction replaced the history with a summary: what the model must keep is given again,
  // the declared intent first, in the room the answer has.
  std::string kept;
  if (continued && continued->declared_intent) kept = intent_kept_text(*continued->declared_intent);
  if (!kept.empty()) {
    const std::size_t used = integrations::adapters::text_size(room.unit, kept) + 1;
    if (used < room.room) {
      room.room -= used;
    } else {
      kept.clear();
    }
  }

  std::optional<std::string> workspace_id;
  std::string session_id;
  if (continued) {
    workspace_id = continued->workspace_id;
    session_id = continued->id;
  } else {
    workspace_id = hook_plan::session_workspace(sources.registry, body->project_id, body->workspace_id);
    auto created = state->sessions.create_session_with_workspace(body->project_id, workspace_id, body->agent_session_id);
    if (!created) return refuse(handler, ApiError::internal(created.error().message(), created.error()));
    session_id = std::move(*created);
  }

  // The project as a whole: the empty scope. What does not fit comes with the first tool calls
  // (every file's bundle holds the project-level nodes), and the answer names it.
  auto plan = hook_plan::plan_session_start(sources, body->project_id, workspace_id, body->agent_session_id);
  if (!plan) return refuse(handler, ApiError::from(plan.error()));
  if (client_gave_up(request)) return gave_up(handler);
  auto injected = hook_plan::mark_session_start(state->sessions, session_id, std::move(*plan), room);
  if (!injected) return refuse(handler, ApiError::from(injected.error()));

  std::string context = std::move(injected->context);
  if (continued) {
    // The rules of the files the session worked on, which the summary may have lost too: the
    // newest first, in what the project's context left of the room.
    std::size_t used = integrations::adapters::text_size(room.unit, context) + (context.empty() ? 0 : 1);
    for (const auto& file : files_in_play(state->sessions, session_id)) {
      if (used >= room.room) break;
      hook_plan::AnswerRoom left = room;
      left.room = room.room - used;
      auto file_plan = hook_plan::plan_pre_tool_use(sources, *continued, file, left);
      if (!file_plan || file_plan->advice.context.empty()) continue;
      file_plan->drift_key.clear();  // no drift advice here: the next edit of the file gets it
      if (!hook_plan::mark_pre_tool_use(state->sessions, session_id, *file_plan)) continue;
      if (!context.empty()) context += '\n';
      context += file_plan->advice.context;
      used = integrations::adapters::text_size(room.unit, context) + 1;
    }
  }
  if (!kept.empty()) context = context.empty() ? std::move(kept) : kept + "\n" + context;
  SessionStartResponse response{.session_id = std::move(session_id),
                                .project_id = body->project_id,
                                .workspace_id = workspace_id,
                                .context = std::move(context),
                                .notification = std::move(injected->notification),
                                .continued = continued ? std::optional<std::string>("compact") : std::nullopt};
  return Response::json(200, nlohmann::ordered_json(response));
}

Response pre_tool_use(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<PreToolUseRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("pre_tool_use");
  constexpr std::string_view handler = "pre_tool_use";
  if (auto refused = oversized(*body)) return refuse(handler, *refused);

  auto session = find_session(*state, *body, request, handler);
  if (!session) return std::move(session.error());

  // Everything that can fail runs before the session changes, the drift advice included: an
  // error never leaves nodes marked as delivered that the agent did not receive.
  TraceScope trace(request);
  const auto sources = hook_sources(*state);
  auto room = hook_plan::answer_room(body->agent, body->max_context, body->mcp_tools);
  // What the session was given and has since gone from the project is said first, as much of it
  // as the room holds (the rest at the next call); the context gets what it leaves.
  std::string withdrawn;
  std::size_t withdrawn_told = 0;
  for (const auto& [node_id, name] : state->sessions.peek_withdrawn(session->id)) {
    std::string line = withdrawn_line(node_id, name);
    const std::size_t size = integrations::adapters::text_size(room.unit, line) + 1;
    if (size > room.room) break;
    room.room -= size;
    withdrawn += line + "\n";
    ++withdrawn_told;
  }
  Result<hook_plan::PreToolUsePlan> plan;
  if (request.on_network_thread) {
    auto held = hook_plan::plan_pre_tool_use_held(sources, *session, body->target, room, trace.timings());
    if (!held) return Response::run_on_worker();
    plan = std::move(*held);
  } else {
    plan = hook_plan::plan_pre_tool_use(sources, *session, body->target, room, trace.timings());
  }
  if (!plan) return refuse(handler, ApiError::from(plan.error()));
  trace.planned();

  if (client_gave_up(request)) return gave_up(handler);
  if (auto marked = hook_plan::mark_pre_tool_use(state->sessions, session->id, *plan, trace.timings()); !marked) {
    return refuse(handler, ApiError::from(marked.error()));
  }
  if (withdrawn_told > 0) {
    (void)state->sessions.take_withdrawn(session->id, withdrawn_told);
    if (plan->advice.context.empty()) withdrawn.pop_back();
    plan->advice.context = withdrawn + plan->advice.context;
  }
  std::string answer = trace.serialise(response_of(std::move(plan->advice)));
  trace.answered();
  return Response::json_text(200, std::move(answer));
}

Response post_tool_use(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<PostToolUseRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("post_tool_use");
  constexpr std::string_view handler = "post_tool_use";
  if (auto refused = oversized(*body)) return refuse(handler, *refused);
  // The changed file is read and checked: never on a network thread.
  if (request.on_network_thread) return Response::run_on_worker();

  auto session = find_session(*state, *body, request, handler);
  if (!session) return std::move(session.error());

  auto plan = hook_plan::plan_post_tool_use(hook_sources(*state), *state->watcher_manager, session->project_id,
                                            body->target);
  if (!plan) return refuse(handler, ApiError::from(plan.error()));
  if (client_gave_up(request)) return gave_up(handler);
  auto advice = hook_plan::mark_post_tool_use(state->sessions, session->id, *plan,
                                              hook_plan::answer_room(body->agent, body->max_context, body->mcp_tools));
  if (!advice) return refuse(handler, ApiError::from(advice.error()));
  return Response::json_text(200, hook_response_body(response_of(std::move(*advice))));
}

}  // namespace quorvane::api::handlers::hook_runtime
