// The guarded listing of a repository's files: every walker that wants the plain file list (the
// edge derivation's which-files-can-nodes-govern) takes it from here; walkers that do their own
// work per folder (scan stages, topology, the watcher, snapshots) recurse with the same pieces,
// RepoRoot's guarded listings and a Descent, and the same ignore rules.
//
// walk_repo_files lists, relative to the real root and with "/" separators, every file down to
// 16 folders below it, by the rules every repository walk shares: folders of the ignore set
// (the default names plus nested vendored repositories) and agent artefacts are skipped, a
// linked folder is followed only when its real path lies under the root and is not already on
// the current descent, and only regular files (directly or through a link that stays inside the
// root) are listed; links leaving the root, dangling links, pipes and devices are not. Nothing
// is read. A root that does not resolve lists nothing; unreadable folders are skipped. The
// order is the listing order, depth first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "repo/ignore_rules.h"
#include "repo/repo_root.h"

namespace quorvane::repo::file_walk {

inline constexpr std::size_t kMaxWalkDepth = 16;

std::vector<std::string> walk_repo_files(const std::string& root);

// The recursion: appends the files of `dir` (at `depth` below the root) and its subfolders.
void walk_inner(const repo::RepoRoot& repo, repo::Descent& descent,
                const std::string& dir, const repo::IgnoreSet& ignore,
                std::vector<std::string>& out, std::size_t depth);

}  // namespace quorvane::repo::file_walk
