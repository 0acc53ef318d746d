// One depth-first walk of a repository by open folders: every folder is opened relative to its
// parent's descriptor without following a link, and every file it reports can be opened relative
// to its folder's descriptor, so a walk looks each name up once instead of resolving whole paths.
//
// walk_tree applies the rules every repository walk shares, with the outcome of listing nested
// repositories first and then walking (walk_for_nested_repos, build_ignore_set, then a recursive
// walk as file_walk does): folders of the ignore set (the default names plus the names of
// repositories nested in a vendor folder, found down to four folders below the root) and agent
// artefacts are skipped, names that are not valid UTF-8 are left out, folders deeper than
// `max_depth` below the root are not listed, a link is followed only when its real path lies under
// the real root and, for a folder, when it is not already on the current descent (device and
// inode). Regular files (directly or through such a link) go to `on_file` in listing order; a link
// whose real path leaves the root goes to `on_escape`; dangling links, pipes and devices are
// passed over. Nested repositories are found during the same walk; when one is found after the
// walk reported a path it would have ignored, `on_restart` is called and the walk starts over with
// the names already known, so callers see exactly the files of the two-stage walk.
//
// read_walked_file reads a reported file as RepoRoot::read_entry does: whole when it holds at most
// `max_bytes`, else not at all (`complete` false); a file reached through a link is read only when
// the file opened lies under the real root.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "repo/repo_root.h"

namespace quorvane::repo {

struct WalkedFile {
  int dir_fd = -1;               // the open folder holding it, valid during on_file only
  std::string_view name;         // its raw name in that folder (its data ends in a NUL)
  std::string_view relative;     // root-relative, "/" separators
  std::string_view path;         // the root joined with the raw names on the way
  bool link = false;             // reached through a symbolic link
};

struct TreeWalkVisitor {
  std::function<void(const WalkedFile&)> on_file;
  std::function<void(std::string_view relative)> on_escape;
  std::function<void()> on_restart;
};

void walk_tree(const RepoRoot& repo, std::size_t max_depth, const TreeWalkVisitor& visitor);

std::optional<RepoRoot::Bytes> read_walked_file(const RepoRoot& repo, const WalkedFile& file, std::size_t max_bytes);

}  // namespace quorvane::repo
