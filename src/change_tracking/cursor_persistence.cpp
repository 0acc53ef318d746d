/*
 * Routes a stored change either to the git head kept for its project or to the snapshot rows kept
 * per file. The rows are written from what stat_file finds on disk at that moment, not from the
 * event, so a file that changed again in the meantime is recorded in its newer state.
 */
#include "change_tracking/cursor_persistence.h"

#include <sys/stat.h>

#include <chrono>

#include "db/fs_snapshot.h"
#include "db/project_import.h"

namespace quorvane::change_tracking::cursor_persistence {

namespace {

using db::ChangeType;
namespace source = db::source;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> stat_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  int64_t mtime = -1;
  if (info.st_mtim.tv_sec >= 0) {
    // Integer division drops the part below a millisecond: 5 s and 1999999 ns give 5001.
    mtime = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(info.st_mtim.tv_nsec) / 1000000;
  } else {
    // The system clock may itself stand before the epoch; the result is then none, so a returned
    // time is never negative.
    mtime = now_ms();
    if (mtime < 0) return std::nullopt;
  }
  return std::pair<int64_t, int64_t>(static_cast<int64_t>(info.st_size), mtime);
}

Status upsert_from_disk(db::Connection& conn, const RawChange& change) {
  auto state = stat_file(change.absolute_path);
  // An add, modify or rename whose file has vanished since the event therefore ends as a removal,
  // not as an error.
  if (!state) return db::fs_snapshot::delete_entry(conn, change.project_id, change.file_path);
  return db::fs_snapshot::upsert_entry(
      conn, change.project_id,
      db::fs_snapshot::SnapshotEntry{change.file_path, state->first, state->second, std::nullopt});
}

Status apply_fs_snapshot(db::Connection& conn, const RawChange& change) {
  switch (change.change_type) {
    case ChangeType::FileAdd:
    case ChangeType::FileModify:
      return upsert_from_disk(conn, change);
    case ChangeType::FileDelete: {
      if (auto removed = db::fs_snapshot::delete_entry(conn, change.project_id, change.file_path); !removed) {
        return removed;
      }
      if (change.old_file_path) return db::fs_snapshot::delete_entry(conn, change.project_id, *change.old_file_path);
      return {};
    }
    case ChangeType::FileRename: {
      if (change.old_file_path) {
        if (auto removed = db::fs_snapshot::delete_entry(conn, change.project_id, *change.old_file_path); !removed) {
          return removed;
        }
      }
      return upsert_from_disk(conn, change);
    }
  }
  return {};
}

Status apply(db::Connection& conn, const RawChange& change) {
  const bool git = change.source == source::git_commit;
  const bool sync = change.source == source::manual_sync;
  if ((git || sync) && change.git_commit_hash) {
    return db::project_import::update_last_observed_head(conn, change.project_id, *change.git_commit_hash);
  }
  // A git commit without a hash passes both tests and writes nothing, while a watched change lands
  // here even if it carries a hash.
  if ((sync && !change.git_commit_hash) || change.source == source::file_watch) return apply_fs_snapshot(conn, change);
  return {};
}

}  // namespace quorvane::change_tracking::cursor_persistence
