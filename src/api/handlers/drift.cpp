/*
 * Carries drift checks, baselines and stored reports from a decoded request to a JSON answer. Each
 * handler decodes its input, opens a log span and hands the project id to a helper; the helpers
 * return a value or an ApiError, and the Response is built from that at the end. The slow walks
 * run outside the database lock taken here, which is held only around the reads and writes that
 * follow. Handlers for scoped requests settle whose project is meant before such a helper starts.
 */
#include "api/handlers/drift.h"

#include <exception>

#include <fmt/format.h>

#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "db/drift_baseline.h"
#include "db/drift_report.h"
#include "db/project.h"
#include "db/project_import.h"
#include "logging/log.h"
#include "drift/baseline.h"
#include "workflows/drift/orchestrator.h"

namespace quorvane::api::handlers::drift {

namespace {

using errors::ApiError;
using support::refuse;
using support::refuse_unscoped;
using support::scope_of;
using support::scope_project_id;
namespace types = db::drift_types;

constexpr std::string_view kForeignProject = "project token does not match requested project";

// Gives the lowest entry_rank that a threshold lets through. The comparison is exact, so "low", an
// empty text and "HIGH" all give 0, which filters nothing out: an unknown setting shows too much
// rather than hiding entries.
int threshold_rank(std::string_view threshold) {
  if (threshold == "high") return 2;
  if (threshold == "medium") return 1;
  return 0;
}

// Uses the same scale as threshold_rank. filter_by_threshold compares the two numbers directly, so
// a new severity or threshold must be ranked in both functions.
int entry_rank(types::Severity severity) {
  switch (severity) {
    case types::Severity::High: return 2;
    case types::Severity::Medium: return 1;
    case types::Severity::Low: return 0;
  }
  // Reached only when the value matches none of the enumerators; it then counts as Low.
  return 0;
}

// The check finishes before the lock is taken here. The threshold is read ahead of the insert, so
// a failure to read it leaves no stored report that the caller never got an answer for.
std::expected<types::DriftReport, ApiError> check_and_store(const app::StateHandle& state, const std::string& project_id) {
  auto report = workflows::drift::orchestrator::run_drift_check(state, project_id);
  if (!report) return std::unexpected(ApiError::from(report.error()));
  auto conn = state->db->lock();
  auto threshold = db::drift_report::get_drift_threshold(*conn, project_id);
  if (!threshold) return std::unexpected(ApiError::from(threshold.error()));
  // Must come before the filtering below: the row keeps every entry, and the threshold only trims
  // what this one answer shows.
  auto id = db::drift_report::insert_report(*conn, *report, "full_scan");
  if (!id) return std::unexpected(ApiError::from(id.error()));
  report->id = std::move(*id);
  report->entries = filter_by_threshold(report->entries, *threshold);
  return std::move(*report);
}

// Works in three phases: look up the folder under the lock, walk it unlocked, then take the lock
// again to store. The path is copied into root so that it outlives the first locked block.
std::expected<std::size_t, ApiError> baseline_job(const app::StateHandle& state, const std::string& project_id) {
  std::string root;
  {
    auto conn = state->db->lock();
    // Looked up first so that an unknown project answers as not found and not as the conflict for
    // a missing folder.
    if (auto project = db::project::get_project(*conn, project_id); !project) {
      return std::unexpected(ApiError::from(project.error()));
    }
    auto connection = db::project_import::get_repo_connection_by_project(*conn, project_id);
    // The result has two layers: an error means the lookup itself failed, while a successful but
    // empty value means the project has no connection.
    if (!connection) return std::unexpected(ApiError::from(connection.error()));
    // A project with no folder yet has nothing to take a baseline of: the caller's to mend.
    if (!*connection) return std::unexpected(ApiError::conflict("project has no repo_connection"));
    root = (*connection)->path;
  }
  auto entries = quorvane::drift::baseline::walk_baseline_entries(root);
  // Leaving here keeps the earlier baseline, since nothing has been written yet.
  if (!entries) return std::unexpected(ApiError::from(entries.error()));
  auto conn = state->db->lock();
  // The walk ran without the lock: a project deleted meanwhile is gone, not a constraint failure.
  if (auto project = db::project::get_project(*conn, project_id); !project) {
    return std::unexpected(ApiError::from(project.error()));
  }
  if (auto replaced = db::drift_baseline::replace_baseline(*conn, project_id, *entries); !replaced) {
    return std::unexpected(ApiError::from(replaced.error()));
  }
  // A walk that finds nothing still replaces the baseline, and the caller is told 0.
  return entries->size();
}

// Shared by both list handlers. The project id must already be settled by the caller, as no scope
// is checked here.
Response reports_answer(const app::StateHandle& state, std::string_view handler, const std::string& project_id,
                        uint32_t limit) {
  app::state::CommittedRead conn(*state);
  auto reports = db::drift_report::list_reports(*conn, project_id, limit);
  if (!reports) return refuse(handler, ApiError::from(reports.error()));
  // Starts as an explicit array so that a project without reports answers [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& report : *reports) out.push_back(types::report_json(report));
  return Response::json(200, out);
}

// Splits failures by status: a 409 is logged as a warning and answered directly, while a 500 goes
// through refuse under the handler's name.
Response check_answer(std::string_view handler, std::expected<types::DriftReport, ApiError> report) {
  if (!report && report.error().status() < 500) {
    // A check the project is not ready for (no folder connected) is the caller's to mend, not a
    // fault of the application.
    logging::warn(handler, {{"error", report.error().display()}});
    return report.error().into_response();
  }
  if (!report) return refuse(handler, report.error());
  return Response::json(200, types::report_json(*report));
}

// The debug format adds quotes and escapes, so a line break in a client's text shows as \n and
// cannot split the log entry.
std::string debug_quoted(std::string_view text) { return fmt::format("{:?}", text); }

}  // namespace

// Doubled braces print as single ones, giving for example DriftCheckRequest { project_id: "p1" }.
std::string DriftCheckRequest::debug() const { return fmt::format("DriftCheckRequest {{ project_id: {} }}", debug_quoted(project_id)); }
std::string SetBaselineRequest::debug() const {
  return fmt::format("SetBaselineRequest {{ project_id: {} }}", debug_quoted(project_id));
}
std::string AcknowledgeReportRequest::debug() const { return fmt::format("AcknowledgeReportRequest {{ id: {} }}", debug_quoted(id)); }
std::string ListReportsQuery::debug() const {
  return fmt::format("ListReportsQuery {{ project_id: {}, limit: {} }}", debug_quoted(project_id), limit);
}
// Keeps an absent id apart from an empty one in the log: None against Some("").
std::string ListReportsMcpQuery::debug() const {
  return fmt::format("ListReportsMcpQuery {{ project_id: {}, limit: {} }}",
                     project_id ? fmt::format("Some({})", debug_quoted(*project_id)) : "None", limit);
}

// Copies the matches and leaves the input alone, which lets check_and_store assign the result back
// to the same vector. With "medium" the least rank is 1, so High (2), Low (0), Medium (1) becomes
// High, Medium.
std::vector<types::DriftEntry> filter_by_threshold(const std::vector<types::DriftEntry>& entries,
                                                   std::string_view threshold) {
  const int least = threshold_rank(threshold);
  std::vector<types::DriftEntry> kept;
  for (const auto& entry : entries) {
    if (entry_rank(entry.severity) >= least) kept.push_back(entry);
  }
  return kept;
}

// Turns a thrown std::exception into an internal error, so callers handle one kind of failure. A
// lock held in check_and_store is released during unwinding, before the catch body runs.
std::expected<types::DriftReport, ApiError> run_drift_check_inner(const app::StateHandle& state, const std::string& project_id) {
  try {
    return check_and_store(state, project_id);
  } catch (const std::exception& e) {
    return std::unexpected(ApiError::internal(fmt::format("drift check task panicked: {}", e.what())));
  }
}

Response run_drift_check_handler(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<DriftCheckRequest>(request);
  // The extractor's error is already a complete Response, so it is moved out unchanged; the other
  // handlers do the same.
  if (!body) return std::move(body.error());
  logging::Span span("run_drift_check_handler", {{"req", body->debug()}});
  return check_answer("run_drift_check_handler", run_drift_check_inner(state, body->project_id));
}

Response run_drift_check_mcp(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<DriftCheckRequest>(request);
  if (!body) return std::move(body.error());
  const auto* scope = scope_of(request);
  // Opened before the scope is tested, so refused requests are logged too. The scope may still be
  // null here, and scope_project_id is called with that null.
  logging::Span span("run_drift_check_mcp", {{"req", body->debug()}, {"project_id", scope_project_id(scope)}});
  if (!scope) return refuse_unscoped("run_drift_check_mcp");
  if (body->project_id != scope->project_id) {
    return refuse("run_drift_check_mcp", ApiError::forbidden(std::string(kForeignProject)));
  }
  return check_answer("run_drift_check_mcp", run_drift_check_inner(state, body->project_id));
}

Response set_baseline_handler(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<SetBaselineRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("set_baseline_handler", {{"req", body->debug()}});
  // The lambda is called at once so that both the normal result and a caught exception end up in
  // files. Its return type is spelled out because the two return statements have different types.
  std::expected<std::size_t, ApiError> files = [&]() -> std::expected<std::size_t, ApiError> {
    try {
      return baseline_job(state, body->project_id);
    } catch (const std::exception& e) {
      return std::unexpected(ApiError::internal(fmt::format("baseline task panicked: {}", e.what())));
    }
  }();
  // Same split by status as check_answer, repeated here because the success value is a count and
  // not a report.
  if (!files && files.error().status() < 500) {
    logging::warn("set_baseline_handler", {{"error", files.error().display()}});
    return files.error().into_response();
  }
  if (!files) return refuse("set_baseline_handler", files.error());
  return Response::json(200, nlohmann::ordered_json{{"files", *files}});
}

Response list_reports_handler(const app::StateHandle& state, Request& request) {
  auto query = extract::query<ListReportsQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span("list_reports_handler", {{"query", query->debug()}});
  return reports_answer(state, "list_reports_handler", query->project_id, query->limit);
}

Response list_reports_mcp(const app::StateHandle& state, Request& request) {
  auto query = extract::query<ListReportsMcpQuery>(request);
  if (!query) return std::move(query.error());
  const auto* scope = scope_of(request);
  logging::Span span("list_reports_mcp", {{"query", query->debug()}, {"project_id", scope_project_id(scope)}});
  if (!scope) return refuse_unscoped("list_reports_mcp");
  // Only an id that is present and different is refused; leaving it out means the token's own
  // project.
  if (query->project_id && *query->project_id != scope->project_id) {
    return refuse("list_reports_mcp", ApiError::forbidden(std::string(kForeignProject)));
  }
  return reports_answer(state, "list_reports_mcp", scope->project_id, query->limit);
}

Response acknowledge_report_handler(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<AcknowledgeReportRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("acknowledge_report_handler", {{"req", body->debug()}});
  auto conn = state->db->lock();
  // Every failure goes through refuse here, an unknown id included, without the separate warning
  // path of the check and baseline handlers.
  if (auto done = db::drift_report::acknowledge(*conn, body->id); !done) {
    return refuse("acknowledge_report_handler", ApiError::from(done.error()));
  }
  return Response::empty(204);
}

}  // namespace quorvane::api::handlers::drift
