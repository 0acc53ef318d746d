#include "api/handlers/project_import.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "core/ascii.h"
#include "text/sanitizer.h"
#include "db/context_node.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/util.h"
#include "hook_install/seed.h"
#include "logging/log.h"
#include "workflows/ipc.h"
#include "workflows/project_root.h"
#include "scan/scanner.h"
#include "ingest/rescan_diff.h"
#include "workflows/spec_node_sync.h"
#include "ingest/scope_classifier.h"

namespace quorvane::api::handlers::project_import {

namespace {

using errors::ApiError;
using scan::ScanResult;
namespace import_db = db::project_import;

constexpr std::string_view kPlaceholderPrefix = "[content withheld by Quorvane import: ";
constexpr std::string_view kPlaceholderFixed =
    "[content withheld by Quorvane import: the source file triggered prompt-injection heuristics and was not "
    "imported into agent-facing context. Review the file directly on disk.]";

std::unexpected<ApiError> refused(const QuorvaneError& error) { return std::unexpected(ApiError::from(error)); }

bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

ApiError not_a_directory(std::string_view path) {
  return ApiError::bad_request(fmt::format("repo path does not exist or is not a directory: {}", path));
}

ApiError no_connection(std::string_view project_id) {
  return ApiError::not_found(fmt::format("no repo_connection for project: {}", project_id));
}

Stored store_gaps(db::Connection& conn, std::string_view project_id, std::string_view scan_id, const ScanResult& scan) {
  for (const auto& gap : scan.gaps) {
    auto stored =
        import_db::create_ingestion_gap(conn, project_id, scan_id, gap.category, gap.description, gap.suggested_sources);
    if (!stored) return refused(stored.error());
  }
  return {};
}

bool blocked(std::string_view text) {
  return text::sanitizer::scan_for_injection(text).kind ==
         text::sanitizer::SanitizerVerdict::Kind::Blocked;
}

std::string trim_copy(std::string_view text) { return std::string(core::ascii::trim(text)); }

struct ScanOutcome {
  std::string scan_id;
  bool is_rescan = false;
};

// Everything the scan writes, in one transaction: the earlier pending items and gaps go, the
// new findings come, the connection ends "reviewing". Nothing stays on failure.
std::expected<ScanOutcome, ApiError> store_scan(db::Connection& conn, const import_db::RepoConnection& connection,
                                                const ScanResult& scan) {
  const std::string& project_id = connection.project_id;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(ApiError::internal(tx.error().message()));
  if (auto s = import_db::delete_pending_ingestion_items(conn, project_id); !s) return refused(s.error());
  if (auto s = import_db::delete_ingestion_gaps_for_project(conn, project_id); !s) return refused(s.error());
  auto scan_id = db::util::generate_id(conn);
  if (!scan_id) return std::unexpected(ApiError::internal(scan_id.error().display()));
  if (auto s = import_db::update_scan_status(conn, connection.id, "scanning"); !s) return refused(s.error());
  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return refused(nodes.error());
  // Every project carries nodes mirrored from its own spec (goal, constraints, ...): those are not
  // an earlier import, so a project holding only them gets a first scan.
  const bool is_rescan = std::ranges::any_of(
      *nodes, [](const auto& node) { return !workflows::spec_node_sync::is_synthetic_spec_node(node.name); });
  auto stored = is_rescan ? store_rescan_items(conn, project_id, *scan_id, scan)
                          : store_fresh_items(conn, project_id, *scan_id, scan);
  if (!stored) return std::unexpected(stored.error());
  if (auto s = import_db::update_scan_status(conn, connection.id, "reviewing"); !s) return refused(s.error());
  if (auto s = import_db::update_last_scanned(conn, connection.id); !s) return refused(s.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(ApiError::internal(committed.error().message()));
  return ScanOutcome{std::move(*scan_id), is_rescan};
}

// The scan on a thread of its own; an exception escaping it is the "panicked" answer.
std::expected<ScanResult, ApiError> run_scan(const std::string& root) {
  std::future<Result<ScanResult>> job;
  try {
    job = std::async(std::launch::async, [root] { return scan::scan_pass1(root); });
    auto scanned = job.get();
    if (!scanned) return std::unexpected(ApiError::internal(fmt::format("scan failed: {}", scanned.error().display())));
    return std::move(*scanned);
  } catch (const std::exception& e) {
    return std::unexpected(ApiError::internal(fmt::format("scan task panicked: {}", e.what())));
  }
}

}  // namespace

nlohmann::ordered_json to_json(const ScanResponse& response) {
  nlohmann::ordered_json out;
  out["scan_id"] = response.scan_id;
  out["items_count"] = response.items_count;
  out["gaps_count"] = response.gaps_count;
  out["is_rescan"] = response.is_rescan;
  return out;
}

Stored store_fresh_items(db::Connection& conn, std::string_view project_id, std::string_view scan_id,
                         const ScanResult& scan) {
  for (const auto& item : scan.items) {
    auto scope = ingest::scope_classifier::classify(item.category, item.source_path, conn, project_id);
    if (!scope) return refused(scope.error());
    auto stored = import_db::create_ingestion_item(conn, {.project_id = project_id,
                                                          .scan_id = scan_id,
                                                          .pass = 1,
                                                          .category = item.category,
                                                          .source_path = item.source_path,
                                                          .title = item.title,
                                                          .content = item.content,
                                                          .confidence = item.confidence,
                                                          .scope_level = scope->level,
                                                          .scope_name = scope->name});
    if (!stored) return refused(stored.error());
  }
  return store_gaps(conn, project_id, scan_id, scan);
}

Stored store_rescan_items(db::Connection& conn, std::string_view project_id, std::string_view scan_id,
                          const ScanResult& scan) {
  auto diff = ingest::rescan_diff::diff_against_existing(conn, project_id, scan.items);
  if (!diff) return refused(diff.error());
  for (const auto& annotated : diff->items) {
    const auto& item = annotated.item;
    auto scope = ingest::scope_classifier::classify(item.category, item.source_path, conn, project_id);
    if (!scope) return refused(scope.error());
    auto stored = import_db::create_ingestion_item_with_change_type(conn,
                                                                    {.project_id = project_id,
                                                                     .scan_id = scan_id,
                                                                     .pass = 1,
                                                                     .category = item.category,
                                                                     .source_path = item.source_path,
                                                                     .title = item.title,
                                                                     .content = item.content,
                                                                     .confidence = item.confidence,
                                                                     .scope_level = scope->level,
                                                                     .scope_name = scope->name},
                                                                    annotated.change_type);
    if (!stored) return refused(stored.error());
  }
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
    if (!stored) return refused(stored.error());
  }
  return store_gaps(conn, project_id, scan_id, scan);
}

Stored check_scan_project(db::Connection& conn, std::string_view scan_id, std::string_view project_id) {
  auto owners = import_db::scan_project_ids(conn, scan_id);
  if (!owners) return refused(owners.error());
  for (const auto& owner : *owners) {
    if (owner != project_id) {
      return std::unexpected(
          ApiError::bad_request(fmt::format("scan {} does not belong to project {}", scan_id, project_id)));
    }
  }
  return {};
}

std::string blocked_placeholder(std::string_view reason, std::string_view source_path) {
  const std::string head = trim_copy(reason.substr(0, reason.find(':')));
  std::string with_path = fmt::format(
      "{}{}]\n\nThe original file at `{}` triggered prompt-injection heuristics and was not imported into "
      "agent-facing context. Review the file directly on disk.",
      kPlaceholderPrefix, head, source_path);
  if (!blocked(with_path)) return with_path;
  std::string without_path = fmt::format(
      "{}{}]\n\nThe original file triggered prompt-injection heuristics and was not imported into agent-facing "
      "context. Review the file's mapping for its source path.",
      kPlaceholderPrefix, head);
  if (!blocked(without_path)) return without_path;
  return std::string(kPlaceholderFixed);
}

Response connect_repo(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "connect_repo";
  auto body = extract::json_body<ConnectRepoRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{std::string(kHandler)};
  if (!is_directory(body->path)) return support::refuse(kHandler, not_a_directory(body->path));
  {
    auto conn = state->db->lock();
    if (auto project = db::project::get_project(*conn, body->project_id); !project) {
      return support::refuse(kHandler, ApiError::from(project.error()));
    }
  }
  // A project connected before (its folder moved, or another folder chosen) takes the new
  // folder as its root, with its registry entry, rather than keeping the old one.
  auto changed = workflows::project_root::set_project_folder(*state, body->project_id, body->path, true);
  if (!changed) return support::refuse(kHandler, ApiError::from(changed.error()));
  if (!changed->connection) {
    return support::refuse(kHandler, ApiError::internal("repo_connection missing after connect"));
  }
  if (changed->changed && changed->previous) {
    workflows::ipc::project_folder_changed(state, body->project_id, changed->previous);
  }
  return support::record_response(201, *changed->connection);
}

Response get_repo_connection_by_project(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "get_repo_connection_by_project";
  const std::string project_id(request.param("project_id"));
  logging::Span span{std::string(kHandler), {{"project_id", project_id}}};
  app::state::CommittedRead conn(*state);
  auto found = import_db::get_repo_connection_by_project(*conn, project_id);
  if (!found) return support::refuse(kHandler, ApiError::from(found.error()));
  if (!*found) return support::refuse(kHandler, no_connection(project_id));
  return support::record_response(200, **found);
}

Response start_scan(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "start_scan";
  auto body = extract::json_body<StartScanRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{std::string(kHandler)};
  std::optional<import_db::RepoConnection> connection;
  {
    auto conn = state->db->lock();
    auto found = import_db::get_repo_connection_by_project(*conn, body->project_id);
    if (!found) return support::refuse(kHandler, ApiError::from(found.error()));
    if (!*found) return support::refuse(kHandler, no_connection(body->project_id));
    connection = std::move(*found);
  }
  if (!is_directory(connection->path)) return support::refuse(kHandler, not_a_directory(connection->path));
  auto scan = run_scan(connection->path);
  if (!scan) return support::refuse(kHandler, scan.error());

  std::expected<ScanOutcome, ApiError> outcome;
  {
    auto conn = state->db->lock();
    outcome = store_scan(*conn, *connection, *scan);
  }
  if (!outcome) return support::refuse(kHandler, outcome.error());
  return Response::json(201, to_json(ScanResponse{outcome->scan_id, scan->items.size(), scan->gaps.size(),
                                                  outcome->is_rescan}));
}

Response list_items(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "list_items";
  auto query = extract::query<ListItemsQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span{std::string(kHandler), {{"query", request.query}}};
  app::state::CommittedRead conn(*state);
  auto items = import_db::list_ingestion_items(*conn, query->scan_id, query->status);
  if (!items) return support::refuse(kHandler, ApiError::from(items.error()));
  return Response::json(200, nlohmann::ordered_json(*items));
}

Response get_import_review(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "get_import_review";
  auto query = extract::query<ImportReviewQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span{std::string(kHandler), {{"project_id", query->project_id}}};
  auto conn = state->db->lock();
  auto found = import_db::get_repo_connection_by_project(*conn, query->project_id);
  if (!found) return support::refuse(kHandler, ApiError::from(found.error()));
  if (!*found) return support::refuse(kHandler, no_connection(query->project_id));
  nlohmann::ordered_json answer;
  answer["project_id"] = query->project_id;
  answer["scan_status"] = (*found)->scan_status;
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
  auto conn = state->db->lock();
  if (auto s = import_db::update_ingestion_item_status(*conn, id, body->status, body->edited_content); !s) {
    return support::refuse(kHandler, ApiError::from(s.error()));
  }
  return Response::empty(200);
}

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
  auto gaps = import_db::list_ingestion_gaps(*conn, query->scan_id);
  if (!gaps) return support::refuse(kHandler, ApiError::from(gaps.error()));
  return Response::json(200, nlohmann::ordered_json(*gaps));
}

Response select_gaps(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "select_gaps";
  auto body = extract::json_body<SelectGapsRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{std::string(kHandler)};
  auto conn = state->db->lock();
  if (body->project_id) {
    if (auto owned = check_scan_project(*conn, body->scan_id, *body->project_id); !owned) {
      return support::refuse(kHandler, owned.error());
    }
  }
  // The old selection is cleared and the new one set together: no reader sees a half-made one.
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return support::refuse(kHandler, ApiError::from(tx.error()));
  if (auto s = import_db::select_ingestion_gaps(*conn, body->scan_id, body->gap_ids); !s) {
    return support::refuse(kHandler, ApiError::from(s.error()));
  }
  if (auto s = tx->commit(); !s) return support::refuse(kHandler, ApiError::from(s.error()));
  return Response::empty(200);
}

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
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& hook : *waiting) {
    nlohmann::ordered_json record;
    db::hook::to_json(record, hook);
    out.push_back(std::move(record));
  }
  return Response::json(200, out);
}

}  // namespace quorvane::api::handlers::project_import
