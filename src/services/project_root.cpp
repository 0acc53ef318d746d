#include "services/project_root.h"

#include <fmt/format.h>

#include "api/state.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/registry.h"

namespace quorvane::services::project_root {

namespace {

bool says_not_found(const QuorvaneError& error) { return error.display().find("not found") != std::string::npos; }

// The registry entry's path; `missing` is the error when there is no entry.
Result<std::filesystem::path> registry_root(api::state::AppState& state, std::string_view project_id) {
  if (!state.registry_db) {
    return fail(QuorvaneError::internal("no repo_connection for project and registry database is unavailable"));
  }
  auto registry = state.registry_db->lock();
  auto entry = db::registry::get_registry_entry(*registry, project_id);
  if (!entry) {
    if (says_not_found(entry.error())) {
      return fail(QuorvaneError::not_found(fmt::format("registry entry not found for project: {}", project_id)));
    }
    return fail(QuorvaneError::internal(entry.error().display()));
  }
  // An empty path would make every write land relative to the working directory.
  if (entry->path.empty()) {
    return fail(QuorvaneError::not_found(fmt::format("registry entry not found for project: {}", project_id)));
  }
  return std::filesystem::path(entry->path);
}

}  // namespace

Result<ResolvedProject> resolve_project(api::state::AppState& state, std::string_view project_id) {
  ResolvedProject resolved;
  std::optional<std::filesystem::path> root;
  {
    auto conn = state.db->lock();
    auto project = db::project::get_project(*conn, project_id);
    if (!project) {
      if (says_not_found(project.error())) {
        return fail(QuorvaneError::not_found(fmt::format("project not found: {}", project_id)));
      }
      return fail(QuorvaneError::internal(project.error().display()));
    }
    resolved.mcp_token = std::move(project->mcp_token);
    auto connection = db::project_import::get_repo_connection_by_project(*conn, project_id);
    if (!connection) {
      return fail(QuorvaneError::internal(fmt::format("repo_connection lookup failed: {}", connection.error().display())));
    }
    if (*connection && !(*connection)->path.empty()) root = std::filesystem::path((*connection)->path);
  }
  if (!root) {
    auto from_registry = registry_root(state, project_id);
    if (!from_registry) return fail(from_registry.error());
    root = std::move(*from_registry);
  }
  resolved.root = std::move(*root);
  return resolved;
}

std::optional<std::filesystem::path> find_root(api::state::AppState& state, std::string_view project_id) {
  {
    auto conn = state.db->lock();
    auto connection = db::project_import::get_repo_connection_by_project(*conn, project_id);
    if (connection && *connection && !(*connection)->path.empty()) return std::filesystem::path((*connection)->path);
  }
  auto from_registry = registry_root(state, project_id);
  if (!from_registry) return std::nullopt;
  return *from_registry;
}

Result<std::optional<std::filesystem::path>> root_with_connection(api::state::AppState& state, db::Connection& main,
                                                                  std::string_view project_id) {
  auto connection = db::project_import::get_repo_connection_by_project(main, project_id);
  if (!connection) return fail(connection.error());
  if (*connection && !(*connection)->path.empty()) return std::filesystem::path((*connection)->path);
  if (!state.registry_db) return std::optional<std::filesystem::path>();
  auto registry = state.registry_db->lock();
  auto entry = db::registry::get_registry_entry(*registry, project_id);
  if (!entry) {
    if (says_not_found(entry.error())) return std::optional<std::filesystem::path>();
    return fail(entry.error());
  }
  if (entry->path.empty()) return std::optional<std::filesystem::path>();
  return std::filesystem::path(entry->path);
}

}  // namespace quorvane::services::project_root
