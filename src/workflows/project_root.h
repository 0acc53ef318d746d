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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/project_import.h"
#include "db/shared_connection.h"
#include "db/sqlite.h"
#include "integrations/installer.h"

namespace quorvane::app::state {
struct AppState;
}

namespace quorvane::workflows::project_root {

struct ResolvedProject {
  std::filesystem::path root;
  std::string mcp_token;
};

Result<ResolvedProject> resolve_project(app::state::AppState& state, std::string_view project_id);

// The root without reading the project record; none on any problem. Takes the locks itself.
// requires: no database lock.
std::optional<std::filesystem::path> find_root(app::state::AppState& state, std::string_view project_id);

// requires: main read; not the registry lock, which it takes (both forms).
Result<std::optional<std::filesystem::path>> root_with_connection(app::state::AppState& state, db::Connection& main,
                                                                  std::string_view project_id);
// The same with the registry given (null: none open).
Result<std::optional<std::filesystem::path>> root_with_connection(db::Connection& main, db::SharedConnection* registry,
                                                                  std::string_view project_id);

// Whether `path` may become the root of `project_id`: the folder's real path (links, dots and
// trailing slashes resolved) when it may, else a refusal naming the reason. Folders are compared
// by real path and by device and inode, so a link, another spelling or a bind mount of a refused
// folder is refused too. Refused:
// - a path that is not an existing folder: Invalid "Invalid project path: {}";
// - a data folder of the application: the data directory in use and the default one, the
//   `.quorvane` folder of each, the home folder's `.quorvane`, and the log folders (the user data
//   directory's "quorvane" and its "logs"): Invalid "Invalid project path: {} is a data folder
//   of the application"; and any folder inside one of them ("Invalid project path: {} is inside
//   {}, a data folder of the application"), except inside a data directory given on the command
//   line rather than the default one (outside its `.quorvane`);
// - "/": Invalid "Invalid project path: / is the root of the file system";
// - the user's home folder itself (it holds every project and the application's data): Invalid
//   "Invalid project path: {} is your home folder, which holds your other projects and the
//   application's data; choose the project's own folder inside it";
// - a temporary folder itself (the temporary directory in use, /tmp, /var/tmp, /dev/shm): Invalid
//   "Invalid project path: {} is a temporary folder, which every program shares; choose the
//   project's own folder inside it";
// - a system folder, kSystemFolders (and what their links resolve to, such as /bin to /usr/bin):
//   Invalid "Invalid project path: {} is a system folder";
// - a system tree, kSystemTrees (the system's own files: configuration, programs, libraries, its
//   state and logs, the kernel's views), and any folder inside one except under
//   kUserTreesInSystem: Invalid "Invalid project path: {} is a system folder" or "Invalid project
//   path: {} is inside {}, a system folder";
// - the root of another project (its oldest connection's folder, else its registry entry's, as
//   resolve_project reads it): Conflict "project path already in use: {} is the folder of project {}",
//   the project's name in double quotes (its id when the main database has no such project).
// A folder inside or around another project's is not refused (folder_warnings says so). `registry`
// is the registry to read other projects' folders from (none: only the main database's are known).
inline constexpr std::string_view kSystemFolders[] = {
    "/bin",      "/boot",     "/dev",      "/etc",        "/lib",         "/lib32",    "/lib64",
    "/libx32",   "/opt",      "/proc",     "/run",        "/sbin",        "/srv",      "/sys",
    "/usr",      "/usr/bin",  "/usr/sbin", "/usr/lib",    "/usr/lib32",   "/usr/lib64", "/usr/libx32",
    "/usr/libexec", "/usr/include", "/usr/share", "/usr/local", "/var", "/home", "/root", "/mnt", "/media"};
inline constexpr std::string_view kSystemTrees[] = {
    "/etc",          "/boot",          "/proc",           "/sys",         "/run",          "/bin",
    "/sbin",         "/lib",           "/lib32",          "/lib64",       "/libx32",       "/usr/bin",
    "/usr/sbin",     "/usr/lib",       "/usr/lib32",      "/usr/lib64",   "/usr/libx32",   "/usr/libexec",
    "/usr/include",  "/usr/share",     "/usr/local/bin",  "/usr/local/sbin", "/usr/local/lib",
    "/usr/local/include", "/usr/local/share", "/usr/local/etc", "/usr/local/libexec", "/var/lib",
    "/var/log",      "/var/cache",     "/var/spool",      "/var/mail",    "/var/backups",  "/var/lock"};
// Folders of the user's own inside a system tree: removable media mounted for the user.
inline constexpr std::string_view kUserTreesInSystem[] = {"/run/media"};

// requires: main read, and `registry`'s lock when given.
Result<std::filesystem::path> check_project_folder(app::state::AppState& state, db::Connection& main,
                                                   db::Connection* registry, std::string_view project_id,
                                                   const std::string& path);

// What the user should know of a folder accepted as `project_id`'s root (`real`, as
// check_project_folder answered it), one sentence each, in this order: that another account owns
// it ("{} belongs to another account, so the agents' hooks will never print Quorvane's session
// digest or prompt instruction there: the hook client prints only files in folders that are yours
// alone"), and for each other project whose folder lies inside it or around it, "{} encloses {},
// the folder of project {}: a scan of this project reads that project's files too" or "{} is
// inside {}, the folder of project {}: a scan of that project reads this project's files too"
// (the project named as the conflict names it).
// requires: main read, and `registry`'s lock when given.
Result<std::vector<std::string>> folder_warnings(db::Connection& main, db::Connection* registry,
                                                 std::string_view project_id, const std::filesystem::path& real);

// Gives a project its folder, wherever its root is read: the folder must pass
// check_project_folder first (a refusal changes nothing); every repository connection of the
// project takes the folder as checked (its real path, never the text given), with the folder's
// device and inode (a project the main database holds gets a connection when it has none and
// create_connection is set, as the import's connect makes it), and so does its registry entry.
// The roots the lookups above read from a connection carry that identity to every writer
// (core::folder_identity, checked by project_file's Root::open), so a folder replaced, mounted
// over or reached through a link swapped since is refused rather than written into. The two live in separate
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
// before, the folder after, the agents installed in the folder before), flushed to disk, and
// removed once both databases hold the new folder. finish_interrupted_folder_move runs at
// start-up, before anything reads a project's root: a journal left behind is rolled forward
// (the same change made again, which is idempotent), so both databases name the new folder. A
// project that no longer exists drops the journal; any other failure keeps it for the next
// start. Without a journal it does nothing.
//
// The agents follow the folder after the databases changed, so what they still owe the move is
// kept on disk until they have followed: once both databases hold the new folder, the agents
// installed in the folder left (read under the project's lock while the change holds the main
// lock) are added to the project's follow record ("<data dir>/.quorvane/folder-move-agents/
// <project id>.json"), merged with what an earlier move of the project still owes. A journal
// rolled forward at start-up adds its agents the same way (a journal an earlier version wrote
// names none: the agents then are the ones installed in its folder before). When the record
// cannot be written the journal stays, so the next start adds them. The follow
// (resync::follow_moved_folder) reads the record and drops what it finished (followed).
struct FolderLeft {
  std::filesystem::path path;
  std::vector<integrations::AgentId> agents;
};
struct FolderChange {
  // The project's root connection after the change; none when the project has no connection.
  std::optional<db::project_import::RepoConnection> connection;
  // The folder the project had before (its root as resolved), if any.
  std::optional<std::filesystem::path> previous;
  // Whether anything was written.
  bool changed = false;
  // The folders the project's agents still have to leave, with the agents that follow from each
  // (the follow record after the change); empty when none.
  std::vector<FolderLeft> left;
  // What the user should know of the folder (folder_warnings).
  std::vector<std::string> warnings;
};
// requires: no database lock: it takes the main lock, then the registry lock.
Result<FolderChange> set_project_folder(app::state::AppState& state, std::string_view project_id,
                                        const std::string& path, bool create_connection,
                                        db::Connection* registry = nullptr);

// The journal's file: "<data dir>/.quorvane/folder-move.json".
std::filesystem::path folder_move_journal_path(const std::filesystem::path& data_dir);

// The change finish_interrupted_folder_move finished: the project and the folder it left (none
// when it had none); its agents are in the project's follow record.
struct InterruptedMove {
  std::string project_id;
  std::optional<std::filesystem::path> previous;
};
Result<std::optional<InterruptedMove>> finish_interrupted_folder_move(app::state::AppState& state,
                                                                      db::Connection* registry = nullptr);

// The follow record of a project: "<data dir>/.quorvane/folder-move-agents/<project id>.json".
std::filesystem::path folder_follow_path(const std::filesystem::path& data_dir, std::string_view project_id);
// What the project's agents still owe its moves (empty: nothing, or no data folder). A record
// that cannot be read is an error and is left as it is.
Result<std::vector<FolderLeft>> owed_follow(const std::filesystem::path& data_dir, std::string_view project_id);
// The projects with a follow record.
std::vector<std::string> projects_owing_follow(const std::filesystem::path& data_dir);
// Takes what a follow finished out of the project's record (each agent from each folder), and
// removes the record once nothing is left in it; a later move's entries stay.
void followed(const std::filesystem::path& data_dir, std::string_view project_id, const std::vector<FolderLeft>& done);

// Held by a follow while it moves the agents' files, and by a folder change while it reads which
// agents are installed in the folder it leaves, so that a change never reads a folder a follow
// is still installing into. Taken after the main lock, before the project's lock, never with a
// database lock taken inside it.
std::unique_lock<std::mutex> lock_follows();

// A stand-in for the process dying, for tests: called after each step of a folder change with
// the step's name ("journaled", "main_written", "registry_written", "committed"); answering
// true ends the change right there, leaving what a kill would (the main database's open
// transaction is lost, the rest stays). Empty: never.
using FolderMoveStop = std::function<bool(std::string_view step)>;
void install_folder_move_stop(FolderMoveStop stop);

}  // namespace quorvane::workflows::project_root
