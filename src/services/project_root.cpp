#include "services/project_root.h"

#include <fmt/format.h>

#include "app/state.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "logging/log.h"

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

namespace {

// The registry's side of a folder change: what it held before, so a failed commit can undo it.
struct RegistryUndo {
  bool registered_now = false;
  std::optional<std::string> old_path;
};

Result<RegistryUndo> point_registry_at(db::Connection& registry, std::string_view project_id, const std::string& path,
                                       const std::optional<db::project::Project>& project) {
  RegistryUndo undo;
  auto entry = db::registry::get_registry_entry(registry, project_id);
  if (!entry) {
    if (!says_not_found(entry.error()) || !project) return fail(entry.error());
    auto registered = db::registry::register_projects(registry, {{project->id, project->name}});
    if (!registered) return fail(registered.error());
    undo.registered_now = true;
  } else {
    if (entry->path == path) return undo;
    undo.old_path = entry->path;
  }
  auto updated = db::registry::update_registry_entry(registry, project_id, std::nullopt, path, std::nullopt,
                                                     std::nullopt, std::nullopt);
  if (!updated) {
    if (undo.registered_now) (void)db::registry::remove_registry_entry(registry, project_id);
    return fail(updated.error());
  }
  return undo;
}

void undo_registry(db::Connection& registry, std::string_view project_id, const RegistryUndo& undo) {
  Status undone;
  if (undo.registered_now) {
    undone = db::registry::remove_registry_entry(registry, project_id);
  } else if (undo.old_path) {
    auto restored = db::registry::update_registry_entry(registry, project_id, std::nullopt, *undo.old_path,
                                                        std::nullopt, std::nullopt, std::nullopt);
    if (!restored) undone = fail(restored.error());
  }
  if (!undone) {
    logging::error("project folder change: the registry entry could not be put back",
                   {{"project_id", std::string(project_id)}, {"error", undone.error().display()}});
  }
}

}  // namespace

Result<FolderChange> set_project_folder(api::state::AppState& state, std::string_view project_id,
                                        const std::string& path, bool create_connection, db::Connection* registry) {
  FolderChange change;
  auto main = state.db->lock();
  auto tx = db::Transaction::begin(*main);
  if (!tx) return fail(tx.error());

  std::optional<db::project::Project> project;
  if (auto read = db::project::get_project(*main, project_id)) {
    project = std::move(*read);
  } else if (!says_not_found(read.error())) {
    return fail(read.error());
  }
  auto before = root_with_connection(state, *main, project_id);
  if (before && *before) change.previous = **before;

  auto connection = db::project_import::get_repo_connection_by_project(*main, project_id);
  if (!connection) return fail(connection.error());
  if (*connection) {
    auto moved = db::project_import::set_repo_connection_path(*main, project_id, path);
    if (!moved) return fail(moved.error());
    change.changed = *moved > 0;
  } else if (create_connection) {
    auto created = db::project_import::create_repo_connection(*main, project_id, path);
    if (!created) return fail(created.error());
    change.changed = true;
  }

  // The registry entry, while the main database's change is still open.
  RegistryUndo undo;
  db::Connection* target = registry;
  std::optional<db::SharedConnection::Guard> held;
  if (!target && state.registry_db) {
    held.emplace(state.registry_db->lock());
    target = &**held;
  }
  if (target) {
    auto pointed = point_registry_at(*target, project_id, path, project);
    if (!pointed) {
      tx->rollback();
      return fail(pointed.error());
    }
    undo = *pointed;
    change.changed = change.changed || undo.registered_now || undo.old_path.has_value();
  } else if (!*connection && !create_connection) {
    tx->rollback();
    return fail(QuorvaneError::internal("no repo_connection for project and registry database is unavailable"));
  }

  auto after = db::project_import::get_repo_connection_by_project(*main, project_id);
  if (!after) {
    tx->rollback();
    if (target) undo_registry(*target, project_id, undo);
    return fail(after.error());
  }
  if (auto committed = tx->commit(); !committed) {
    if (target) undo_registry(*target, project_id, undo);
    return fail(committed.error());
  }
  change.connection = std::move(*after);
  return change;
}

}  // namespace quorvane::services::project_root
