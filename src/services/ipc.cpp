#include "services/ipc.h"

#include <filesystem>

#include "api/state.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "logging/log.h"
#include "manifest/manifest.h"

namespace quorvane::ipc {

namespace {

Result<std::filesystem::path> resolve_project_root(api::state::AppState& state, const std::string& project_id) {
  {
    auto conn = state.db->lock();
    auto connection = db::project_import::get_repo_connection_by_project(*conn, project_id);
    if (!connection) return fail(connection.error());
    if (*connection) return std::filesystem::path((*connection)->path);
  }
  if (!state.registry_db) return fail_other("no repo_connection for project and registry database unavailable");
  auto registry = state.registry_db->lock();
  auto entry = db::registry::get_registry_entry(*registry, project_id);
  if (!entry) return fail(entry.error());
  return std::filesystem::path(entry->path);
}

}  // namespace

Status set_active_project_impl(const api::StateHandle& state, const std::string& project_id) {
  auto root = resolve_project_root(*state, project_id);
  if (!root) return fail(root.error());
  state->watcher_manager->stop();
  state->watcher_manager->activate(project_id, *root);
  // The MCP server learns the switch from the manifest; the switch stands if the rewrite fails.
  if (auto synced = manifest::sync_from_state(*state); !synced) {
    logging::warn("manifest sync after project switch failed (non-fatal)",
                  {{"project_id", project_id}, {"error", synced.error().display()}});
  }
  return {};
}

}  // namespace quorvane::ipc
