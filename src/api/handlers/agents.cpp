/*
 * Lists the coding agents with their state in the active project, and installs or removes one
 * agent's files in a project named by the request. The list asks the installers directly, using
 * the watcher's active project; the changing handlers go through workflows::agent_install with the
 * project id from the body, which need not be the active one. Install and reinstall share
 * install_as and differ only in the name they log.
 */
#include "api/handlers/agents.h"

#include <variant>

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "integrations/agents.h"
#include "logging/log.h"
#include "workflows/agent_install.h"
#include "workflows/project_root.h"

namespace quorvane::api::handlers::agents {

namespace {

using errors::ApiError;
namespace in = integrations;

struct AgentRow {
  in::AgentId id;
  std::string_view name;
};

// list walks this table, so its order is the order of the answer. Install and uninstall do not
// consult it; they go by parse_agent_id.
constexpr AgentRow kAgents[] = {
    {in::AgentId::ClaudeCode, "Claude Code"},
    {in::AgentId::Codex, "Codex"},
    {in::AgentId::Cursor, "Cursor"},
};

nlohmann::ordered_json list_entry(const AgentRow& row, const std::optional<std::filesystem::path>& root) {
  in::AgentDetection detection;
  bool installed = false;
  // Without a root no installer is asked: detection keeps its default values apart from the note,
  // and installed stays false.
  if (root) {
    detection = in::installer_for(row.id).detect(*root);
    installed = in::is_installed(row.id, *root);
  } else {
    detection.note = fmt::format("Open a project to detect {}", row.name);
  }
  nlohmann::ordered_json out;
  out["id"] = in::agent_text_id(row.id);
  out["name"] = row.name;
  out["detection"] = detection;
  out["installed"] = installed;
  return out;
}

// An empty result makes list show the agents as undetected; with an active project the answer is
// whatever find_root gives.
std::optional<std::filesystem::path> active_project_dir(app::state::AppState& state) {
  auto active = state.watcher_manager->active_project_id();
  if (!active) return std::nullopt;
  return workflows::project_root::find_root(state, *active);
}

std::expected<in::AgentId, ApiError> parse_agent(std::string_view text) {
  if (auto parsed = in::parse_agent_id(text)) return *parsed;
  return std::unexpected(ApiError::not_found(fmt::format("unknown agent: {}", text)));
}

// The installer's failure as an answer: a project folder that is gone is 404, a file in the
// project the installer will not touch 400, a disk with no room 507, anything else 500.
ApiError installer_failure(const in::InstallError& error) {
  // Tested before the kind, because an error that is out of space also has a kind, and the switch
  // would answer with that kind's status instead.
  if (error.out_of_space()) return ApiError::insufficient_storage(error.display());
  switch (error.kind()) {
    case in::InstallError::Kind::RootMissing: return ApiError::not_found(error.display());
    case in::InstallError::Kind::Refused: return ApiError::bad_request(error.display());
    default: return ApiError::internal(error.display());
  }
}

using support::refuse;

// agent_id is the path text before it is parsed, so an unknown agent shows in the log too.
std::vector<logging::Field> span_fields(const Request& request, const std::string& project_id) {
  return {{"req", nlohmann::json{{"project_id", project_id}}}, {"agent_id", std::string(request.param("id"))}};
}

// A workflow's failure as an answer.
ApiError failure_answer(const workflows::agent_install::Failure& failure) {
  // std::get relies on QuorvaneError being the only other alternative; with a third one in the
  // variant it would throw.
  if (const auto* installer = std::get_if<in::InstallError>(&failure)) return installer_failure(*installer);
  return ApiError::from(std::get<QuorvaneError>(failure));
}

// The install steps; the error is logged in the caller's span.
std::expected<in::InstallReport, ApiError> run_install(const app::StateHandle& state, std::string_view agent_text,
                                                       const std::string& project_id, bool approve_mcp) {
  // An id that does not parse returns here, before the workflow has touched the project.
  auto agent = parse_agent(agent_text);
  if (!agent) return std::unexpected(agent.error());
  auto report = workflows::agent_install::install(*state, *agent, project_id, approve_mcp);
  if (!report) return std::unexpected(failure_answer(report.error()));
  return std::move(*report);
}

Response install_as(std::string_view handler, const app::StateHandle& state, Request& request) {
  // The body is read first because the span needs its project_id, so a body that does not parse is
  // answered outside this span.
  auto body = extract::json_body<InstallRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{std::string(handler), span_fields(request, body->project_id)};
  auto report = run_install(state, request.param("id"), body->project_id, body->approve_mcp.value_or(false));
  if (!report) return refuse(handler, report.error());
  return Response::json(200, nlohmann::ordered_json(*report));
}

}  // namespace

Response list(const app::StateHandle& state, Request&) {
  logging::Span span{"list"};
  // Looked up once for the whole answer, so that all rows describe the same project even if the
  // active one changes meanwhile.
  const auto root = active_project_dir(*state);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const AgentRow& row : kAgents) out.push_back(list_entry(row, root));
  return Response::json(200, out);
}

Response install(const app::StateHandle& state, Request& request) { return install_as("install", state, request); }

Response reinstall(const app::StateHandle& state, Request& request) { return install_as("reinstall", state, request); }

// Takes the same body as install, but does not use approve_mcp: a value sent there has no effect.
Response uninstall(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<InstallRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{"uninstall", span_fields(request, body->project_id)};
  auto agent = parse_agent(request.param("id"));
  if (!agent) return refuse("uninstall", agent.error());
  auto report = workflows::agent_install::uninstall(*state, *agent, body->project_id);
  if (!report) return refuse("uninstall", failure_answer(report.error()));
  return Response::json(200, nlohmann::ordered_json(*report));
}

}  // namespace quorvane::api::handlers::agents
