// A project's file baseline (main-database table `drift_baseline`): the remembered size,
// modification time and content digest of each repository file, against which a full drift
// check decides which files changed.
//
// load_baseline gives the project's rows as a map keyed by relative path (empty when there are
// none). replace_baseline swaps the whole set in one savepoint: the old rows go and the given
// entries come in, or, when any statement fails (two entries of one path, say), nothing changes
// and the first failure is returned. An empty sequence leaves the project without a baseline.
// The caller holds the main database's lock.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/fs_snapshot.h"
#include "db/sqlite.h"

namespace quorvane::db::drift_baseline {

// requires: main lock; main read for load_baseline.

using BaselineMap = std::unordered_map<std::string, fs_snapshot::SnapshotEntry>;

Result<BaselineMap> load_baseline(Connection& conn, std::string_view project_id);

Status replace_baseline(Connection& conn, std::string_view project_id,
                        const std::vector<fs_snapshot::SnapshotEntry>& entries);

}  // namespace quorvane::db::drift_baseline
