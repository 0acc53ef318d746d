/*
 * Reads and replaces one project's baseline rows in `drift_baseline`. Loading turns each row into
 * a snapshot entry and collects the entries in a map keyed by path. Replacing hands the delete and
 * the inserts to a savepoint as one unit of work, so readers of the table get either the old set
 * or the new one.
 */
#include "db/drift_baseline.h"

#include "db/savepoint.h"
#include "logging/log.h"

namespace quorvane::db::drift_baseline {

namespace {

// Columns are read by position, so the SELECT in load_baseline must keep this order. A NULL
// content_hash is accepted and leaves the digest unset.
Result<fs_snapshot::SnapshotEntry> row_to_entry(Statement& row) {
  fs_snapshot::SnapshotEntry entry;
  if (auto s = take(row.text(0), entry.relative_path); !s) return fail(s.error());
  if (auto s = take(row.int64(1), entry.size); !s) return fail(s.error());
  if (auto s = take(row.int64(2), entry.mtime_ms); !s) return fail(s.error());
  if (auto s = take(row.optional_text(3), entry.content_hash); !s) return fail(s.error());
  return entry;
}

// Must run inside a savepoint: the delete has already happened when a later insert fails. Deleting
// first also keeps old rows from clashing with new entries of the same path.
Status write_rows(Connection& conn, std::string_view project_id, const std::vector<fs_snapshot::SnapshotEntry>& entries) {
  if (auto s = conn.execute("DELETE FROM drift_baseline WHERE project_id = ?1", project_id); !s) return s;
  auto insert = conn.prepare(
      "INSERT INTO drift_baseline (project_id, relative_path, size, mtime_ms, content_hash, baselined_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
  if (!insert) return fail(insert.error());
  for (const auto& entry : entries) {
    // One prepared statement serves every entry. SQLite refuses new bindings on a statement that
    // has been stepped until it is reset.
    insert->reset();
    if (auto s = insert->bind_all(project_id, entry.relative_path, entry.size, entry.mtime_ms, entry.content_hash); !s) {
      return s;
    }
    if (auto s = insert->run(); !s) return s;
  }
  return {};
}

}  // namespace

Result<BaselineMap> load_baseline(Connection& conn, std::string_view project_id) {
  auto rows = read_rows(conn,
                        "SELECT relative_path, size, mtime_ms, content_hash FROM drift_baseline WHERE project_id = ?1",
                        row_to_entry, project_id);
  if (!rows) return fail(rows.error());
  BaselineMap map;
  map.reserve(rows->size());
  for (auto& entry : *rows) {
    // The key is a separate copy because the stored entry keeps its own relative_path.
    std::string key = entry.relative_path;
    map.emplace(std::move(key), std::move(entry));
  }
  return map;
}

Status replace_baseline(Connection& conn, std::string_view project_id,
                        const std::vector<fs_snapshot::SnapshotEntry>& entries) {
  return savepoint::in_savepoint(conn, "drift_baseline_replace",
                                 [&]() -> Status { return write_rows(conn, project_id, entries); });
}

}  // namespace quorvane::db::drift_baseline
