/*
 * Stores what is remembered of a project's files, compares two such sets in memory and turns the
 * differences into raw changes. The map from load_snapshot fits diff_snapshots as `previous`, and
 * deltas_to_raw_changes takes the list the diff returns. Neither of those two touches the
 * database, so new state is remembered only once replace_snapshot or the single-row functions
 * write it. Both ways of writing rows share one upsert statement and one binder.
 */
#include "db/fs_snapshot.h"

#include <algorithm>

#include "db/savepoint.h"
#include "logging/log.h"

namespace quorvane::db::fs_snapshot {

namespace {

// A path already stored for the project is overwritten in place, so a list that names a path twice
// keeps the later entry instead of failing. The observation time comes from SQLite's clock in UTC
// and moves even when nothing else in the row changed.
constexpr std::string_view kUpsertSql =
    "INSERT INTO fs_snapshot (project_id, relative_path, size, mtime_ms, content_hash, observed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
    "ON CONFLICT (project_id, relative_path) DO UPDATE SET size = excluded.size, mtime_ms = excluded.mtime_ms, "
    "content_hash = excluded.content_hash, observed_at = excluded.observed_at";

Status bind_entry(Statement& stmt, std::string_view project_id, const SnapshotEntry& entry) {
  return stmt.bind_all(project_id, entry.relative_path, entry.size, entry.mtime_ms, entry.content_hash);
}

// Hashes count only when both sides have one. With equal size and time, "a" against no hash is
// unchanged and "a" against "b" is modified; size 120 against 121 is modified even if the hashes
// agree.
bool unchanged(const SnapshotEntry& before, const SnapshotEntry& now) {
  if (before.size != now.size || before.mtime_ms != now.mtime_ms) return false;
  return !before.content_hash || !now.content_hash || *before.content_hash == *now.content_hash;
}

// Deletes first so that paths missing from `entries` disappear. A failure in the loop leaves the
// set half written, so this must run inside the savepoint replace_snapshot opens.
Status write_entries(Connection& conn, std::string_view project_id, const std::vector<SnapshotEntry>& entries) {
  if (auto cleared = conn.execute("DELETE FROM fs_snapshot WHERE project_id = ?1", project_id); !cleared) {
    return cleared;
  }
  auto stmt = conn.prepare(kUpsertSql);
  if (!stmt) return fail(stmt.error());
  for (const auto& entry : entries) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    stmt->reset();
    if (auto bound = bind_entry(*stmt, project_id, entry); !bound) return bound;
    if (auto ran = stmt->run(); !ran) return ran;
  }
  return {};
}

}  // namespace

Result<SnapshotMap> load_snapshot(Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare("SELECT relative_path, size, mtime_ms, content_hash FROM fs_snapshot WHERE project_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return fail(bound.error());

  SnapshotMap entries;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return entries;
    auto path = stmt->text(0);
    if (!path) return fail(path.error());
    auto size = stmt->int64(1);
    if (!size) return fail(size.error());
    auto mtime = stmt->int64(2);
    if (!mtime) return fail(mtime.error());
    auto hash = stmt->optional_text(3);
    if (!hash) return fail(hash.error());
    // The key is copied beforehand because the next call moves the path into the entry, and C++
    // does not fix the order in which arguments are evaluated.
    std::string key = *path;
    entries.insert_or_assign(std::move(key), SnapshotEntry{std::move(*path), *size, *mtime, std::move(*hash)});
  }
}

// Two passes: the first finds added and modified paths, the second those that are gone. Remembered
// {a, b} against current {b with a new size, c} gives a Deleted, b Modified, c Added. The final
// sort hides the arbitrary order of the hash maps.
std::vector<SnapshotDelta> diff_snapshots(const SnapshotMap& previous, const SnapshotMap& current) {
  std::vector<SnapshotDelta> deltas;
  for (const auto& [path, entry] : current) {
    auto before = previous.find(path);
    if (before == previous.end()) {
      deltas.push_back({SnapshotDelta::Kind::Added, entry});
    } else if (!unchanged(before->second, entry)) {
      deltas.push_back({SnapshotDelta::Kind::Modified, entry});
    }
  }
  for (const auto& [path, entry] : previous) {
    if (!current.contains(path)) deltas.push_back({SnapshotDelta::Kind::Deleted, SnapshotEntry{path, 0, 0, std::nullopt}});
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(deltas.begin(), deltas.end(),
            [](const SnapshotDelta& a, const SnapshotDelta& b) { return a.path() < b.path(); });
  return deltas;
}

// An empty `entries` clears the project's rows.
Status replace_snapshot(Connection& conn, std::string_view project_id, const std::vector<SnapshotEntry>& entries) {
  return savepoint::in_savepoint(conn, "fs_snap_replace",
                                 [&]() -> Status { return write_entries(conn, project_id, entries); });
}

Status upsert_entry(Connection& conn, std::string_view project_id, const SnapshotEntry& entry) {
  auto stmt = conn.prepare(kUpsertSql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = bind_entry(*stmt, project_id, entry); !bound) return bound;
  return stmt->run();
}

Status delete_entry(Connection& conn, std::string_view project_id, std::string_view relative_path) {
  return conn.execute("DELETE FROM fs_snapshot WHERE project_id = ?1 AND relative_path = ?2", project_id,
                      relative_path);
}

std::vector<db::RawChange> deltas_to_raw_changes(std::string_view project_id,
                                                                     const std::filesystem::path& root,
                                                                     const std::vector<SnapshotDelta>& deltas) {
  using db::ChangeType;
  std::vector<db::RawChange> changes;
  changes.reserve(deltas.size());
  for (const auto& delta : deltas) {
    db::RawChange change;
    // The path must be relative: std::filesystem drops the root when the right side of "/" is
    // absolute.
    change.absolute_path = root / delta.path();
    change.file_path = delta.path();
    change.source = std::string(db::source::manual_sync);
    change.project_id = std::string(project_id);
    change.change_type = delta.kind == SnapshotDelta::Kind::Added      ? ChangeType::FileAdd
                         : delta.kind == SnapshotDelta::Kind::Modified ? ChangeType::FileModify
                                                                       : ChangeType::FileDelete;
    changes.push_back(std::move(change));
  }
  return changes;
}

}  // namespace quorvane::db::fs_snapshot
