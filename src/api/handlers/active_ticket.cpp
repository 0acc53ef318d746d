/*
 * Reads and sets the one task a project marks as active, for two pairs of routes that differ in
 * where the project id comes from: the path, or the scope attached to the request by the
 * project-token guard. Each handler settles the project id, and for a write the body, then hands
 * over to get_for or set_for. Those open the log span, run read_ticket or write_ticket against the
 * database and turn the result into a response. A Ticket has three outcomes: an error, no active
 * task, or the task itself.
 */
#include "api/handlers/active_ticket.h"

#include <fmt/format.h>

#include <expected>
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/extract.h"
#include "api/middleware/project_token.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/project_kanban_db.h"
#include "db/task.h"
#include "logging/log.h"

namespace quorvane::api::handlers::active_ticket {

namespace {

using errors::ApiError;
using Ticket = std::expected<std::optional<db::task::Task>, ApiError>;
namespace kanban = db::project::project_kanban_db;

using support::refuse;

// No active task is a normal 200 with {"task": null}, so the key is present either way.
Response ticket_response(const std::optional<db::task::Task>& task) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["task"] = task ? nlohmann::ordered_json(*task) : nlohmann::ordered_json(nullptr);
  return Response::json(200, out);
}

Ticket read_ticket(app::AppState& state, const std::string& project_id) {
  app::state::CommittedRead conn(state);
  // Looked up only for its error: a project that cannot be loaded is refused instead of being
  // reported as having no active task.
  if (auto project = db::project::get_project(*conn, project_id); !project) {
    return std::unexpected(ApiError::from(project.error()));
  }
  auto task_id = kanban::get_active_task_id(*conn, project_id);
  if (!task_id) return std::unexpected(ApiError::from(task_id.error()));
  if (!*task_id) return std::optional<db::task::Task>{};
  auto task = db::task::get_task(*conn, **task_id);
  // A stored id whose task cannot be loaded is a refusal, not a null task.
  if (!task) return std::unexpected(ApiError::from(task.error()));
  return std::optional<db::task::Task>(std::move(*task));
}

Ticket write_ticket(app::AppState& state, const std::string& project_id, const SetActiveTicketBody& body) {
  // Held to the end, so the checks, the write and the read back run under the same lock.
  auto conn = state.db->lock();
  if (auto project = db::project::get_project(*conn, project_id); !project) {
    return std::unexpected(ApiError::from(project.error()));
  }
  // A body without a task id clears the active task, so there is nothing to check against the
  // project.
  if (body.task_id) {
    auto task = db::task::get_task(*conn, *body.task_id);
    if (!task) return std::unexpected(ApiError::from(task.error()));
    // The project of a task is found through its phase. If the task's phase belongs to project "a"
    // and the request names "b", the answer is a bad request and nothing is written.
    auto phase = db::phase::get_phase(*conn, task->phase_id);
    if (!phase) return std::unexpected(ApiError::from(phase.error()));
    if (phase->project_id != project_id) {
      return std::unexpected(ApiError::bad_request(fmt::format("task {} belongs to wrong project", *body.task_id)));
    }
  }
  // The optional is passed on as it is; an empty one is what clears the setting.
  if (auto stored = kanban::set_active_task_id(*conn, project_id, body.task_id); !stored) {
    return std::unexpected(ApiError::from(stored.error()));
  }
  if (!body.task_id) return std::optional<db::task::Task>{};
  // The answer is the task as stored now, not an echo of the body.
  auto task = db::task::get_task(*conn, *body.task_id);
  if (!task) return std::unexpected(ApiError::from(task.error()));
  return std::optional<db::task::Task>(std::move(*task));
}

// The handler name serves only the span and the refusal, so both read routes give the same answer
// for the same project.
Response get_for(const app::StateHandle& state, std::string_view handler, const std::string& project_id) {
  logging::Span span(std::string(handler), {{"project_id", project_id}});
  auto ticket = read_ticket(*state, project_id);
  if (!ticket) return refuse(handler, ticket.error());
  return ticket_response(*ticket);
}

Response set_for(const app::StateHandle& state, std::string_view handler, const std::string& project_id,
                 const SetActiveTicketBody& body) {
  logging::Span span(std::string(handler), {{"project_id", project_id}, {"body", body.debug()}});
  auto ticket = write_ticket(*state, project_id, body);
  if (!ticket) return refuse(handler, ticket.error());
  return ticket_response(*ticket);
}

// The token's project, as the project-token guard attached it.
const std::string* scope_project(const Request& request) {
  // The returned pointer refers into the request's extension, so it must not outlive the request.
  // Null means no scope was attached.
  const auto* scope = request.extension<middleware::project_token::ProjectScope>();
  return scope ? &scope->project_id : nullptr;
}

// An internal error, not a 401: the scope is attached on the server side, so its absence is
// nothing the caller can correct.
Response missing_scope(std::string_view handler) {
  return refuse(handler, ApiError::internal("project scope missing from the request"));
}

}  // namespace

// Text for the log span in set_for. A task id of t1 gives SetActiveTicketBody { task_id:
// Some("t1") }, and an absent one gives None; {:?} quotes and escapes the id, and the doubled
// braces print as single ones.
std::string SetActiveTicketBody::debug() const {
  std::string task = task_id ? fmt::format("Some({:?})", *task_id) : "None";
  return fmt::format("SetActiveTicketBody {{ task_id: {} }}", task);
}

Response get_active_ticket(const app::StateHandle& state, Request& request) {
  return get_for(state, "get_active_ticket", std::string(request.param("project_id")));
}

Response set_active_ticket(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<SetActiveTicketBody>(request);
  // The error is already a complete response, so it is returned directly, without going through
  // refuse or opening a span.
  if (!body) return std::move(body.error());
  return set_for(state, "set_active_ticket", std::string(request.param("project_id")), *body);
}

// The project comes from the token's scope alone, so the caller cannot choose another one through
// the path.
Response get_active_ticket_mcp(const app::StateHandle& state, Request& request) {
  const std::string* project_id = scope_project(request);
  if (!project_id) return missing_scope("get_active_ticket_mcp");
  return get_for(state, "get_active_ticket_mcp", *project_id);
}

Response set_active_ticket_mcp(const app::StateHandle& state, Request& request) {
  // The body is read before the scope is looked up, so a malformed body gets its own error even
  // when the scope is absent.
  auto body = extract::json_body<SetActiveTicketBody>(request);
  if (!body) return std::move(body.error());
  const std::string* project_id = scope_project(request);
  if (!project_id) return missing_scope("set_active_ticket_mcp");
  return set_for(state, "set_active_ticket_mcp", *project_id, *body);
}

}  // namespace quorvane::api::handlers::active_ticket
