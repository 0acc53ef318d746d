#include "workflows/agent_install.h"

#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "app/state.h"
#include "db/project.h"
#include "db/sqlite.h"
#include "db/version.h"
#include "hook_install/seed.h"
#include "integrations/agents.h"
#include "integrations/hook_command.h"
#include "integrations/session_digest.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "workflows/project_root.h"

namespace quorvane::workflows::agent_install {

namespace {

namespace in = integrations;
namespace hook_seeder = ::quorvane::hook_install::hook_seeder;

std::unexpected<Failure> failed(Failure failure) { return std::unexpected<Failure>(std::move(failure)); }

// "update adapter: {cause}", a fault of ours unless the cause says the disk is full.
QuorvaneError adapter_failure(const QuorvaneError& cause) {
  return QuorvaneError::internal(fmt::format("update adapter: {}", cause.display())).because(cause);
}

// The repository's own hook commands of the agent's file that the user has not accepted: the
// agent runs them beside ours.
void name_unreviewed_hooks(app::state::AppState& state, in::AgentId agent, const std::string& project_id,
                           const std::filesystem::path& root, in::InstallReport& report) {
  for (const auto& [id, file, name] : {std::tuple{in::AgentId::ClaudeCode, ".claude/settings.json", "Claude Code"},
                                       std::tuple{in::AgentId::Codex, ".codex/hooks.json", "Codex"}}) {
    if (id != agent) continue;
    auto conn = state.db->lock();
    auto waiting = hook_seeder::unreviewed_entries(*conn, project_id, root, in::agent_text_id(id));
    if (!waiting) {
      logging::warn("could not list the project's unreviewed hooks", {{"error", waiting.error().display()}});
    } else if (auto note = hook_seeder::unreviewed_note(file, name, *waiting)) {
      report.warnings.push_back(std::move(*note));
    }
  }
}

// The project's history keeps each install and uninstall of an agent: the event names the
// agent, and the files are on disk whether or not the record could be kept.
void record_agent_change(app::state::AppState& state, const std::string& project_id, std::string_view field,
                         std::optional<std::string> old_value, std::optional<std::string> new_value) {
  auto version_db = state.version_db.lock();
  auto logged = db::version::log_event(*version_db, "project", project_id, "update", std::string(field), old_value,
                                       new_value, "user", std::nullopt, std::nullopt);
  if (!logged) {
    logging::warn("the agent's install was not recorded in the project's history",
                  {{"project_id", project_id}, {"error", logged.error().display()}});
  }
}

}  // namespace

std::expected<in::InstallReport, Failure> install(app::state::AppState& state, in::AgentId agent,
                                                  const std::string& project_id, bool approve_mcp) {
  auto resolved = project_root::resolve_project(state, project_id);
  if (!resolved) return failed(resolved.error());

  // The hook entries run the per-user copy of the hook client: it is there before they are.
  if (auto placed = in::hook_command::place_user_client(in::hook_command::default_client()); !placed) {
    logging::warn("could not place the hook command in ~/.quorvane/bin", {{"error", placed.error().display()}});
  }
  in::InstallContext context{project_id, resolved->root, resolved->mcp_token, in::build_hooks(), state.mcp_port,
                             in::hook_command::default_client()};
  context.approve_mcp = approve_mcp;

  std::optional<in::InstallResult<in::InstallReport>> report;
  std::optional<QuorvaneError> database_failure;
  {
    auto conn = state.db->lock();
    // The session-start envelope is written once with the digest itself, never a placeholder first.
    if (auto digest = in::session_digest::build_session_digest(*conn, project_id)) context.session_digest = std::move(*digest);
    auto project = db::project::get_project(*conn, project_id);
    if (!project) return failed(project.error());
    auto transaction = db::Transaction::begin(*conn);
    if (!transaction) return failed(transaction.error());
    auto updated =
        conn->execute("UPDATE project SET agent_adapter_id = ?1 WHERE id = ?2", in::agent_text_id(agent), project_id);
    if (!updated) return failed(adapter_failure(updated.error()));
    bool committed = false;
    report = in::run_install(in::installer_for(agent), context, [&]() -> in::InstallResult<void> {
      if (auto done = transaction->commit(); !done) {
        database_failure = adapter_failure(done.error());
        return in::install_failure(in::InstallError::io({}, database_failure->display()));
      }
      committed = true;
      return {};
    });
    // The install failed after the adapter was committed (its undo record could not be dropped,
    // and the files were put back): the adapter goes back too.
    if (!*report && committed) {
      if (auto restored = conn->execute("UPDATE project SET agent_adapter_id = ?1 WHERE id = ?2",
                                        project->agent_adapter_id, project_id);
          !restored) {
        logging::warn("the project's adapter could not be put back after a failed install",
                      {{"project_id", project_id}, {"error", restored.error().display()}});
      }
    }
  }
  if (database_failure) return failed(*database_failure);
  if (!*report) return failed(report->error());
  in::InstallReport done = std::move(**report);
  record_agent_change(state, project_id, "agent_install", std::nullopt, std::string(in::agent_text_id(agent)));

  name_unreviewed_hooks(state, agent, project_id, resolved->root, done);
  if (auto synced = manifest::sync_from_state(state); !synced) {
    logging::warn("manifest sync after install failed (non-fatal)", {{"error", synced.error().display()}});
  }
  {
    auto conn = state.db->lock();
    in::session_digest::rebuild_session_digest(*conn, resolved->root, project_id);
  }
  return done;
}

std::expected<in::UninstallReport, Failure> uninstall(app::state::AppState& state, in::AgentId agent,
                                                      const std::string& project_id) {
  auto resolved = project_root::resolve_project(state, project_id);
  if (!resolved) return failed(resolved.error());
  const in::InstallContext context{project_id, resolved->root, resolved->mcp_token, in::build_hooks(), 0,
                                   in::hook_command::default_client()};
  auto report = in::run_uninstall(in::installer_for(agent), context);
  if (!report) return failed(report.error());
  // An uninstall that found nothing of ours changed nothing worth a line of history.
  if (!report->files_modified.empty()) {
    record_agent_change(state, project_id, "agent_uninstall", std::string(in::agent_text_id(agent)), std::nullopt);
  }
  if (auto synced = manifest::sync_from_state(state); !synced) {
    logging::warn("manifest sync after uninstall failed (non-fatal)", {{"error", synced.error().display()}});
  }
  return std::move(*report);
}

std::expected<void, Failure> write_files_and_records(db::Connection& main, std::string_view project_id,
                                                     const core::project_file::Root& root,
                                                     const in::undo::Scope& scope, const FilesStep& files,
                                                     const RecordsStep& records, const RecordsStep& unrecord) {
  auto transaction = db::Transaction::begin(main);
  if (!transaction) return failed(transaction.error());
  std::optional<QuorvaneError> database_failure;
  bool committed = false;
  auto written = in::undo::run(project_id, root, scope, [&]() -> in::InstallResult<void> {
    if (auto done = files(); !done) return done;
    Status stored = records(main);
    if (stored) stored = transaction->commit();
    if (!stored) {
      database_failure = stored.error();
      return in::install_failure(in::InstallError::io({}, database_failure->display()));
    }
    committed = true;
    return {};
  });
  if (database_failure) return failed(*database_failure);
  if (!written) {
    // The change failed after its records were committed (its undo record could not be dropped,
    // and the files were put back): the records go back too.
    if (committed) {
      auto undone = [&]() -> Status {
        auto again = db::Transaction::begin(main);
        if (!again) return fail(again.error());
        if (auto reverted = unrecord(main); !reverted) return reverted;
        return again->commit();
      }();
      if (!undone) {
        logging::warn("the records of a failed change of agent files could not be put back",
                      {{"project_id", std::string(project_id)}, {"error", undone.error().display()}});
      }
    }
    return failed(written.error());
  }
  return {};
}

}  // namespace quorvane::workflows::agent_install
