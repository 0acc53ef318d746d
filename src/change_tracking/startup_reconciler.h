// Catches up on what changed in a project while nobody watched it, when the project is
// activated, and stores it as one batch (no events, no derive requests, no drift check).
//
// reconcile: a root without ".git" (folder or file) takes the snapshot path. Otherwise the git
// path: no repository connection → snapshot path; HEAD unreadable → a warning, snapshot path;
// no cursor yet → cursor set to HEAD, Seed; cursor at HEAD → Noop; cursor not diffable
// (history rewritten) → a warning, cursor set, Seed; empty diff → cursor set, Noop; else the
// diff ingested under a fresh batch id and the cursor set, Git. Any other failure of the git
// path is a warning and the snapshot path runs. Only commits count there: working tree edits
// never committed are not reported.
//
// fs_snapshot_reconcile: the stored snapshot against a walk of the tree: nothing stored and files
// found → all stored, Seed; no difference → Noop; else the differences ingested under a fresh batch
// id and the snapshot replaced, FsSnapshot. A root that cannot be listed (missing, moved away,
// unreadable) is an error and the stored snapshot stays: an unreadable tree is never taken for an
// emptied one. A subfolder that cannot be listed keeps its stored rows and reports no deletion
// under it.
//
// The database is held only to read the cursors and to write the results: the git diff and the
// walk run without it. Each result is written in one transaction (rows, cursor and snapshot
// together, or nothing). Should a cursor have moved between reading and writing (live changes
// of the same project), the work is done again, the last time with the database held
// throughout. WithDatabase runs a function with the main database held.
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
