/*
 * Turns a project's folder into stored findings and gaps in three phases: look up the connection
 * under the main lock, scan with no lock held, then write everything under the lock again.
 * store_scan owns the transaction and picks the fresh or the rescan path; those two functions only
 * insert and report the first failure, relying on that transaction to undo partial work.
 * check_scan_project stands apart from this flow and guards the use of a scan id against the wrong
 * project.
 */
#include "workflows/import_scan.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/folder_identity.h"
#include "db/context_node.h"
#include "db/project_import.h"
#include "db/util.h"
#include "ingest/rescan_diff.h"
#include "ingest/scope_classifier.h"
#include "scan/scanner.h"
#include "workflows/spec_node_sync.h"

namespace quorvane::workflows::import_scan {

namespace {

using scan::ScanResult;
namespace import_db = db::project_import;

// The error_code overload answers false instead of throwing when the path is missing or
// unreadable. Links are followed, so a link to a directory passes here.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Stops at the first gap that fails. The gaps stored before it are left to the caller's
// transaction to undo.
Status store_gaps(db::Connection& conn, std::string_view project_id, std::string_view scan_id, const ScanResult& scan) {
  for (const auto& gap : scan.gaps) {
    auto stored =
        import_db::create_ingestion_gap(conn, project_id, scan_id, gap.category, gap.description, gap.suggested_sources);
    if (!stored) return fail(stored.error());
  }
  return {};
}

// What store_scan hands back after its commit: the new id, and which of the two paths it took.
struct Stored {
  std::string scan_id;
  bool is_rescan = false;
};

// Everything the scan writes, in one transaction: the earlier pending items and gaps go, the
// new findings come, the connection ends "reviewing". Nothing stays on failure.
Result<Stored> store_scan(db::Connection& conn, const import_db::RepoConnection& connection, const ScanResult& scan) {
  const std::string& project_id = connection.project_id;
  // Each early return below leaves this transaction uncommitted, so a new step must sit before the
  // commit and answer its failure in the same way.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(QuorvaneError::internal(tx.error().message()).because(tx.error()));
  if (auto s = import_db::delete_pending_ingestion_items(conn, project_id); !s) return fail(s.error());
  if (auto s = import_db::delete_ingestion_gaps_for_project(conn, project_id); !s) return fail(s.error());
  auto scan_id = db::util::generate_id(conn);
  if (!scan_id) return fail(QuorvaneError::internal(scan_id.error().display()).because(scan_id.error()));
  // This status shares the transaction with "reviewing" below, so a successful run commits the
  // later value, and a failed run leaves the status from before the scan.
  if (auto s = import_db::update_scan_status(conn, connection.id, "scanning"); !s) return fail(s.error());
  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  // Every project carries nodes mirrored from its own spec (goal, constraints, ...): those are not
  // an earlier import, so a project holding only them gets a first scan.
  const bool is_rescan = std::ranges::any_of(
      *nodes, [](const auto& node) { return !spec_node_sync::is_synthetic_spec_node(node.name); });
  // For example, a project with no nodes, or with only a mirrored goal node, gives false and takes
  // the fresh path. One further node, such as one from an earlier import, gives true, and the
  // findings are compared with the graph.
  auto stored = is_rescan ? store_rescan_items(conn, project_id, *scan_id, scan)
                          : store_fresh_items(conn, project_id, *scan_id, scan);
  if (!stored) return fail(stored.error());
  if (auto s = import_db::update_scan_status(conn, connection.id, "reviewing"); !s) return fail(s.error());
  if (auto s = import_db::update_last_scanned(conn, connection.id); !s) return fail(s.error());
  if (auto committed = tx->commit(); !committed) {
    return fail(QuorvaneError::internal(committed.error().message()).because(committed.error()));
  }
  // The id is moved out only here, after its last use as an argument above.
  return Stored{std::move(*scan_id), is_rescan};
}

// The scan on a thread of its own; an exception escaping it is the "panicked" answer.
Result<ScanResult> run_scan(const std::string& root) {
  std::future<Result<ScanResult>> job;
  // The try covers both the start of the thread, which throws std::system_error when none can be
  // created, and get(), which rethrows here what the scan threw.
  try {
    job = std::async(std::launch::async, [root] { return scan::scan_pass1(root); });
    // Blocks until the scan ends, so the caller gets a plain result and no scan is left running
    // behind it.
    auto scanned = job.get();
    // A refusal that says what the user can do (the folder changed since it was checked) stays one.
    if (!scanned && scanned.error().hint() == ErrorHint::Invalid) return fail(scanned.error());
    // Other errors become internal ones that keep only the displayed text; their own kind and hint
    // do not reach the caller.
    if (!scanned) return fail(QuorvaneError::internal(fmt::format("scan failed: {}", scanned.error().display())));
    return std::move(*scanned);
  } catch (const std::exception& e) {
    return fail(QuorvaneError::internal(fmt::format("scan task panicked: {}", e.what())));
  }
}

}  // namespace

QuorvaneError no_repo_connection(std::string_view project_id) {
  return QuorvaneError::not_found(fmt::format("no repo_connection for project: {}", project_id));
}

QuorvaneError not_a_directory(std::string_view path) {
  return QuorvaneError::invalid(fmt::format("repo path does not exist or is not a directory: {}", path));
}

// The two lock scopes are separate on purpose: a scan can take long, and holding the main lock
// through it would block the other users of the database. The connection read in the first scope
// is therefore a snapshot, and store_scan later writes to the connection id found there.
Result<ScanOutcome> scan_repository(const app::StateHandle& state, const std::string& project_id) {
  std::optional<import_db::RepoConnection> connection;
  {
    auto conn = state->db->lock();
    auto found = import_db::get_repo_connection_by_project(*conn, project_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(no_repo_connection(project_id));
    // Moved out of the block because the path and ids are needed after the lock is released.
    connection = std::move(*found);
    // The folder is read as it was checked, as the writes use it: its identity goes with it, so a
    // folder swapped for a link since is not scanned.
    auto identity = import_db::read_folder_identity(*conn, project_id);
    if (identity && *identity) core::folder_identity::remember(connection->path, **identity);
  }
  // Checked outside the lock, since it touches the file system and not the database.
  if (!is_directory(connection->path)) return fail(not_a_directory(connection->path));
  auto scan = run_scan(connection->path);
  if (!scan) return fail(scan.error());
  // Filled inside the block below, so that the lock is already released when the outcome is built.
  Result<Stored> stored;
  {
    auto conn = state->db->lock();
    stored = store_scan(*conn, *connection, *scan);
  }
  if (!stored) return fail(stored.error());
  // The counts come from the scan, not from the rows written. A rescan with 12 findings and 3
  // orphaned mappings stores 15 items but answers 12.
  return ScanOutcome{std::move(stored->scan_id), scan->items.size(), scan->gaps.size(), stored->is_rescan};
}

// Each owner must match: a scan owned by projects A and B is refused for A as well as for B. With
// no owners the loop does not run, and the check passes.
Status check_scan_project(db::Connection& conn, std::string_view scan_id, std::string_view project_id) {
  auto owners = import_db::scan_project_ids(conn, scan_id);
  if (!owners) return fail(owners.error());
  for (const auto& owner : *owners) {
    if (owner != project_id) {
      return fail(QuorvaneError::invalid(fmt::format("scan {} does not belong to project {}", scan_id, project_id)));
    }
  }
  return {};
}

// A finding of the scan as pass 1 stores it.
import_db::NewIngestionItem first_pass_item(std::string_view project_id, std::string_view scan_id,
                                            const scan::ScannedItem& item) {
  // The scope is not set here; create_classified_item, which both store functions pass this to,
  // takes care of it.
  return {.project_id = project_id,
          .scan_id = scan_id,
          .pass = 1,
          .category = item.category,
          .source_path = item.source_path,
          .title = item.title,
          .content = item.content,
          .confidence = item.confidence};
}

// Opens no transaction of its own, so a caller outside store_scan must provide one, or a failure
// midway leaves the earlier items behind.
Status store_fresh_items(db::Connection& conn, std::string_view project_id, std::string_view scan_id,
                         const ScanResult& scan) {
  for (const auto& item : scan.items) {
    auto stored =
        ingest::scope_classifier::create_classified_item(conn, first_pass_item(project_id, scan_id, item));
    if (!stored) return fail(stored.error());
  }
  return store_gaps(conn, project_id, scan_id, scan);
}

Status store_rescan_items(db::Connection& conn, std::string_view project_id, std::string_view scan_id,
                          const ScanResult& scan) {
  // The comparison runs before this scan's items are inserted and covers the whole list at once,
  // because a mapping can be called orphaned only after all findings are known.
  auto diff = ingest::rescan_diff::diff_against_existing(conn, project_id, scan.items);
  if (!diff) return fail(diff.error());
  for (const auto& annotated : diff->items) {
    auto stored = ingest::scope_classifier::create_classified_item(
        conn, first_pass_item(project_id, scan_id, annotated.item), annotated.change_type);
    if (!stored) return fail(stored.error());
  }
  // Orphans have no finding behind them, so the row is built from the mapping itself: its path,
  // its name as title and no content. They bypass the scope classifier, and "orphaned" serves as
  // both category and change type.
  for (const auto& orphan : diff->orphans) {
    auto stored = import_db::create_ingestion_item_with_change_type(conn,
                                                                    {.project_id = project_id,
                                                                     .scan_id = scan_id,
                                                                     .pass = 1,
                                                                     .category = "orphaned",
                                                                     .source_path = orphan.source_path,
                                                                     .title = orphan.name,
                                                                     .content = "",
                                                                     .confidence = 1.0},
                                                                    "orphaned");
    if (!stored) return fail(stored.error());
  }
  return store_gaps(conn, project_id, scan_id, scan);
}

}  // namespace quorvane::workflows::import_scan
