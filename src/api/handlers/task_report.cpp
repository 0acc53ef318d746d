/*
 * Lists and files the reports of one task for two groups of callers, the user interface and
 * agents, through two shared workers, list_reports and file_report. The user-interface handlers
 * pass a null project id, while the _mcp handlers pass the one in the request's ProjectScope; that
 * pointer alone decides which lookup check_task makes. Each worker checks the task first and
 * touches reports only if that succeeds. Filing parses the body before anything else, so a
 * malformed body is answered before the task is looked up.
 */
#include "api/handlers/task_report.h"

#include <fmt/format.h>

#include "api/extract.h"
#include "api/middleware/project_token.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "db/task.h"
#include "logging/log.h"

namespace quorvane::api::handlers::task_report {

namespace {

using errors::ApiError;
using Checked = std::expected<void, ApiError>;

// The trailing space is part of the match: a message starting with "certificates" does not count.
constexpr std::string_view kCertificatePrefix = "certificate ";

using support::refuse;

// The task check of each family: the user interface sees any task, an agent only its project's.
Checked check_task(db::Connection& conn, const std::string& task_id, const std::string* project_id) {
  // Here a missing task has to arrive as an error, because the success value is not looked into.
  // The scoped lookup below has a third outcome, a success that holds nothing, and so needs a
  // second test.
  if (!project_id) {
    auto task = db::task::get_task(conn, task_id);
    if (!task) return std::unexpected(ApiError::from(task.error()));
    return {};
  }
  auto task = db::task::get_task_scoped(conn, *project_id, task_id);
  if (!task) return std::unexpected(ApiError::from(task.error()));
  if (!*task) return std::unexpected(ApiError::not_found(fmt::format("task {} not found", task_id)));
  return {};
}

Response list_reports(const app::StateHandle& state, std::string_view handler, const std::string& task_id,
                      const std::string* project_id) {
  app::state::CommittedRead conn(*state);
  if (auto found = check_task(*conn, task_id, project_id); !found) return refuse(handler, found.error());
  auto reports = db::task_report::list_task_reports(*conn, task_id);
  if (!reports) return refuse(handler, ApiError::from(reports.error()));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["reports"] = nlohmann::ordered_json::array();
  for (const auto& report : *reports) body["reports"].push_back(nlohmann::ordered_json(report));
  return Response::json(200, body);
}

Response file_report(const app::StateHandle& state, std::string_view handler, const std::string& task_id,
                     const std::string* project_id, const CreateReportBody& body) {
  // conn lives until the function returns, so the check and the insert share one lock and no other
  // holder of that lock can remove the task in between.
  auto conn = state->db->lock();
  if (auto found = check_task(*conn, task_id, project_id); !found) return refuse(handler, found.error());
  auto report = db::task_report::create_task_report(*conn, task_id, body.certificate, body.agent_session_hint);
  // Only a failure to create goes through map_create_error; a failed task check above keeps its
  // own error.
  if (!report) return refuse(handler, map_create_error(report.error()));
  return Response::json(201, nlohmann::ordered_json(*report));
}

// Null when the request carries no scope; both callers must test it before use.
const middleware::project_token::ProjectScope* scope_of(const Request& request) {
  return request.extension<middleware::project_token::ProjectScope>();
}

}  // namespace

// Both conditions must hold. An error of kind Other reading "certificate is incomplete" becomes a
// 400, while the same text under another kind goes through ApiError::from.
ApiError map_create_error(const QuorvaneError& error) {
  if (error.kind() == ErrorKind::Other && error.message().starts_with(kCertificatePrefix)) {
    return ApiError::bad_request(error.message());
  }
  return ApiError::from(error);
}

Response list_task_reports(const app::StateHandle& state, Request& request) {
  const std::string task_id(request.param("task_id"));
  logging::Span span("list_task_reports", {{"task_id", task_id}});
  return list_reports(state, "list_task_reports", task_id, nullptr);
}

Response create_task_report(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateReportBody>(request);
  // The error is already a finished Response, so it is moved out as it stands instead of passing
  // through refuse.
  if (!body) return std::move(body.error());
  const std::string task_id(request.param("task_id"));
  logging::Span span("create_task_report", {{"task_id", task_id}});
  return file_report(state, "create_task_report", task_id, nullptr, *body);
}

Response list_task_reports_mcp(const app::StateHandle& state, Request& request) {
  const auto* scope = scope_of(request);
  const std::string task_id(request.param("task_id"));
  // The span opens before the scope test, so a request without a scope is still traced, with an
  // empty project_id. The conditional keeps the null pointer from being read.
  logging::Span span("list_task_reports_mcp", {{"project_id", scope ? scope->project_id : ""}, {"task_id", task_id}});
  if (!scope) return refuse("list_task_reports_mcp", ApiError::unauthorized("missing project scope"));
  return list_reports(state, "list_task_reports_mcp", task_id, &scope->project_id);
}

Response create_task_report_mcp(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateReportBody>(request);
  if (!body) return std::move(body.error());
  const auto* scope = scope_of(request);
  const std::string task_id(request.param("task_id"));
  logging::Span span("create_task_report_mcp", {{"project_id", scope ? scope->project_id : ""}, {"task_id", task_id}});
  if (!scope) return refuse("create_task_report_mcp", ApiError::unauthorized("missing project scope"));
  return file_report(state, "create_task_report_mcp", task_id, &scope->project_id, *body);
}

}  // namespace quorvane::api::handlers::task_report
