#include "api/handlers/agents.h"

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "hook_install/seed.h"
#include "integrations/agents.h"
#include "integrations/hook_command.h"
#include "integrations/session_digest.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "workflows/project_root.h"

namespace quorvane::api::handlers::agents {

namespace {

using errors::ApiError;
namespace in = integrations;
namespace hook_seeder = ::quorvane::hook_install::hook_seeder;

struct AgentRow {
  in::AgentId id;
  std::string_view name;
};

constexpr AgentRow kAgents[] = {
    {in::AgentId::ClaudeCode, "Claude Code"},
    {in::AgentId::Codex, "Codex"},
    {in::AgentId::Cursor, "Cursor"},
};

nlohmann::ordered_json list_entry(const AgentRow& row, const std::optional<std::filesystem::path>& root) {
  in::AgentDetection detection;
  bool installed = false;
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
  if (error.out_of_space()) return ApiError::insufficient_storage(error.display());
  switch (error.kind()) {
    case in::InstallError::Kind::RootMissing: return ApiError::not_found(error.display());
    case in::InstallError::Kind::Refused: return ApiError::bad_request(error.display());
    default: return ApiError::internal(error.display());
  }
}

using support::refuse;

std::vector<logging::Field> span_fields(const Request& request, const std::string& project_id) {
  return {{"req", nlohmann::json{{"project_id", project_id}}}, {"agent_id", std::string(request.param("id"))}};
}

// The install steps; the error is logged in the caller's span.
std::expected<in::InstallReport, ApiError> run_install(const app::StateHandle& state, std::string_view agent_text,
                                                       const std::string& project_id, bool approve_mcp) {
  auto agent = parse_agent(agent_text);
  if (!agent) return std::unexpected(agent.error());
  auto resolved = workflows::project_root::resolve_project(*state, project_id);
  if (!resolved) return std::unexpected(ApiError::from(resolved.error()));

  // The hook entries run the per-user copy of the hook client: it is there before they are.
  if (auto placed = in::hook_command::place_user_client(in::hook_command::default_client()); !placed) {
    logging::warn("could not place the hook command in ~/.quorvane/bin", {{"error", placed.error().display()}});
  }
  const uint16_t port = state->mcp_port;
  in::InstallContext context{project_id, resolved->root, resolved->mcp_token, in::build_hooks(), port,
                             in::hook_command::default_client()};
  context.approve_mcp = approve_mcp;
  // The session-start envelope is written once with the digest itself, never a placeholder first.
  {
    auto conn = state->db->lock();
    if (auto digest = in::session_digest::build_session_digest(*conn, project_id)) context.session_digest = std::move(*digest);
  }
  auto report = in::run_install(in::installer_for(*agent), context);
  if (!report) return std::unexpected(installer_failure(report.error()));
  // The agent runs the repository's own hook commands beside ours: the answer names those the user
  // has not accepted.
  for (const auto& [id, file, name] : {std::tuple{in::AgentId::ClaudeCode, ".claude/settings.json", "Claude Code"},
                                       std::tuple{in::AgentId::Codex, ".codex/hooks.json", "Codex"}}) {
    if (id != *agent) continue;
    auto conn = state->db->lock();
    auto waiting = hook_seeder::unreviewed_entries(*conn, project_id, resolved->root, in::agent_text_id(id));
    if (!waiting) {
      logging::warn("could not list the project's unreviewed hooks", {{"error", waiting.error().display()}});
    } else if (auto note = hook_seeder::unreviewed_note(file, name, *waiting)) {
      report->warnings.push_back(std::move(*note));
    }
  }

  {
    auto conn = state->db->lock();
    auto updated = conn->execute("UPDATE project SET agent_adapter_id = ?1 WHERE id = ?2", in::agent_text_id(*agent),
                                 project_id);
    if (!updated) {
      const auto& error = updated.error();
      return std::unexpected(ApiError::internal(fmt::format("update adapter: {}", error.display()), error));
    }
  }
  if (auto synced = manifest::sync_from_state(*state); !synced) {
    logging::warn("manifest sync after install failed (non-fatal)", {{"error", synced.error().display()}});
  }
  {
    auto conn = state->db->lock();
    in::session_digest::rebuild_session_digest(*conn, resolved->root, project_id);
  }
  return std::move(*report);
}

Response install_as(std::string_view handler, const app::StateHandle& state, Request& request) {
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
  const auto root = active_project_dir(*state);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const AgentRow& row : kAgents) out.push_back(list_entry(row, root));
  return Response::json(200, out);
}

Response install(const app::StateHandle& state, Request& request) { return install_as("install", state, request); }

Response reinstall(const app::StateHandle& state, Request& request) { return install_as("reinstall", state, request); }

Response uninstall(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<InstallRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{"uninstall", span_fields(request, body->project_id)};
  auto agent = parse_agent(request.param("id"));
  if (!agent) return refuse("uninstall", agent.error());
  auto resolved = workflows::project_root::resolve_project(*state, body->project_id);
  if (!resolved) return refuse("uninstall", ApiError::from(resolved.error()));

  const in::InstallContext context{body->project_id, resolved->root, resolved->mcp_token, in::build_hooks(), 0,
                                   in::hook_command::default_client()};
  auto report = in::run_uninstall(in::installer_for(*agent), context);
  if (!report) return refuse("uninstall", installer_failure(report.error()));
  if (auto synced = manifest::sync_from_state(*state); !synced) {
    logging::warn("manifest sync after uninstall failed (non-fatal)", {{"error", synced.error().display()}});
  }
  return Response::json(200, nlohmann::ordered_json(*report));
}

}  // namespace quorvane::api::handlers::agents
