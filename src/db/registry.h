// The registry of projects registered on this machine (`registry.db` in ~/.quorvane).
//
// registry_db_path resolves the file's path, creating ~/.quorvane (mode 0700, it also holds
// token files) with any missing parents. The functions below read and update
// `project_registry` rows on a connection the caller holds; a missing row is the Other error
// "registry entry not found: {id}", every SQLite failure (including a row that cannot be
// mapped, such as one with a NULL created_at) a Database error.
//
// register_projects is how rows come into the file for projects made on this machine: each
// project not held yet gets an entry under the local account (created on first use), with an
// empty path until a folder is set, active, and a workspace of its own named after it (what
// the opening gives older rows); a project held already only gets the given name, its path,
// account, flags and workspace staying as they are. remove_registry_entry deletes an entry
// (the links naming it and the nodes it shares go with it; its workspace stays unless it was the
// automatic one made for it and nothing else is left in it, see registry_migration).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::registry {

// The account that projects made on this machine belong to; its email is empty.
inline constexpr std::string_view kLocalAccountId = "local";

struct ProjectRegistry {
  std::string id;
  std::string name;
  std::string path;
  std::string account_id;
  bool active = true;
  std::optional<std::string> last_opened;
  std::optional<std::string> agent_adapter;
  std::optional<std::string> workspace_id;
  bool discoverable = false;
  std::string created_at;

  bool operator==(const ProjectRegistry&) const = default;
};

// Every key present, in field order; absent values as null.
void to_json(nlohmann::ordered_json& out, const ProjectRegistry& entry);

// The home directory comes from $HOME, else from the password database; with neither the
// result is Other "could not determine home directory" and nothing is created.
Result<std::filesystem::path> registry_db_path();

// requires: registry lock (every function below that takes a connection).
Result<ProjectRegistry> get_registry_entry(Connection& conn, std::string_view id);

// Absent arguments keep the stored values (so last_opened and agent_adapter cannot be cleared
// here). Returns the entry as re-read after the update.
Result<ProjectRegistry> update_registry_entry(Connection& conn, std::string_view id,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& path, std::optional<bool> active,
                                              const std::optional<std::string>& last_opened,
                                              const std::optional<std::string>& agent_adapter);

// The entries of one workspace, oldest first (ties by id).
Result<std::vector<ProjectRegistry>> list_registry_entries_by_workspace(Connection& conn,
                                                                        std::string_view workspace_id);

// Whether the project is registered under exactly this account.
Result<bool> verify_project_ownership(Connection& conn, std::string_view project_id, std::string_view account_id);

// A project of the main database as the registry names it.
struct ProjectName {
  std::string id;
  std::string name;
};

// One transaction: all of it or nothing. Answers how many entries were added.
Result<std::size_t> register_projects(Connection& conn, const std::vector<ProjectName>& projects);

// An id that is not registered is no error.
Status remove_registry_entry(Connection& conn, std::string_view id);

// A registered project and its folder.
struct RegisteredFolder {
  std::string id;
  std::string path;
};
// Every entry with a non-empty path, ordered by id.
Result<std::vector<RegisteredFolder>> list_registered_folders(Connection& conn);

// Maps a row selected with the column list "id, name, path, account_id, active, last_opened,
// agent_adapter, workspace_id, discoverable, created_at".
Result<ProjectRegistry> row_to_project_registry(const Statement& row);

}  // namespace quorvane::db::registry
