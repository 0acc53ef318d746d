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
// must not read an unreadable tree as an empty one. A subfolder that cannot be listed is logged
// ("read_dir failed; skipping subtree", `path`, `error`), left out with everything below it, and
// named in `unreadable` (its relative path) when the caller asks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/fs_snapshot.h"
#include "services/ignore_set.h"

namespace quorvane::services::fs_walk {

Result<db::fs_snapshot::SnapshotMap> walk_snapshot(const std::filesystem::path& root,
                                                   const ignore_set::IgnoreSet& ignore,
                                                   std::vector<std::string>* unreadable = nullptr);

}  // namespace quorvane::services::fs_walk
