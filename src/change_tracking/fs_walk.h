// The regular files of a project's working tree, outside the ignore set, as a snapshot map
// from project-relative path ("/" separators) to size and modification time.
//
// walk_snapshot lists each folder once (through the guarded listing of the repository walks:
// nothing outside the real root is listed), skips every path the ignore set matches (a matching
// folder is not entered), skips symbolic links of every kind, sockets, pipes and devices, and
// records each regular file by stat_file (no file is opened, no content hash is taken). A
// folder reached twice (a bind mount looping back) is walked once.
//
// A root that cannot be listed (missing, not a folder, unreadable, unmounted away) is an error,
// "cannot read project root {root}: {why}": callers that compare the map with a remembered one
// must not read an unreadable tree as an empty one. A subfolder that cannot be listed is logged,
// left out with everything below it, and named in `unreadable` (its relative path) when the
// caller asks.
//
// walk_file_paths walks the same way and answers the relative paths of the regular files that
// walk_snapshot would list and `keep` accepts, without a stat of each file: for a walk that needs
// only names (the dependency manifests of a tree), on a large tree most of walk_snapshot's time.
//
// read_changed_file is the one way a per-change check reads the file a change names: only a
// regular file whose real path (links resolved) lies under the real root, of at most
// kMaxChangedFileBytes bytes (never reading more than one byte past it), opened without blocking,
// and valid UTF-8.
// Anything else (missing, a folder, a pipe or device such as a committed link to /dev/zero, a
// link leaving the root, too large, binary) is none, without a message.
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
