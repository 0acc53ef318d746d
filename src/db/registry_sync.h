// Keeps the registry's entries in step with the projects of the main database, so that every
// project can be given a folder (set_project_path) and agents installed into it.
//
// register_project runs after a project is created or changed: it registers the project under the
// local account with an empty path, or sets the name of its entry. forget_project runs after a
// delete and removes the entry. register_all_projects runs at start-up and registers every project
// of the main database that has no entry yet (and names each entry after its project); it reads the
// projects under the main database's lock and releases it before it takes the registry's, and
// answers how many entries it added.
//
// The registry is optional: without one these do nothing (its absence was logged when it failed to
// open), and register_project and forget_project only log a failure as a warning and never fail the
// request. A project left unregistered that way is registered at the next start.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/shared_connection.h"

namespace quorvane::db::registry_sync {

// requires: no registry lock (each takes it); register_all_projects no main lock either (it takes
//   that first and lets it go before the registry's).

// `operation` names the write in the warning: "create" or "update".
void register_project(std::optional<SharedConnection>& registry, std::string_view project_id, std::string_view name,
                      std::string_view operation);

void forget_project(std::optional<SharedConnection>& registry, std::string_view project_id);

Result<std::size_t> register_all_projects(SharedConnection& main, std::optional<SharedConnection>& registry);

}  // namespace quorvane::db::registry_sync
