// Which project a hook call is for, as the hook command in a team's shared files names it.
//
// The command names the project id of the machine that installed it; on a teammate's machine
// that id is no project of this application. The hook client therefore also sends the event's
// working folder (`cwd`, absolute): when the id names no project here, the project whose root
// holds that folder is used (the deepest root when several do, links resolved on both sides).
// Without such a project, or without an absolute `cwd`, the id stays as it came (and the hook
// answers as it does for any unknown project). It reads through the connection it is given (the
// hooks' read-only one, so a writer holding the main database never makes a hook wait) and the
// registry's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace quorvane::app::state {
struct AppState;
}

namespace quorvane::workflows::hook_project {

// requires: main read (the hooks' read-only one); not the registry lock, which it takes.
std::string resolve(app::state::AppState& state, db::Connection& conn, std::string_view project_id,
                    const std::optional<std::string>& cwd);

// A session whose working folder lies outside its project's folder (the repository was moved or
// copied, and the hook command in its files names the project): the hooks could apply none of
// the project's rules there, since every file the agent touches lies outside the project.
struct ElsewhereFolder {
  std::string project_name;
  std::filesystem::path project_folder;  // the folder the project is connected to
  std::filesystem::path session_folder;  // `cwd`, the folder the session started in (its real path)
};

// The project's name and folder and the session's folder when `cwd` (absolute) lies outside the
// project's folder; none when it lies inside, or in a worktree of the project's repository (served
// as the project), or the project, its folder or `cwd` is unknown.
// requires: main read; not the registry lock, which it takes.
std::optional<ElsewhereFolder> elsewhere(app::state::AppState& state, db::Connection& conn, const std::string& project_id,
                                         const std::optional<std::string>& cwd);

}  // namespace quorvane::workflows::hook_project
