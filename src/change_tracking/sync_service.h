// Batch change ingestion: a computed list of changes (from reconciliation or a manual sync)
// classified and stored as one batch, without the change queue: no "change-classified" event, no
// derive request, no per-change drift check.
//
// ingest_raw_changes, for each change in order: gather_signals (no session registry, so no declared
// scope), classify_change, insert the `change_event` row with the change's own sync_batch_id or
// else `batch_id`, then advance its cursor (a failure there is only a warning; the row stays and
// counts). It answers the counts by classification. The whole batch is one transaction (a savepoint
// inside the caller's, if any): a failure of any change stores nothing of the batch and moves no
// cursor, and the error is returned. The caller holds the main-database lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"
#include "db/raw_change.h"

namespace quorvane::change_tracking::sync_service {

struct SyncCounts {
  uint32_t total = 0, expected = 0, growth = 0, drift = 0, unknown = 0;
  bool operator==(const SyncCounts&) const = default;
};

// {"total", "expected", "growth", "drift", "unknown"} in that order.
void to_json(nlohmann::ordered_json& out, const SyncCounts& counts);

// requires: main lock.
Result<SyncCounts> ingest_raw_changes(db::Connection& conn, const std::vector<db::RawChange>& changes,
                                      std::string_view batch_id);

}  // namespace quorvane::change_tracking::sync_service
