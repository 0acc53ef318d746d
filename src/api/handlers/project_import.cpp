/*
 * Answers the import requests: tie a folder to a project, scan it, then list and review what the
 * scan stored. A handler first reads its request, then opens its logging span, does its work
 * through the database or the workflows, and turns a failure into an answer with support::refuse.
 * The list handlers read through CommittedRead, while the handlers that write take the database
 * lock themselves or hand the state to a workflow. The handlers keep nothing between requests; the
 * connection and the scan id found in the database link one step to the next.
 */
#include "api/handlers/project_import.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "db/project.h"
#include "db/project_import.h"
#include "hook_install/seed.h"
#include "logging/log.h"
#include "workflows/import_scan.h"
#include "workflows/ipc.h"
#include "workflows/project_root.h"

namespace quorvane::api::handlers::project_import {

namespace {

using errors::ApiError;
namespace import_db = db::project_import;
namespace import_scan = workflows::import_scan;

// The error_code overload makes a path that can't be examined count as no directory instead of
// throwing.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// The wording comes from import_scan, so this file holds no second version of the message;
// no_connection does the same.
ApiError not_a_directory(std::string_view path) { return ApiError::from(import_scan::not_a_directory(path)); }

ApiError no_connection(std::string_view project_id) { return ApiError::from(import_scan::no_repo_connection(project_id)); }

}  // namespace

// ordered_json keeps the order of insertion, so the members appear in the answer as they are set
// here.
nlohmann::ordered_json to_json(const ScanResponse& response) {
  nlohmann::ordered_json out;
  out["scan_id"] = response.scan_id;
  out["items_count"] = response.items_count;
  out["gaps_count"] = response.gaps_count;
  out["is_rescan"] = response.is_rescan;
  return out;
}

// The checks run from cheap to costly: the request, the folder on disk, the project's row, and
// then the change itself.
Response connect_repo(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "connect_repo";
  auto body = extract::json_body<ConnectRepoRequest>(request);
  // The error is already a finished Response, so it goes back as it is, before the span is opened
  // and without support::refuse.
  if (!body) return std::move(body.error());
  logging::Span span{std::string(kHandler)};
  if (!is_directory(body->path)) return support::refuse(kHandler, not_a_directory(body->path));
  {
    // conn ends with this block, so the lock isn't held while set_project_folder and the
    // follow-ups run; they are given the state, not this connection.
    auto conn = state->db->lock();
    if (auto project = db::project::get_project(*conn, body->project_id); !project) {
      return support::refuse(kHandler, ApiError::from(project.error()));
    }
  }
  // A project connected before (its folder moved, or another folder chosen) takes the new
  // folder as its root, with its registry entry, rather than keeping the old one.
  auto changed = workflows::project_root::set_project_folder(*state, body->project_id, body->path, true);
  if (!changed) return support::refuse(kHandler, ApiError::from(changed.error()));
  // The connection is optional in the result and is dereferenced below, so its absence has to end
  // here.
  if (!changed->connection) {
    return support::refuse(kHandler, ApiError::internal("repo_connection missing after connect"));
  }
  std::vector<std::string> warnings = changed->warnings;
  // The follow-ups need a folder that was left behind, so a first connect, which has no previous
  // one, skips them. Their notes are added after the warnings from set_project_folder.
  if (changed->changed && changed->previous) {
    auto notes = workflows::ipc::project_folder_changed(state, body->project_id, changed->left);
    warnings.insert(warnings.end(), notes.begin(), notes.end());
  }
  // The connection, and what the user should know of the folder (another account's, around or
  // inside another project's) and of the agents that followed it there (what they need again).
  nlohmann::ordered_json answer(*changed->connection);
  // Set even when the list is empty, so a caller finds an array here in each 201 answer.
  answer["warnings"] = warnings;
  return Response::json(201, answer);
}

Response get_repo_connection_by_project(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "get_repo_connection_by_project";
  const std::string project_id(request.param("project_id"));
  logging::Span span{std::string(kHandler), {{"project_id", project_id}}};
  app::state::CommittedRead conn(*state);
  auto found = import_db::get_repo_connection_by_project(*conn, project_id);
  // Two failures are told apart: an error in the outer result means the query failed, an empty
  // inner optional means the project has no connection. The double dereference below is valid only
  // after both tests.
  if (!found) return support::refuse(kHandler, ApiError::from(found.error()));
  if (!*found) return support::refuse(kHandler, no_connection(project_id));
  return support::record_response(200, **found);
}

// The scan runs within the request, and the 201 is sent once scan_repository has returned its
// counts. No lock is taken here, since the workflow gets the state itself.
Response start_scan(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "start_scan";
  auto body = extract::json_body<StartScanRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{std::string(kHandler)};
  auto scanned = import_scan::scan_repository(state, body->project_id);
  if (!scanned) return support::refuse(kHandler, ApiError::from(scanned.error()));
  // The fields are filled by position, so this order must follow the declaration of ScanResponse;
  // swapping the two counts would still compile.
  return Response::json(201, to_json(ScanResponse{scanned->scan_id, scanned->items_count, scanned->gaps_count,
                                                  scanned->is_rescan}));
}

Response list_items(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "list_items";
  auto query = extract::query<ListItemsQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span{std::string(kHandler), {{"query", request.query}}};
  app::state::CommittedRead conn(*state);
  auto items = import_db::list_ingestion_items(*conn, query->scan_id, query->status);
  if (!items) return support::refuse(kHandler, ApiError::from(items.error()));
  // Parentheses matter: with braces the JSON library may take the value as an initializer list and
  // wrap the array in another one. No items give an empty array.
  return Response::json(200, nlohmann::ordered_json(*items));
}

Response get_import_review(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "get_import_review";
  auto query = extract::query<ImportReviewQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span{std::string(kHandler), {{"project_id", query->project_id}}};
  // One lock covers both lookups, so the status and the scan id in the answer belong together.
  auto conn = state->db->lock();
  auto found = import_db::get_repo_connection_by_project(*conn, query->project_id);
  if (!found) return support::refuse(kHandler, ApiError::from(found.error()));
  if (!*found) return support::refuse(kHandler, no_connection(query->project_id));
  nlohmann::ordered_json answer;
  answer["project_id"] = query->project_id;
  answer["scan_status"] = (*found)->scan_status;
  // Set to null first, so the member is present in each 200 answer. It stays null when the status
  // isn't "reviewing", and also when it is but no scan is found.
  answer["scan_id"] = nullptr;
  if ((*found)->scan_status == "reviewing") {
    auto scan_id = import_db::latest_scan_id(*conn, query->project_id);
    if (!scan_id) return support::refuse(kHandler, ApiError::from(scan_id.error()));
    if (*scan_id) answer["scan_id"] = **scan_id;
  }
  return Response::json(200, answer);
}

Response update_item_status(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "update_item_status";
  auto body = extract::json_body<UpdateItemStatusRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span{std::string(kHandler), {{"id", id}, {"item_id", id}}};
  // The table's own check would refuse any other word too, but as a database failure (500 with
  // the constraint's text); a misspelt status is the caller's mistake.
  constexpr std::array<std::string_view, 4> kStatuses = {"pending", "accepted", "rejected", "edited"};
  // The match is exact, so "Accepted" with a capital is refused, and this happens before the
  // database is locked.
  if (std::find(kStatuses.begin(), kStatuses.end(), body->status) == kStatuses.end()) {
    return support::refuse(kHandler, ApiError::bad_request(fmt::format(
                                         "invalid status '{}': must be pending, accepted, rejected, or edited", body->status)));
  }
  auto conn = state->db->lock();
  // edited_content is handed on as an optional, which keeps "no new content" distinct from an
  // empty text.
  if (auto s = import_db::update_ingestion_item_status(*conn, id, body->status, body->edited_content); !s) {
    return support::refuse(kHandler, ApiError::from(s.error()));
  }
  return Response::empty(200);
}

// scope_name is required by the request record at each level, "project" included; the level is
// checked here, the name is passed on as given.
Response update_item_scope(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "update_item_scope";
  auto body = extract::json_body<UpdateItemScopeRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span{std::string(kHandler), {{"id", id}, {"item_id", id}}};
  if (body->scope_level != "project" && body->scope_level != "domain" && body->scope_level != "feature") {
    return support::refuse(kHandler, ApiError::bad_request(fmt::format(
                                         "invalid scope_level '{}': must be project, domain, or feature", body->scope_level)));
  }
  auto conn = state->db->lock();
  if (auto s = import_db::update_ingestion_item_scope(*conn, id, body->scope_level, body->scope_name); !s) {
    return support::refuse(kHandler, ApiError::from(s.error()));
  }
  return Response::empty(200);
}

Response list_gaps(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "list_gaps";
  auto query = extract::query<ListGapsQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span{std::string(kHandler), {{"query", request.query}}};
  app::state::CommittedRead conn(*state);
  // The gaps are chosen by scan alone; the project plays no part in this query.
  auto gaps = import_db::list_ingestion_gaps(*conn, query->scan_id);
  if (!gaps) return support::refuse(kHandler, ApiError::from(gaps.error()));
  return Response::json(200, nlohmann::ordered_json(*gaps));
}

Response select_gaps(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "select_gaps";
  auto body = extract::json_body<SelectGapsRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{std::string(kHandler)};
  // The lock is held from the ownership check to the commit, so the scan that was checked is the
  // one whose selection is written.
  auto conn = state->db->lock();
  // Without a project_id the ownership check is skipped and the scan_id alone decides.
  if (body->project_id) {
    if (auto owned = import_scan::check_scan_project(*conn, body->scan_id, *body->project_id); !owned) {
      return support::refuse(kHandler, ApiError::from(owned.error()));
    }
  }
  // The old selection is cleared and the new one set together: no reader sees a half-made one.
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return support::refuse(kHandler, ApiError::from(tx.error()));
  // A return from here leaves the transaction uncommitted, so the earlier selection stays. tx is
  // declared after conn and so is destroyed first, while the connection is still held.
  if (auto s = import_db::select_ingestion_gaps(*conn, body->scan_id, body->gap_ids); !s) {
    return support::refuse(kHandler, ApiError::from(s.error()));
  }
  // The new selection counts only once the commit succeeds, so its failure has to be answered as
  // an error too.
  if (auto s = tx->commit(); !s) return support::refuse(kHandler, ApiError::from(s.error()));
  return Response::empty(200);
}

// The connection is looked up first because the hooks are matched against the repository's path as
// well as the project.
Response list_seeded_hooks(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "list_seeded_hooks";
  auto query = extract::query<ListSeededHooksQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span{std::string(kHandler), {{"project_id", query->project_id}}};
  app::state::CommittedRead conn(*state);
  auto connection = import_db::get_repo_connection_by_project(*conn, query->project_id);
  if (!connection) return support::refuse(kHandler, ApiError::from(connection.error()));
  if (!*connection) return support::refuse(kHandler, no_connection(query->project_id));
  auto waiting = ::quorvane::hook_install::hook_seeder::hooks_awaiting_review(*conn, query->project_id, (*connection)->path);
  if (!waiting) return support::refuse(kHandler, ApiError::from(waiting.error()));
  // Created as an array on purpose: a default JSON value is null, and a project with no waiting
  // hooks would then answer null instead of an empty list.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& hook : *waiting) {
    nlohmann::ordered_json record;
    db::hook::to_json(record, hook);
    out.push_back(std::move(record));
  }
  return Response::json(200, out);
}

}  // namespace quorvane::api::handlers::project_import
