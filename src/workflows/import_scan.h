// The import's scan: a project's repository read into findings and gaps stored for review.
//
// scan_repository (state, project id) needs the project's repository connection (none: not found
// "no repo_connection for project: {id}") naming an existing directory (invalid "repo path does
// not exist or is not a directory: {path}"). The folder is read as it was checked (its identity,
// kept with the connection, goes with it): one swapped for a link or replaced since is refused as
// its writes are (invalid "the project folder changed since it was checked: ..."), and nothing is
// read there. The scan runs with no lock held, on a thread of its own (internal "scan failed:
// {error}"; an exception escaping it internal "scan task panicked: {what}"); then one transaction deletes the project's pending items and all its gaps, stores the
// new findings (each scoped by the scope classifier; on a rescan — the project holds context
// nodes other than the ones mirrored from its spec — marked new/updated/unchanged against the
// graph, plus one "orphaned" item per mapped file the scan no longer found, not counted in
// items_count) and gaps, and leaves the connection "reviewing" with last_scanned_at stamped. A
// failure rolls everything back (a failed begin or commit is internal with the database's text).
// requires: no database lock held (it takes the main lock twice, never across the scan).
//
// check_scan_project refuses (invalid "scan {scan} does not belong to project {project}") a scan
// whose items or gaps belong to another project; an unknown scan passes.
// requires: the main connection locked by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/state.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "scan/scan_records.h"

namespace quorvane::workflows::import_scan {

struct ScanOutcome {
  std::string scan_id;
  uint64_t items_count = 0;
  uint64_t gaps_count = 0;
  bool is_rescan = false;
};

Result<ScanOutcome> scan_repository(const app::StateHandle& state, const std::string& project_id);

Status check_scan_project(db::Connection& conn, std::string_view scan_id, std::string_view project_id);

// Inside the scan's transaction: every finding with pass 1 and its classified scope, then every
// gap unselected. The first failure is answered.
Status store_fresh_items(db::Connection& conn, std::string_view project_id, std::string_view scan_id,
                         const scan::ScanResult& scan);
// The same for a rescan: change types from the comparison with the graph, and one "orphaned"
// item (empty content, confidence 1, project scope) per orphaned mapping.
Status store_rescan_items(db::Connection& conn, std::string_view project_id, std::string_view scan_id,
                          const scan::ScanResult& scan);

// The refusals the import's routes share with the scan.
QuorvaneError no_repo_connection(std::string_view project_id);
QuorvaneError not_a_directory(std::string_view path);

}  // namespace quorvane::workflows::import_scan
