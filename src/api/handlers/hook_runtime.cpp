#include "api/handlers/hook_runtime.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string_view>
#include <tuple>
#include <unordered_set>

#include "api/extract.h"
#include "api/state.h"
#include "context_engine/graph_snapshot.h"
#include "context_engine/resolver.h"
#include "context_engine/workspace_resolver.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace quorvane::api::handlers::hook_runtime {

namespace {

using context_engine::graph_snapshot::GraphSnapshot;
using errors::ApiError;
template <typename T>
using Answer = std::expected<T, ApiError>;

constexpr std::string_view kScopedToActiveProject = "hook context is scoped to the active project";

// One error event in the handler's span, then the error body.
Response refuse(std::string_view handler, const ApiError& error) {
  logging::error(handler, {{"error", error.display()}});
  return error.into_response();
}

nlohmann::ordered_json optional_json(const std::optional<Notification>& notification) {
  return notification ? nlohmann::ordered_json(*notification) : nlohmann::ordered_json(nullptr);
}

// Ends a hook read's transaction. Nothing was written, so ending it cannot lose anything; a
// connection that cannot end it is not lent again.
void end_read(db::Connection& conn) {
  if (auto ended = conn.exec("ROLLBACK"); !ended || !conn.autocommit()) conn.close();
}

// Runs `read` on one committed state of the main database: a read-only connection of the hook
// pool inside a read transaction, so a writer holding the main lock is never waited for. Without
// the pool, or when no read-only connection can be opened, the main connection under its lock.
template <typename T, typename F>
Answer<T> read_main(AppState& state, F&& read) {
  if (state.hook_db) {
    auto lease = state.hook_db->acquire();
    if (lease) {
      db::Connection& conn = **lease;
      if (auto began = conn.exec("BEGIN"); !began) return std::unexpected(ApiError::from(began.error()));
      Answer<T> result = read(conn);
      end_read(conn);
      return result;
    }
    logging::warn("hook read connection unavailable; reading through the main connection",
                  {{"error", lease.error().display()}});
  }
  auto conn = state.db->lock();
  return read(*conn);
}

// The bundle of a scope, with the workspace's shared context when the session names a workspace
// and the registry is open. Otherwise from the project's graph snapshot when one is held at the
// state `conn` reads, and from the database when none is or it cannot answer.
Answer<ContextBundle> resolve(AppState& state, db::Connection& conn, const GraphSnapshot* snapshot,
                              const std::string& project_id, const std::optional<std::string>& workspace_id,
                              std::string_view scope) {
  Result<ContextBundle> bundle;
  if (workspace_id && state.registry_db) {
    auto registry = state.registry_db->lock();
    bundle = context_engine::workspace_resolver::resolve_with_workspace(conn, *registry, project_id, *workspace_id,
                                                                        scope);
  } else if (auto held = snapshot ? snapshot->resolve(scope) : std::nullopt) {
    return std::move(*held);
  } else {
    bundle = context_engine::resolver::resolve_context_bundle(conn, project_id, scope);
  }
  if (!bundle) return std::unexpected(ApiError::internal(bundle.error().display()));
  return std::move(*bundle);
}

void render_section(std::string& out, std::string_view heading,
                    const std::vector<db::context_node::ContextNode>& nodes) {
  if (nodes.empty()) return;
  out += heading;
  for (const auto& node : nodes) {
    out += "### ";
    out += node.name;
    out += '\n';
    out += node.content;
    out += '\n';
  }
}

// What pre-tool-use works out on one committed state before it changes the session.
struct PreToolUsePlan {
  std::vector<std::string> fresh_ids;
  std::string context;
  std::string action = "allow";
  std::optional<Notification> notification;
};

// On a network thread, runs `read` as read_main does, but only on an idle read-only connection
// and without waiting for any lock of the database: none when that cannot be done, or when the
// read answers none (it needs more than memory holds).
template <typename T, typename F>
std::optional<Answer<T>> read_held(AppState& state, F&& read) {
  if (!state.hook_db) return std::nullopt;
  auto lease = state.hook_db->try_acquire();
  if (!lease) return std::nullopt;
  db::Connection& conn = **lease;
  if (!conn.exec("BEGIN")) return std::nullopt;
  // A reader of a WAL database waits only in rare moments (a checkpoint's or a recovery's);
  // here it gives up at once instead.
  sqlite3_busy_timeout(conn.get(), 0);
  std::optional<Answer<T>> result = read(conn);
  sqlite3_busy_timeout(conn.get(), state::kReadBusyTimeoutMs);
  end_read(conn);
  return result;
}

// The plan of a pre-tool-use on the state `conn` reads. With `memory_only` (on a network
// thread), none unless the project's graph snapshot is already held and answers both the
// bundle and the drift; otherwise the snapshot is built when needed and the database answers
// what it cannot.
std::optional<Answer<PreToolUsePlan>> plan_pre_tool_use(AppState& state, db::Connection& conn,
                                                        const session::SessionSummary& session,
                                                        const std::string& target, bool memory_only) {
  const std::string key = std::string(context_engine::resolver::kFileScopePrefix) + target;
  std::shared_ptr<const GraphSnapshot> snapshot;
  Answer<ContextBundle> bundle;
  if (memory_only) {
    if (session.workspace_id && state.registry_db) return std::nullopt;
    snapshot = context_engine::graph_snapshot::held_snapshot(conn, session.project_id);
    auto held = snapshot ? snapshot->resolve(key) : std::nullopt;
    if (!held) return std::nullopt;
    bundle = std::move(*held);
  } else {
    snapshot = context_engine::graph_snapshot::snapshot_for(conn, session.project_id);
    bundle = resolve(state, conn, snapshot.get(), session.project_id, session.workspace_id, key);
  }
  if (!bundle) return std::unexpected(bundle.error());

  PreToolUsePlan planned;
  if (session.declared_scope) {
    auto level = snapshot ? snapshot->drift(*session.declared_scope, target) : std::nullopt;
    if (!level) {
      if (memory_only) return std::nullopt;
      auto scored = context_engine::drift::score_drift(conn, session.project_id, *session.declared_scope, target);
      if (!scored) return std::unexpected(ApiError::internal(scored.error().display()));
      level = *scored;
    }
    std::tie(planned.action, planned.notification) = drift_advice(*level, target, *session.declared_scope);
  }
  auto fresh = state.sessions.get_uninject_nodes(session.id, bundle_node_ids(*bundle));
  if (!fresh) return std::unexpected(ApiError::internal(fresh.error().message()));
  planned.context = format_context_bundle(filter_bundle_to_ids(*bundle, *fresh));
  planned.fresh_ids = std::move(*fresh);
  return planned;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Notification& notification) {
  out = nlohmann::ordered_json::object();
  out["level"] = notification.level;
  out["message"] = notification.message;
}

void to_json(nlohmann::ordered_json& out, const SessionStartResponse& response) {
  out = nlohmann::ordered_json::object();
  out["session_id"] = response.session_id;
  out["project_id"] = response.project_id;
  out["workspace_id"] = response.workspace_id ? nlohmann::ordered_json(*response.workspace_id) : nullptr;
  out["context"] = response.context;
  out["notification"] = optional_json(response.notification);
}

void to_json(nlohmann::ordered_json& out, const HookResponse& response) {
  out = nlohmann::ordered_json::object();
  out["context"] = response.context;
  out["action"] = response.action;
  out["notification"] = optional_json(response.notification);
}

std::string format_context_bundle(const ContextBundle& bundle) {
  std::string out;
  render_section(out, "## Rules\n", bundle.rules);
  render_section(out, "## Specs\n", bundle.specs);
  render_section(out, "## Standards\n", bundle.standards);
  return out;
}

std::vector<std::string> bundle_node_ids(const ContextBundle& bundle) {
  std::vector<std::string> ids;
  ids.reserve(bundle.rules.size() + bundle.specs.size() + bundle.standards.size());
  for (const auto* list : {&bundle.rules, &bundle.specs, &bundle.standards}) {
    for (const auto& node : *list) ids.push_back(node.id);
  }
  return ids;
}

ContextBundle filter_bundle_to_ids(const ContextBundle& bundle, const std::vector<std::string>& ids) {
  ContextBundle out;
  if (ids.empty()) return out;
  std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  auto keep = [&](const std::vector<db::context_node::ContextNode>& from, std::vector<db::context_node::ContextNode>& to) {
    for (const auto& node : from) {
      if (wanted.contains(node.id)) to.push_back(node);
    }
  };
  keep(bundle.rules, out.rules);
  keep(bundle.specs, out.specs);
  keep(bundle.standards, out.standards);
  return out;
}

std::expected<std::pair<std::string, std::optional<Notification>>, ApiError> inject_all_and_notify(
    AppState& state, const std::string& session_id, const ContextBundle& bundle) {
  auto ids = bundle_node_ids(bundle);
  if (auto marked = state.sessions.mark_nodes_injected(session_id, ids); !marked) {
    return std::unexpected(ApiError::internal(marked.error().message()));
  }
  std::string context = format_context_bundle(bundle);
  std::optional<Notification> notification;
  if (!context.empty()) {
    notification = Notification{"info", fmt::format("Injected {} context nodes for project", ids.size())};
  }
  return std::pair{std::move(context), std::move(notification)};
}

std::pair<std::string, std::optional<Notification>> drift_advice(context_engine::drift::DriftLevel level,
                                                                 const std::string& target,
                                                                 const std::string& declared_scope) {
  using context_engine::drift::DriftLevel;
  switch (level) {
    case DriftLevel::Low:
      return {"allow", std::nullopt};
    case DriftLevel::Medium:
      return {"allow", Notification{"info", fmt::format("Moderate drift: {} is related to but outside scope '{}'",
                                                        target, declared_scope)}};
    case DriftLevel::High:
      break;
  }
  return {"warn", Notification{"warning", fmt::format("High drift: {} is outside declared scope '{}'", target,
                                                      declared_scope)}};
}

Response session_start(const StateHandle& state, Request& request) {
  auto body = extract::json_body<SessionStartRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("session_start");
  constexpr std::string_view handler = "session_start";

  if (auto active = state->watcher_manager->active_project_id(); active && *active != body->project_id) {
    return refuse(handler, ApiError::forbidden(std::string(kScopedToActiveProject)));
  }
  auto session_id = state->sessions.create_session_with_workspace(body->project_id, body->workspace_id);
  if (!session_id) return refuse(handler, ApiError::internal(session_id.error().message()));

  // The project as a whole: the empty scope.
  auto bundle = read_main<ContextBundle>(*state, [&](db::Connection& conn) {
    auto snapshot = context_engine::graph_snapshot::snapshot_for(conn, body->project_id);
    return resolve(*state, conn, snapshot.get(), body->project_id, body->workspace_id, "");
  });
  if (!bundle) return refuse(handler, bundle.error());

  auto injected = inject_all_and_notify(*state, *session_id, *bundle);
  if (!injected) return refuse(handler, injected.error());

  SessionStartResponse response{.session_id = std::move(*session_id),
                                .project_id = body->project_id,
                                .workspace_id = body->workspace_id,
                                .context = std::move(injected->first),
                                .notification = std::move(injected->second)};
  return Response::json(200, nlohmann::ordered_json(response));
}

Response pre_tool_use(const StateHandle& state, Request& request) {
  auto body = extract::json_body<PreToolUseRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("pre_tool_use");
  constexpr std::string_view handler = "pre_tool_use";

  auto session = state->sessions.get_session_summary(body->session_id);
  if (!session) return refuse(handler, ApiError::not_found("session not found"));

  // Everything that can fail runs before the session changes, the drift advice included: an
  // error never leaves nodes marked as delivered that the agent did not receive.
  Answer<PreToolUsePlan> plan;
  if (request.on_network_thread) {
    auto held = read_held<PreToolUsePlan>(*state, [&](db::Connection& conn) {
      return plan_pre_tool_use(*state, conn, *session, body->target, true);
    });
    if (!held) return Response::run_on_worker();
    plan = std::move(*held);
  } else {
    plan = read_main<PreToolUsePlan>(*state, [&](db::Connection& conn) {
      return *plan_pre_tool_use(*state, conn, *session, body->target, false);
    });
  }
  if (!plan) return refuse(handler, plan.error());

  if (!plan->fresh_ids.empty()) {
    if (auto marked = state->sessions.mark_nodes_injected(session->id, plan->fresh_ids); !marked) {
      return refuse(handler, ApiError::internal(marked.error().message()));
    }
  }
  HookResponse response{.context = std::move(plan->context),
                        .action = std::move(plan->action),
                        .notification = std::move(plan->notification)};
  return Response::json(200, nlohmann::ordered_json(response));
}

Response post_tool_use(const StateHandle& state, Request& request) {
  auto body = extract::json_body<PostToolUseRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("post_tool_use");

  if (auto recorded = state->sessions.record_file_touch(body->session_id, body->target); !recorded) {
    return refuse("post_tool_use", ApiError::internal(recorded.error().message()));
  }
  return Response::json(200, nlohmann::ordered_json(HookResponse{.context = "", .action = "allow", .notification = std::nullopt}));
}

}  // namespace quorvane::api::handlers::hook_runtime
