#include "workflows/resync.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "core/project_file.h"
#include "core/project_lock.h"
#include "db/project.h"
#include "integrations/agents.h"
#include "integrations/codex.h"
#include "integrations/hook_command.h"
#include "integrations/leftovers.h"
#include "integrations/mcp_json.h"
#include "integrations/session_digest.h"
#include "integrations/undo.h"
#include "logging/log.h"
#include "workflows/project_root.h"

namespace quorvane::workflows::resync {

namespace {

// The file's bytes; none when it is missing or cannot be read (a pipe, a link out of the
// project, ...), which the comparison takes as absent.
std::optional<std::string> read_or_absent(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto opened = core::project_file::Root::open(root);
  if (!opened) return std::nullopt;
  auto target = opened->target(path.lexically_relative(root));
  if (!target) return std::nullopt;
  auto read = core::project_file::read(*target);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The MCP configuration file: the first McpConfig target.
std::optional<std::filesystem::path> mcp_config_path(const integrations::AgentInstaller& installer, const std::filesystem::path& root) {
  for (const integrations::TargetPath& target : installer.target_paths(root)) {
    if (target.kind == integrations::TargetKind::McpConfig) return target.path;
  }
  return std::nullopt;
}

void drop_install_time(nlohmann::json& document) {
  if (!document.is_object()) return;
  const std::string key(integrations::mcp_json::kMarkerKey);
  if (auto marker = document.find(key); marker != document.end() && marker->is_object()) marker->erase("installed_at");
  if (auto servers = document.find("mcpServers"); servers != document.end() && servers->is_object()) {
    if (auto marker = servers->find(key); marker != servers->end() && marker->is_object()) marker->erase("installed_at");
  }
}

Result<std::vector<std::string>> project_ids(app::state::AppState& state) {
  auto conn = state.db->lock();
  auto projects = db::project::list_projects(*conn);
  if (!projects) return fail(projects.error());
  std::vector<std::string> ids;
  for (auto& project : *projects) ids.push_back(std::move(project.id));
  return ids;
}

void rebuild_locked(app::state::AppState& state, const std::filesystem::path& root, std::string_view project_id) {
  auto conn = state.db->lock();
  integrations::session_digest::rebuild_session_digest(*conn, root, project_id);
}

}  // namespace

bool same_config(const std::optional<std::string>& before, const std::optional<std::string>& after) {
  if (!before || !after) return !before && !after;
  if (*before == *after) return true;
  nlohmann::json old_doc = nlohmann::json::parse(*before, nullptr, false);
  nlohmann::json new_doc = nlohmann::json::parse(*after, nullptr, false);
  if (old_doc.is_discarded() || new_doc.is_discarded()) return false;
  drop_install_time(old_doc);
  drop_install_time(new_doc);
  return old_doc == new_doc;
}

ResyncSummary resync_all(app::state::AppState& state, uint16_t mcp_port, bool force) {
  ResyncSummary summary;
  auto ids = project_ids(state);
  if (!ids) {
    summary.warnings.push_back(fmt::format("list_projects failed: {}", ids.error().display()));
    return summary;
  }
  for (const std::string& project_id : *ids) {
    auto resolved = workflows::project_root::resolve_project(state, project_id);
    if (!resolved) {
      summary.warnings.push_back(fmt::format("resolve project {} failed: {}", project_id, resolved.error().display()));
      continue;
    }
    std::vector<integrations::AgentId> drifted;
    bool any_succeeded = false;
    {
      // Which agents are installed is decided with the project's files held: an uninstall
      // answered meanwhile is either seen here or comes after the re-run, never undone by it.
      auto held = core::project_lock::lock(project_id);
      // What a killed install left goes first, in every project: a first install killed before
      // its marker landed leaves no agent to re-run.
      if (auto root = core::project_file::Root::open(resolved->root)) integrations::leftovers::sweep(*root, resolved->mcp_token);
      // And what an install or uninstall that did not finish left comes back before anything
      // is decided from the files.
      (void)integrations::undo::recover(project_id);
      for (const integrations::AgentInstaller* installer : integrations::all_installers()) {
        const integrations::AgentId agent = installer->id();
        if (!integrations::is_installed(agent, resolved->root)) continue;
        const auto config = mcp_config_path(*installer, resolved->root);
        const auto before = config ? read_or_absent(resolved->root, *config) : std::nullopt;
        const integrations::InstallContext context{project_id, resolved->root, resolved->mcp_token,
                                                   integrations::build_hooks(), mcp_port,
                                                   integrations::hook_command::default_client()};
        auto report = integrations::run_install_locked(*installer, context);
        if (!report) {
          summary.warnings.push_back(fmt::format("resync {} for project {} failed: {}", integrations::agent_variant_name(agent),
                                                 project_id, report.error().display()));
          continue;
        }
        ++summary.resynced;
        any_succeeded = true;
        if (force) continue;
        const auto after = config ? read_or_absent(resolved->root, *config) : std::nullopt;
        if (!same_config(before, after)) drifted.push_back(agent);
      }
    }
    for (integrations::AgentId agent : drifted) {
      ++summary.drift_repaired;
      logging::warn("installed agent config had drifted from the resolved port/token and was repaired",
                    {{"event", "mcp.config.drift_repaired"},
                     {"agent", std::string(integrations::agent_variant_name(agent))},
                     {"project", project_id}});
    }
    if (any_succeeded) rebuild_locked(state, resolved->root, project_id);
  }
  return summary;
}

ResyncSummary follow_moved_folder(app::state::AppState& state, const std::string& project_id,
                                  const std::vector<project_root::FolderLeft>& left, uint16_t mcp_port) {
  ResyncSummary summary;
  auto resolved = workflows::project_root::resolve_project(state, project_id);
  if (!resolved) {
    summary.warnings.push_back(fmt::format("resolve project {} failed: {}", project_id, resolved.error().display()));
    return summary;
  }
  auto context_at = [&](const std::filesystem::path& folder) {
    return integrations::InstallContext{project_id, folder, resolved->mcp_token, integrations::build_hooks(), mcp_port,
                                        integrations::hook_command::default_client()};
  };
  bool whole = true;
  bool any_installed = false;
  {
    auto follows = project_root::lock_follows();
    {
      auto held = core::project_lock::lock(project_id);
      (void)integrations::undo::recover(project_id);
    }
    // Every agent leaves the old folders before any is installed in the new one: what a file held
    // before the application first wrote into it is recorded per project, and a record still open
    // for an old folder would be taken for the new folder's first state. An agent is taken out
    // of an old folder whether or not its marker is still there: a follow cut short may have
    // taken the marker and left the rest, and an uninstall of nothing writes nothing.
    std::set<integrations::AgentId> moving;
    for (const project_root::FolderLeft& folder : left) {
      moving.insert(folder.agents.begin(), folder.agents.end());
      std::error_code ec;
      if (folder.path == resolved->root || std::filesystem::equivalent(folder.path, resolved->root, ec)) continue;
      for (integrations::AgentId agent : folder.agents) {
        auto removed = integrations::run_uninstall(integrations::installer_for(agent), context_at(folder.path));
        // A folder that is gone holds nothing of the agent's any more.
        if (removed || removed.error().kind() == integrations::InstallError::Kind::RootMissing) continue;
        whole = false;
        summary.warnings.push_back(fmt::format("removing {} from the folder project {} left failed: {}",
                                               integrations::agent_variant_name(agent), project_id,
                                               removed.error().display()));
      }
    }
    // Then every agent that follows, and every one installed in the new folder, is installed
    // there, decided under the project's lock.
    auto held = core::project_lock::lock(project_id);
    for (const integrations::AgentInstaller* installer : integrations::all_installers()) {
      const integrations::AgentId agent = installer->id();
      if (!moving.contains(agent) && !integrations::is_installed(agent, resolved->root)) continue;
      auto report = integrations::run_install_locked(*installer, context_at(resolved->root));
      if (!report) {
        whole = whole && !moving.contains(agent);
        summary.warnings.push_back(fmt::format("install {} for project {} failed: {}", integrations::agent_variant_name(agent),
                                               project_id, report.error().display()));
        continue;
      }
      ++summary.resynced;
      any_installed = true;
      // Codex trusts a folder and approves its hooks by path: in the project's new folder (the
      // repository moved there with its files, or the agent followed it) nothing written can
      // carry that over, and a headless Codex says nothing of it.
      if (agent == integrations::AgentId::Codex) {
        summary.notes.push_back(integrations::codex::moved_folder_note(resolved->root));
      }
    }
  }
  // Only a follow that finished drops what it followed; anything else is followed again at the
  // next start.
  if (whole) project_root::followed(state.data_dir, project_id, left);
  if (any_installed) rebuild_locked(state, resolved->root, project_id);
  return summary;
}

ResyncSummary follow_owed_moves(app::state::AppState& state, uint16_t mcp_port) {
  ResyncSummary summary;
  for (const std::string& project_id : project_root::projects_owing_follow(state.data_dir)) {
    auto owed = project_root::owed_follow(state.data_dir, project_id);
    if (!owed) {
      summary.warnings.push_back(fmt::format("project {}: {}", project_id, owed.error().display()));
      continue;
    }
    if (owed->empty()) continue;
    auto followed = follow_moved_folder(state, project_id, *owed, mcp_port);
    summary.resynced += followed.resynced;
    for (auto& warning : followed.warnings) summary.warnings.push_back(std::move(warning));
  }
  return summary;
}

void rebuild_all_session_digests(app::state::AppState& state) {
  auto ids = project_ids(state);
  if (!ids) {
    logging::warn("boot digest rebuild: list_projects failed", {{"error", ids.error().display()}});
    return;
  }
  for (const std::string& project_id : *ids) {
    auto resolved = workflows::project_root::resolve_project(state, project_id);
    if (!resolved) continue;
    const auto& root = resolved->root;
    if (!integrations::has_quorvane_mcp_marker(root) && !integrations::has_cursor_marker(root) && !integrations::has_codex_marker(root)) continue;
    rebuild_locked(state, root, project_id);
  }
}

}  // namespace quorvane::workflows::resync
