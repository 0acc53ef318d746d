#include "api/handlers/hook_runtime.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <source_location>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "api/hook_secret.h"
#include "app/state.h"
#include "core/json_text.h"
#include "logging/log.h"
#include "logging/refusals.h"
#include "workflows/hook_session.h"

namespace quorvane::api::handlers::hook_runtime {

namespace {

using errors::ApiError;
namespace json_text = core::json_text;
namespace hook_session = workflows::hook_session;
template <typename T>
using Answer = std::expected<T, ApiError>;

// One error event in the handler's span, then the error body.
using support::refuse;

nlohmann::ordered_json optional_json(const std::optional<Notification>& notification) {
  return notification ? nlohmann::ordered_json(*notification) : nlohmann::ordered_json(nullptr);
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

// A start this application does not serve: a warning, collapsed with its repeats (a refusal, not
// a fault of ours), and the 403 that also carries what the agent's model and its user are told.
Response refused_start(const hook_session::StartRefused& refused) {
  std::vector<logging::Field> fields{{"error", std::string(refused.message)}};
  if (refused.active_project_id) fields.push_back({"active_project_id", *refused.active_project_id});
  logging::refusal(logging::target_of(std::source_location::current().file_name()), logging::Level::Warn, "session_start",
                   std::move(fields));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = {{"code", "FORBIDDEN"}, {"message", std::string(refused.message)}};
  body["notification"] = refused.notification;
  return Response::json(403, body);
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

SessionLookup find_session(app::AppState& state, const ToolUseRequest& body, const Request& request,
                           std::string_view handler) {
  auto found = hook_session::find_session(
      state, {.session_id = body.session_id, .project_id = body.project_id, .agent_session_id = body.agent_session_id,
              .cwd = body.cwd},
      request.on_network_thread);
  if (found) return std::move(*found);
  if (std::holds_alternative<hook_session::NeedsWorker>(found.error())) return std::unexpected(Response::run_on_worker());
  if (std::holds_alternative<hook_session::OtherProjectActive>(found.error())) {
    return std::unexpected(refuse(handler, ApiError::forbidden(std::string(hook_session::kScopedToActiveProject))));
  }
  return std::unexpected(refuse(handler, ApiError::from(std::get<QuorvaneError>(found.error()))));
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
  auto started = hook_session::start(*state,
                                     {.project_id = std::move(body->project_id),
                                      .workspace_id = std::move(body->workspace_id),
                                      .agent_session_id = std::move(body->agent_session_id),
                                      .cwd = std::move(body->cwd),
                                      .agent = std::move(body->agent),
                                      .max_context = body->max_context,
                                      .source = std::move(body->source),
                                      .mcp_tools = body->mcp_tools},
                                     [&] { return client_gave_up(request); });
  if (!started) {
    if (const auto* refused = std::get_if<hook_session::StartRefused>(&started.error())) return refused_start(*refused);
    if (std::holds_alternative<hook_session::GaveUp>(started.error())) return gave_up(handler);
    return refuse(handler, ApiError::from(std::get<QuorvaneError>(started.error())));
  }
  SessionStartResponse response{.session_id = std::move(started->session_id),
                                .project_id = std::move(started->project_id),
                                .workspace_id = std::move(started->workspace_id),
                                .context = std::move(started->context),
                                .notification = std::move(started->notification),
                                .continued = std::move(started->continued)};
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
  const auto sources = hook_session::sources(*state);
  auto room = hook_plan::answer_room(body->agent, body->max_context, body->mcp_tools);
  // What the session was given and has since gone from the project is said first, as much of it
  // as the room holds (the rest at the next call); the context gets what it leaves.
  auto withdrawn = hook_session::withdrawn_notice(state->sessions, session->id, room);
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
  hook_session::tell_withdrawn(state->sessions, session->id, std::move(withdrawn), plan->advice.context);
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

  auto plan = hook_plan::plan_post_tool_use(hook_session::sources(*state), *state->watcher_manager, session->project_id,
                                            body->target);
  if (!plan) return refuse(handler, ApiError::from(plan.error()));
  if (client_gave_up(request)) return gave_up(handler);
  auto advice = hook_plan::mark_post_tool_use(state->sessions, session->id, *plan,
                                              hook_plan::answer_room(body->agent, body->max_context, body->mcp_tools));
  if (!advice) return refuse(handler, ApiError::from(advice.error()));
  return Response::json_text(200, hook_response_body(response_of(std::move(*advice))));
}

}  // namespace quorvane::api::handlers::hook_runtime
