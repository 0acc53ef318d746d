// Moves a project's change cursor after one of its changes has been stored.
//
// apply chooses by the change's source and commit hash: "git_commit" or "manual_sync" with a
// hash set the git cursor (last_observed_head, last_observed_at and updated_at of every
// repository connection of the project; no connection is no error); "manual_sync" without a
// hash and "file_watch" update the file's snapshot row (apply_fs_snapshot); anything else
// writes nothing and succeeds.
//
// apply_fs_snapshot: an add or modify stores the file's state on disk now (upsert_from_disk);
// a delete removes the path's row and, when the change names one, the old path's; a rename
// removes the old path's row (a failure ends it) and stores the new path's state.
// upsert_from_disk stores stat_file of the change's absolute path under its file_path, or
// removes the row when the file is gone, unreadable or not a regular file.
//
// stat_file reads a path's size and modification time (milliseconds since the epoch, rounded
// down), links followed: none unless it is a regular file; a time before the epoch or one that
// cannot be read is taken as now. Database failures are returned; the caller holds the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/error.h"
#include "db/sqlite.h"
#include "db/raw_change.h"

namespace quorvane::change_tracking::cursor_persistence {

// requires: main lock.

using RawChange = db::RawChange;

Status apply(db::Connection& conn, const RawChange& change);
Status apply_fs_snapshot(db::Connection& conn, const RawChange& change);
Status upsert_from_disk(db::Connection& conn, const RawChange& change);

// (size, mtime_ms) of a regular file.
std::optional<std::pair<int64_t, int64_t>> stat_file(const std::filesystem::path& path);

}  // namespace quorvane::change_tracking::cursor_persistence
