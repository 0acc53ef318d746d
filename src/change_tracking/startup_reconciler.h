// Catches up on what changed in a project while nobody watched it, when the project is
// activated, and stores it as one batch (no events, no derive requests, no drift check).
//
// reconcile takes the git path (committed changes since the cursor) where it can, else the
// snapshot path; fs_snapshot_reconcile compares the stored snapshot with a walk of the tree. A
// root that cannot be listed is an error and the stored snapshot stays. Each result is written
// in one transaction, or nothing. WithDatabase runs a function with the main database held.
// How it does this, and why: NOTES.md beside this file ("Start-up reconciliation").
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"
#include "change_tracking/sync_service.h"

namespace quorvane::change_tracking::startup_reconciler {

enum class ReconcileSource { Git, FsSnapshot, Seed, Noop };
std::string_view reconcile_source_name(ReconcileSource source);

using sync_service::SyncCounts;

struct ReconcileReport {
  ReconcileSource source = ReconcileSource::Noop;
  std::optional<std::string> batch_id;
  SyncCounts counts;
  bool operator==(const ReconcileReport&) const = default;
};

// {"source", "batch_id" (null when absent), "counts"}, in that order.
void to_json(nlohmann::ordered_json& out, const ReconcileReport& report);

using DatabaseWork = std::function<Status(db::Connection&)>;
using WithDatabase = std::function<Status(const DatabaseWork&)>;

// requires: no database lock: `with_db` takes the main lock for each step.
Result<ReconcileReport> reconcile(const WithDatabase& with_db, const std::string& project_id,
                                  const std::filesystem::path& root);
Result<ReconcileReport> fs_snapshot_reconcile(const WithDatabase& with_db, const std::string& project_id,
                                              const std::filesystem::path& root);

// The same with a connection whose lock the caller holds for the whole call.
// requires: main lock, for the whole call.
Result<ReconcileReport> reconcile(db::Connection& conn, const std::string& project_id,
                                  const std::filesystem::path& root);

}  // namespace quorvane::change_tracking::startup_reconciler
