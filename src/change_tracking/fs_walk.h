// The regular files of a project's working tree, outside the ignore set, as a snapshot map
// from project-relative path ("/" separators) to size and modification time.
//
// walk_snapshot lists the tree's regular files (no links, sockets, pipes or devices; a folder
// reached twice walked once); a root that cannot be listed is the error "cannot read project root
// {root}: {why}", a subfolder that cannot be listed is logged, left out and named in
// `unreadable`. walk_file_paths answers the paths alone. read_changed_file reads the file a change
// names only when it is a regular file under the real root of at most kMaxChangedFileBytes of
// UTF-8; anything else is none.
// How it does this, and why: NOTES.md beside this file ("Working-tree walk").
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/fs_snapshot.h"
#include "change_tracking/ignore_set.h"

namespace quorvane::change_tracking::fs_walk {

Result<db::fs_snapshot::SnapshotMap> walk_snapshot(const std::filesystem::path& root,
                                                   const ignore_set::IgnoreSet& ignore,
                                                   std::vector<std::string>* unreadable = nullptr);

Result<std::vector<std::string>> walk_file_paths(const std::filesystem::path& root,
                                                const ignore_set::IgnoreSet& ignore,
                                                const std::function<bool(std::string_view)>& keep);

inline constexpr std::size_t kMaxChangedFileBytes = 512000;

std::optional<std::string> read_changed_file(const std::filesystem::path& root, std::string_view file_path);

}  // namespace quorvane::change_tracking::fs_walk
