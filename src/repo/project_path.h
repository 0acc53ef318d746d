// Which file of a project a path names: the one answer the hooks and the agents' context reads
// both use, so an agent gets the same rules for a file whichever way it asks.
//
// locate() answers the project itself (its folder, or the root of a worktree of its repository),
// a file relative to the root of the checkout it lies in, or outside. A relative target is the
// project's own name of a file, taken from the project's folder without looking at the disk (so
// it may name a file not written yet, and a caller without the root can ask); dots are resolved
// and a `..` that climbs out of the folder is outside. An absolute target is resolved on the
// disk: the deepest part that exists with its links resolved, then the rest as written, compared
// with the root's real path, so a link leading out of the project is outside and a link from
// elsewhere leading in names the file it reaches. A target in a worktree of the project's
// repository (inside the folder or beside it) is the same file of the project, relative to the
// worktree's own root. Empty is the project itself. Nothing here fails: a root that does not
// resolve leaves every absolute target outside.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::repo::project_path {

enum class Place { Project, File, Outside };

struct ProjectPath {
  Place place = Place::Outside;
  // Project and File: the checkout's root (the root as given for a relative target, else the
  // real path of the project's folder or of the worktree); empty otherwise.
  std::filesystem::path checkout;
  // File: the path relative to the checkout's root, '/'-separated, never "." or ".."-led.
  std::string path;
  bool operator==(const ProjectPath&) const = default;
};

// `root` is the project's folder; none: the project has no folder (absolute targets are outside).
ProjectPath locate(const std::optional<std::filesystem::path>& root, std::string_view target);

// The root of the git worktree of the project's repository that holds `real_path` (a real path),
// inside the project's folder (Claude Code keeps its own in .claude/worktrees/) or beside it;
// none when the path lies in the main checkout or in no worktree of it. A worktree is a folder
// whose `.git` file names `<real_root>/.git/worktrees/<name>`, whose record names that file back.
std::optional<std::filesystem::path> worktree_root(const std::filesystem::path& real_root,
                                                   const std::filesystem::path& real_path);

}  // namespace quorvane::repo::project_path
