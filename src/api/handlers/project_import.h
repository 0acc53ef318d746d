// The import endpoints of the user interface (/api/v1/internal): tie a repository to a project,
// scan it into reviewable findings and gaps, review them.
//
// connect_repo, POST /import/connect: ConnectRepoRequest → 201 with the project's connection and
// "warnings", what the user should know of the folder (project_root's folder_warnings: another
// account's folder, one around or inside another project's), an empty list when nothing. The
// path must name an existing directory (tested first, no database access before: 400 "repo path
// does not exist or is not a directory: {path}"), the project must exist (404 "project not
// found: {id}"). The first connect makes the connection; a later one moves it (and every other
// connection of the project) to the new folder, so the project's root follows the user's last
// choice; the registry entry's path follows in the same change (project_root's
// set_project_folder), and a moved root runs the project's follow-ups (ipc's
// project_folder_changed).
// get_repo_connection_by_project, GET /project/:project_id/repo-connection → 200 with the oldest
// connection, 404 "no repo_connection for project: {id}" without one.
// start_scan, POST /import/scan: StartScanRequest → 201 ScanResponse, the project's repository
// scanned and stored for review (workflows::import_scan::scan_repository; its refusals answer
// through ApiError::from: 404 without a connection, 400 for a path that is no directory or a
// folder that changed since it was checked, 500 for a failed scan or store).
//
// get_import_review (GET /import/review?project_id) tells a page where the project's import
// stands, so a reloaded page returns to a review in progress: {"project_id", "scan_status" (the
// connection's), "scan_id": the newest scan while the connection is "reviewing", else null};
// 404 without a connection, as get_repo_connection_by_project.
// Review: list_items (GET /import/items?scan_id[&status]), list_gaps (GET /import/gaps?scan_id)
// answer arrays, oldest first. update_item_status (PUT /import/items/:id/status) sets the status
// and, when edited_content is present, the content; a status outside the table's four values
// answers 400 "invalid status '{}': must be pending, accepted, rejected, or edited". update_item_scope (PUT /import/items/:id/scope) refuses a
// level other than project, domain, feature (400 "invalid scope_level '{}': must be project,
// domain, or feature"). select_gaps (POST /import/gaps/select) replaces the scan's selection in
// one transaction. An unknown item answers 404 "ingestion_item not found: {id}". A select naming
// a project_id refuses a scan of another project (400, import_scan::check_scan_project).
// Updates answer 200 with an empty body.
//
// list_seeded_hooks, GET /import/hooks?project_id: the project's hook records that stand for
// the repository's own Claude hooks and are not active yet (an import seeds them inactive),
// each with its command; the user accepts one by setting it active through the hook update
// route. 404 "no repo_connection for project: {id}" without a repository.
//
// Each handler logs in a span of its own name and records an error answer once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "app/state.h"

namespace quorvane::api::handlers::project_import {

struct ConnectRepoRequest {
  static constexpr std::string_view kRecordName = "ConnectRepoRequest";
  std::string project_id;
  std::string path;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("path", path);
  }
};

struct StartScanRequest {
  static constexpr std::string_view kRecordName = "StartScanRequest";
  std::string project_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
  }
};

struct ScanResponse {
  std::string scan_id;
  uint64_t items_count = 0;
  uint64_t gaps_count = 0;
  bool is_rescan = false;
};
nlohmann::ordered_json to_json(const ScanResponse& response);

struct ListItemsQuery {
  std::string scan_id;
  std::optional<std::string> status;
  template <typename R>
  void read(R& r) {
    r.required("scan_id", scan_id);
    r.optional("status", status);
  }
};

struct ListGapsQuery {
  std::string scan_id;
  template <typename R>
  void read(R& r) {
    r.required("scan_id", scan_id);
  }
};

struct ImportReviewQuery {
  std::string project_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
  }
};

struct ListSeededHooksQuery {
  std::string project_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
  }
};

struct UpdateItemStatusRequest {
  static constexpr std::string_view kRecordName = "UpdateItemStatusRequest";
  std::string status;
  std::optional<std::string> edited_content;
  template <typename R>
  void read(R& r) {
    r.required("status", status);
    r.optional("edited_content", edited_content);
  }
};

struct UpdateItemScopeRequest {
  static constexpr std::string_view kRecordName = "UpdateItemScopeRequest";
  std::string scope_level;
  std::string scope_name;
  template <typename R>
  void read(R& r) {
    r.required("scope_level", scope_level);
    r.required("scope_name", scope_name);
  }
};

struct SelectGapsRequest {
  static constexpr std::string_view kRecordName = "SelectGapsRequest";
  std::string scan_id;
  std::vector<std::string> gap_ids;
  // When given, the scan must belong to this project.
  std::optional<std::string> project_id;
  template <typename R>
  void read(R& r) {
    r.required("scan_id", scan_id);
    r.required("gap_ids", gap_ids);
    r.optional("project_id", project_id);
  }
};

Response connect_repo(const app::StateHandle& state, Request& request);
Response get_repo_connection_by_project(const app::StateHandle& state, Request& request);
Response start_scan(const app::StateHandle& state, Request& request);
Response list_items(const app::StateHandle& state, Request& request);
Response get_import_review(const app::StateHandle& state, Request& request);
Response update_item_status(const app::StateHandle& state, Request& request);
Response update_item_scope(const app::StateHandle& state, Request& request);
Response list_gaps(const app::StateHandle& state, Request& request);
Response select_gaps(const app::StateHandle& state, Request& request);
Response list_seeded_hooks(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::project_import
