/*
 * Carries project names and deletions over to the registry database. The two single-project calls
 * log a failure and return nothing, so their callers go on regardless, while the bulk call returns
 * its error. Without a registry all three do nothing.
 */
#include "db/registry_sync.h"

#include <fmt/format.h>

#include "db/project.h"
#include "db/registry.h"
#include "logging/log.h"

namespace quorvane::db::registry_sync {

void register_project(std::optional<SharedConnection>& registry, std::string_view project_id, std::string_view name,
                      std::string_view operation) {
  if (!registry) return;
  auto connection = registry->lock();
  // Also serves a rename: an id already registered only gets the new name.
  auto registered = registry::register_projects(*connection, {{std::string(project_id), std::string(name)}});
  if (!registered) {
    logging::warn(fmt::format("registry update failed after project {}", operation),
                  {{"project_id", std::string(project_id)}, {"error", registered.error().display()}});
  }
}

void forget_project(std::optional<SharedConnection>& registry, std::string_view project_id) {
  if (!registry) return;
  auto connection = registry->lock();
  if (auto removed = registry::remove_registry_entry(*connection, project_id); !removed) {
    logging::warn("registry removal failed after project delete",
                  {{"project_id", std::string(project_id)}, {"error", removed.error().display()}});
  }
}

Result<std::size_t> register_all_projects(SharedConnection& main, std::optional<SharedConnection>& registry) {
  if (!registry) return std::size_t{0};
  std::vector<registry::ProjectName> names;
  {
    // The block releases the main lock before the registry's is taken, so this function never
    // holds both and the main database is not blocked during the registry writes.
    auto connection = main.lock();
    auto projects = project::list_projects(*connection);
    if (!projects) return fail(projects.error());
    names.reserve(projects->size());
    for (auto& project : *projects) names.push_back({std::move(project.id), std::move(project.name)});
  }
  auto connection = registry->lock();
  return registry::register_projects(*connection, names);
}

}  // namespace quorvane::db::registry_sync
