/*
 * Copies project ids and names from the main database into the registry and drops entries of
 * deleted projects. Without an open registry each function does nothing. The single-project
 * functions only log a registry failure, while the bulk one returns it.
 */
#include "workflows/registry_sync.h"

#include <fmt/format.h>

#include "app/state.h"
#include "db/project.h"
#include "db/registry.h"
#include "logging/log.h"

namespace quorvane::workflows::registry_sync {

// The caller gets no sign of a failure. `operation` only ends the log message: "create" gives
// "registry update failed after project create".
void register_project(app::state::AppState& state, std::string_view project_id, std::string_view name,
                      std::string_view operation) {
  if (!state.registry_db) return;
  auto registry = state.registry_db->lock();
  auto registered =
      db::registry::register_projects(*registry, {{std::string(project_id), std::string(name)}});
  if (!registered) {
    logging::warn(fmt::format("registry update failed after project {}", operation),
                  {{"project_id", std::string(project_id)}, {"error", registered.error().display()}});
  }
}

void forget_project(app::state::AppState& state, std::string_view project_id) {
  if (!state.registry_db) return;
  auto registry = state.registry_db->lock();
  if (auto removed = db::registry::remove_registry_entry(*registry, project_id); !removed) {
    logging::warn("registry removal failed after project delete",
                  {{"project_id", std::string(project_id)}, {"error", removed.error().display()}});
  }
}

Result<std::size_t> register_all_projects(app::state::AppState& state) {
  if (!state.registry_db) return std::size_t{0};
  // The names are moved into this list so that they outlive the main lock, which the inner block
  // releases before the registry lock is taken; the two are never held together here.
  std::vector<db::registry::ProjectName> names;
  {
    auto main = state.db->lock();
    auto projects = db::project::list_projects(*main);
    if (!projects) return fail(projects.error());
    names.reserve(projects->size());
    for (auto& project : *projects) names.push_back({std::move(project.id), std::move(project.name)});
  }
  auto registry = state.registry_db->lock();
  return db::registry::register_projects(*registry, names);
}

}  // namespace quorvane::workflows::registry_sync
