// The remembered state of each file of a project (main-database table `fs_snapshot`).
//
// load_snapshot reads a project's whole set as a map from relative path to entry; the map
// has no order. A project without rows, or an unknown project, gives an empty map. A row
// that cannot be read (a size that is not an integer, say) fails the whole read with a
// Database error; no partial map is returned. Writing the table belongs to change tracking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::fs_snapshot {

struct SnapshotEntry {
  std::string relative_path;  // relative to the project root, '/' separators
  int64_t size = 0;           // bytes
  int64_t mtime_ms = 0;       // milliseconds since the Unix epoch
  std::optional<std::string> content_hash;

  bool operator==(const SnapshotEntry&) const = default;
};

Result<std::unordered_map<std::string, SnapshotEntry>> load_snapshot(Connection& conn, std::string_view project_id);

}  // namespace quorvane::db::fs_snapshot
