#include "db/fs_snapshot.h"

namespace quorvane::db::fs_snapshot {

Result<std::unordered_map<std::string, SnapshotEntry>> load_snapshot(Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare("SELECT relative_path, size, mtime_ms, content_hash FROM fs_snapshot WHERE project_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return fail(bound.error());

  std::unordered_map<std::string, SnapshotEntry> entries;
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
    std::string key = *path;
    entries.insert_or_assign(std::move(key), SnapshotEntry{std::move(*path), *size, *mtime, std::move(*hash)});
  }
}

}  // namespace quorvane::db::fs_snapshot
