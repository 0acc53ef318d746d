// From a project id to the project's root directory: its oldest repository connection's path,
// else its registry entry's path. Every writer into a project finds the project this way.
//
// resolve_project also returns the project's MCP token. It takes the main database lock and
// then, when needed, the registry lock, never both at once, so callers hold neither. Errors:
// not found "project not found: {id}" or "registry entry not found for project: {id}";
// internal "repo_connection lookup failed: {}", "no repo_connection for project and registry
// database is unavailable", or the failed read's display text. The root is returned as stored
// (nothing checks that the directory exists), but an empty stored path counts as none.
// root_with_connection is the same lookup for a caller that already holds the main database
// (the registry is locked after it); none when the project has neither.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/project_import.h"
#include "db/sqlite.h"

namespace quorvane::api::state {
struct AppState;
}

namespace quorvane::services::project_root {

struct ResolvedProject {
  std::filesystem::path root;
  std::string mcp_token;
};

Result<ResolvedProject> resolve_project(api::state::AppState& state, std::string_view project_id);

// The root without reading the project record; none on any problem. Takes the locks itself.
std::optional<std::filesystem::path> find_root(api::state::AppState& state, std::string_view project_id);

Result<std::optional<std::filesystem::path>> root_with_connection(api::state::AppState& state, db::Connection& main,
                                                                  std::string_view project_id);

// Gives a project its folder, wherever its root is read: every repository connection of the
// project takes `path` (with create_connection, a project without one gets one, as the
// import's connect makes it), and so does its registry entry. The two live in separate
// databases, so the order makes them one change: the main database's transaction is opened
// and written first, the registry entry is changed while it is still open, and only then is
// it committed. A registry failure rolls the main database back; a failed commit puts the
// registry entry back as it was (or removes the entry registered for this change). A project
// the registry does not hold yet is registered under its name when the main database has it;
// one that neither database has fails with the registry's "registry entry not found: {}".
// `registry` stands in for the state's registry when given (a connection the caller opened);
// with neither, only the main database changes. Locks: the main database, then the registry.
//
// A process can die between the two commits. So before anything is written, the change is
// recorded in a journal file in the data directory's ".quorvane" folder (project id, the folder
// before, the folder after), flushed to disk, and removed once both databases hold the new
// folder. finish_interrupted_folder_move runs at start-up, before anything reads a project's
// root: a journal left behind is rolled forward (the same change made again, which is
// idempotent), so both databases name the new folder; the start-up's agent re-sync and
// manifest then follow the root. A project that no longer exists drops the journal; any other
// failure keeps it for the next start. Without a journal it does nothing.
struct FolderChange {
  // The project's root connection after the change; none when the project has no connection.
  std::optional<db::project_import::RepoConnection> connection;
  // The folder the project had before (its root as resolved), if any.
  std::optional<std::filesystem::path> previous;
  // Whether anything was written.
  bool changed = false;
};
Result<FolderChange> set_project_folder(api::state::AppState& state, std::string_view project_id,
                                        const std::string& path, bool create_connection,
                                        db::Connection* registry = nullptr);

// The journal's file: "<data dir>/.quorvane/folder-move.json".
std::filesystem::path folder_move_journal_path(const std::filesystem::path& data_dir);

Status finish_interrupted_folder_move(api::state::AppState& state, db::Connection* registry = nullptr);

// A stand-in for the process dying, for tests: called after each step of a folder change with
// the step's name ("journaled", "main_written", "registry_written", "committed"); answering
// true ends the change right there, leaving what a kill would (the main database's open
// transaction is lost, the rest stays). Empty: never.
using FolderMoveStop = std::function<bool(std::string_view step)>;
void install_folder_move_stop(FolderMoveStop stop);

}  // namespace quorvane::services::project_root
