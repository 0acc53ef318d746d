// Repository connections, and the findings (ingestion items) and knowledge gaps (ingestion
// gaps) an import scan stores for review.
//
// A project may hold several connections; the oldest (smallest created_at) is its root, and
// get_repo_connection_by_project is the one way every feature finds it. Functions run single
// statements on the caller's connection (inside whatever transaction is open there); a missing
// row is Other "{table} not found: {id}". Values the tables' checks refuse (a category, status
// or change type outside its list, pass other than 1 or 2, confidence outside 0..1, an unknown
// project) fail as Database errors; nothing here validates them first. Lists are oldest first
// by created_at (rows of the same millisecond in insertion order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.h"
#include "core/error.h"
#include "core/folder_identity.h"

namespace quorvane::db::project_import {

// requires: main lock; main read for the reads.

struct RepoConnection {
  std::string id;
  std::string project_id;
  std::string path;
  std::optional<std::string> last_scanned_at;
  std::string scan_status;
  std::optional<std::string> last_observed_head;
  std::optional<std::string> last_observed_at;
  std::string created_at;
  std::string updated_at;

  bool operator==(const RepoConnection&) const = default;
};

// All nine keys in field order; absent values as null.
void to_json(nlohmann::ordered_json& out, const RepoConnection& connection);

Result<RepoConnection> row_to_repo_connection(const Statement& row);

Result<RepoConnection> create_repo_connection(Connection& conn, std::string_view project_id, std::string_view path);
Result<RepoConnection> get_repo_connection(Connection& conn, std::string_view id);
// The project's oldest connection, or none.
Result<std::optional<RepoConnection>> get_repo_connection_by_project(Connection& conn, std::string_view project_id);
Status update_scan_status(Connection& conn, std::string_view id, std::string_view status);
Status update_last_scanned(Connection& conn, std::string_view id);
// Advances the git cursor on every connection of the project; none is a silent success.
Status update_last_observed_head(Connection& conn, std::string_view project_id, std::string_view head);
// Moves every connection of the project to `path` (the project's folder was moved or changed),
// keeping the git cursor and scan state; answers how many rows changed (none already there).
Result<std::size_t> set_repo_connection_path(Connection& conn, std::string_view project_id, std::string_view path);
// The identity (device, inode) the project's folder had when it was checked, on every
// connection of the project; none clears it. read_folder_identity answers the oldest
// connection's, none when it has none or the project no connection.
Status record_folder_identity(Connection& conn, std::string_view project_id,
                              const std::optional<core::folder_identity::FolderIdentity>& identity);
Result<std::optional<core::folder_identity::FolderIdentity>> read_folder_identity(Connection& conn,
                                                                                  std::string_view project_id);

// A project and the folder of its oldest connection (its root as the main database holds it).
struct ConnectedFolder {
  std::string project_id;
  std::string path;
};
// One row per project that has a connection with a non-empty path, ordered by project id.
Result<std::vector<ConnectedFolder>> list_connected_folders(Connection& conn);

// One finding of a scan. JSON: the fifteen members in field order; content stays a string.
struct IngestionItem {
  std::string id;
  std::string project_id;
  std::string scan_id;
  int64_t pass = 1;
  std::string category;
  std::string source_path;
  std::string title;
  std::string content;
  double confidence = 1.0;
  std::string status;
  std::string change_type;
  std::string scope_level;
  std::string scope_name;
  std::string created_at;
  std::string updated_at;

  bool operator==(const IngestionItem&) const = default;
};

// One knowledge gap of a scan. JSON: the ten members in field order; suggested_sources is the
// array's text as a string, selected a number, processed_at null until processed.
struct IngestionGap {
  std::string id;
  std::string project_id;
  std::string scan_id;
  std::string category;
  std::string description;
  std::string suggested_sources;
  int64_t selected = 0;
  std::optional<std::string> processed_at;
  std::string created_at;
  std::string updated_at;

  bool operator==(const IngestionGap&) const = default;
};

void to_json(nlohmann::ordered_json& out, const IngestionItem& item);
void to_json(nlohmann::ordered_json& out, const IngestionGap& gap);

// By position: id, project_id, scan_id, pass, category, source_path, title, content,
// confidence, status, change_type, created_at, updated_at, scope_level, scope_name.
Result<IngestionItem> row_to_ingestion_item(const Statement& row);
// By position, in field order.
Result<IngestionGap> row_to_ingestion_gap(const Statement& row);

// What one new finding holds; status and the times take the table defaults.
struct NewIngestionItem {
  std::string_view project_id;
  std::string_view scan_id;
  int64_t pass = 1;
  std::string_view category;
  std::string_view source_path;
  std::string_view title;
  std::string_view content;
  double confidence = 1.0;
  std::string_view scope_level = "project";
  std::string_view scope_name = "";
};

// change_type takes the table default "new".
Result<IngestionItem> create_ingestion_item(Connection& conn, const NewIngestionItem& item);
Result<IngestionItem> create_ingestion_item_with_change_type(Connection& conn, const NewIngestionItem& item,
                                                             std::string_view change_type);
Result<IngestionItem> get_ingestion_item(Connection& conn, std::string_view id);
// The scan's items, only those of `status` (compared exactly) when one is given.
Result<std::vector<IngestionItem>> list_ingestion_items(Connection& conn, std::string_view scan_id,
                                                        const std::optional<std::string>& status);
// With `edited`, the content is replaced too, whatever the status.
Status update_ingestion_item_status(Connection& conn, std::string_view id, std::string_view status,
                                    const std::optional<std::string>& edited);
Status update_ingestion_item_scope(Connection& conn, std::string_view id, std::string_view scope_level,
                                   std::string_view scope_name);
// Every pending item of the project, of every scan; answers how many went.
Result<int64_t> delete_pending_ingestion_items(Connection& conn, std::string_view project_id);

Result<IngestionGap> create_ingestion_gap(Connection& conn, std::string_view project_id, std::string_view scan_id,
                                          std::string_view category, std::string_view description,
                                          std::string_view suggested_sources);
Result<std::vector<IngestionGap>> list_ingestion_gaps(Connection& conn, std::string_view scan_id);
// Every gap of the project, of every scan; answers how many went.
Result<int64_t> delete_ingestion_gaps_for_project(Connection& conn, std::string_view project_id);
// Replaces the scan's selection by the listed gaps of that scan (ids of other scans or of no
// gap change nothing). Two statements per call: the caller runs it inside one transaction.
Status select_ingestion_gaps(Connection& conn, std::string_view scan_id, const std::vector<std::string>& gap_ids);
// Stamps processed_at once: a gap already processed keeps its first time.
Status mark_ingestion_gap_processed(Connection& conn, std::string_view id);

// The projects that hold items or gaps of the scan, in byte order; empty for an unknown scan.
Result<std::vector<std::string>> scan_project_ids(Connection& conn, std::string_view scan_id);
// The project's newest scan: the scan id of its most recently stored finding (item or gap);
// none when it has none.
Result<std::optional<std::string>> latest_scan_id(Connection& conn, std::string_view project_id);

// Reads of the project's reviewed findings (status "accepted" or "edited"), the documents the
// project enrichment draws on. Every value is bound; the project filter holds for every branch.
// The content of one such finding whose lower-cased source path equals `lower_path`, or none.
Result<std::optional<std::string>> find_reviewed_content_by_lower_path(Connection& conn, std::string_view project_id,
                                                                       std::string_view lower_path);
// The content of one such finding whose source path equals `path` exactly, or none.
Result<std::optional<std::string>> find_reviewed_content_by_path(Connection& conn, std::string_view project_id,
                                                                 std::string_view path);
// The source paths of such "doc" findings whose lower-cased path ends in claude.md, agents.md,
// gemini.md or copilot.md, oldest first.
Result<std::vector<std::string>> list_reviewed_instruction_doc_paths(Connection& conn, std::string_view project_id);

}  // namespace quorvane::db::project_import
