// The remembered state of each file of a project (main-database table `fs_snapshot`): one of
// change tracking's two cursors.
//
// load_snapshot reads a project's whole set as a map from relative path to entry; the map has
// no order. A project without rows, or an unknown project, gives an empty map. A row that
// cannot be read fails the whole read with a Database error; no partial map is returned.
//
// diff_snapshots compares a remembered map with a current one: Added (only current), Deleted
// (only remembered), Modified (in both, with another size or time, or two different content
// hashes); sorted by path, byte by byte. replace_snapshot makes the project's rows exactly
// `entries`, inside a savepoint (nested in the caller's transaction, if any): on a failure the
// rows stay as they were. upsert_entry writes one row (observed now); delete_entry removes one.
// deltas_to_raw_changes turns differences into changes with the source "manual_sync": Added is
// "file_add", Modified "file_modify", Deleted "file_delete"; never a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "db/raw_change.h"

namespace quorvane::db::fs_snapshot {

// requires: main lock; main read for load_snapshot.

struct SnapshotEntry {
  std::string relative_path;  // relative to the project root, '/' separators
  int64_t size = 0;           // bytes
  int64_t mtime_ms = 0;       // milliseconds since the Unix epoch
  std::optional<std::string> content_hash;

  bool operator==(const SnapshotEntry&) const = default;
};

using SnapshotMap = std::unordered_map<std::string, SnapshotEntry>;

struct SnapshotDelta {
  enum class Kind { Added, Modified, Deleted };
  Kind kind = Kind::Added;
  // The current entry for Added and Modified; only relative_path is set for Deleted.
  SnapshotEntry entry;

  const std::string& path() const { return entry.relative_path; }
  bool operator==(const SnapshotDelta&) const = default;
};

Result<SnapshotMap> load_snapshot(Connection& conn, std::string_view project_id);

std::vector<SnapshotDelta> diff_snapshots(const SnapshotMap& previous, const SnapshotMap& current);

Status replace_snapshot(Connection& conn, std::string_view project_id, const std::vector<SnapshotEntry>& entries);

Status upsert_entry(Connection& conn, std::string_view project_id, const SnapshotEntry& entry);
Status delete_entry(Connection& conn, std::string_view project_id, std::string_view relative_path);

std::vector<db::RawChange> deltas_to_raw_changes(std::string_view project_id,
                                                                     const std::filesystem::path& root,
                                                                     const std::vector<SnapshotDelta>& deltas);

}  // namespace quorvane::db::fs_snapshot
