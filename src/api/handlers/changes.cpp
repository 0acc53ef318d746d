#include "api/handlers/changes.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/changes_types.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "core/ascii.h"
#include "db/project_import.h"
#include "db/util.h"
#include "logging/log.h"
#include "change_tracking/git_monitor.h"
#include "ingest/ingestion.h"
#include "change_tracking/sync_service.h"

namespace quorvane::api::handlers::changes {

namespace {

using errors::ApiError;
using namespace changes_types;

constexpr uint32_t kDefaultLimit = 50;
constexpr uint32_t kMaxLimit = 500;
constexpr std::array<std::string_view, 5> kClassifications = {"pending", "expected", "growth", "drift", "unknown"};
constexpr std::array<std::string_view, 4> kUserActions = {"pending", "accepted", "dismissed", "flagged"};

template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", values[i]);
  }
  return out + "]";
}

std::string_view trim_blank(std::string_view text) { return core::ascii::trim(text); }

// The change events one statement yields, mapped in order.
Result<std::vector<ChangeEvent>> read_events(db::Statement& stmt) {
  std::vector<ChangeEvent> events;
  while (true) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return events;
    auto event = row_to_change_event(stmt);
    if (!event) return fail(event.error());
    events.push_back(std::move(*event));
  }
}

Result<std::optional<ChangeEvent>> find_event(db::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(std::string(kChangeEventSelect) + " WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ChangeEvent>();
  auto event = row_to_change_event(*stmt);
  if (!event) return fail(event.error());
  return std::optional<ChangeEvent>(std::move(*event));
}

nlohmann::json params_json(const ChangeListParams& params) {
  auto optional = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
  return nlohmann::json{{"project_id", params.project_id},         {"classification", optional(params.classification)},
                        {"user_action", optional(params.user_action)}, {"since", optional(params.since)},
                        {"limit", optional(params.limit)},             {"offset", optional(params.offset)}};
}

Response database_refusal(std::string_view handler, const QuorvaneError& error) {
  return support::refuse(handler, ApiError::internal(error.message(), error));
}

ChangeSummary summary_of(const change_tracking::sync_service::SyncCounts& counts) {
  return ChangeSummary{counts.total, counts.expected,  counts.growth,
                       counts.drift, counts.unknown,   counts.total,
                       counts.drift + counts.unknown};
}

}  // namespace

Response list_changes(const app::StateHandle& state, Request& request) {
  auto params = extract::query<ChangeListParams>(request);
  if (!params) return std::move(params.error());
  logging::Span span("list_changes", {{"params", params_json(*params)}});

  const uint32_t limit = params->limit ? std::min(*params->limit, kMaxLimit) : kDefaultLimit;
  const uint32_t offset = params->offset.value_or(0);
  std::vector<std::string> conditions{"project_id = ?1"};
  std::vector<std::string> values{params->project_id};
  if (params->classification) {
    std::vector<std::string> pieces;
    std::string_view rest = *params->classification;
    while (true) {
      const auto comma = rest.find(',');
      auto piece = trim_blank(rest.substr(0, comma));
      if (!piece.empty()) pieces.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    for (const auto& piece : pieces) {
      if (std::find(kClassifications.begin(), kClassifications.end(), piece) == kClassifications.end()) {
        return support::refuse("list_changes", ApiError::bad_request(fmt::format(
                                                   "invalid classification '{}': must be one of {}", piece,
                                                   quoted_list(kClassifications))));
      }
    }
    if (!pieces.empty()) {
      std::vector<std::string> placeholders;
      for (auto& piece : pieces) {
        values.push_back(std::move(piece));
        placeholders.push_back(fmt::format("?{}", values.size()));
      }
      conditions.push_back(fmt::format("classification IN ({})", fmt::join(placeholders, ", ")));
    }
  }
  if (params->user_action) {
    values.push_back(*params->user_action);
    conditions.push_back(fmt::format("user_action = ?{}", values.size()));
  }
  if (params->since) {
    values.push_back(*params->since);
    conditions.push_back(fmt::format("timestamp >= ?{}", values.size()));
  }
  const std::size_t next = values.size() + 1;
  const std::string sql = fmt::format("{} WHERE {} ORDER BY timestamp DESC LIMIT ?{} OFFSET ?{}", kChangeEventSelect,
                                      fmt::join(conditions, " AND "), next, next + 1);

  Result<std::vector<ChangeEvent>> events = fail_other("not read");
  {
    app::state::CommittedRead conn(*state);
    auto stmt = conn->prepare(sql);
    if (!stmt) return database_refusal("list_changes", stmt.error());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto bound = stmt->bind(static_cast<int>(i + 1), values[i]); !bound) {
        return database_refusal("list_changes", bound.error());
      }
    }
    if (auto bound = stmt->bind(static_cast<int>(next), static_cast<int64_t>(limit)); !bound) {
      return database_refusal("list_changes", bound.error());
    }
    if (auto bound = stmt->bind(static_cast<int>(next + 1), static_cast<int64_t>(offset)); !bound) {
      return database_refusal("list_changes", bound.error());
    }
    events = read_events(*stmt);
  }
  if (!events) return database_refusal("list_changes", events.error());
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& event : *events) body.push_back(nlohmann::ordered_json(event));
  return Response::json(200, body);
}

Response change_summary(const app::StateHandle& state, Request& request) {
  auto params = extract::query<SummaryParams>(request);
  if (!params) return std::move(params.error());
  logging::Span span("change_summary", {{"params", nlohmann::json{{"project_id", params->project_id}}}});
  ChangeSummary summary;
  {
    app::state::CommittedRead conn(*state);
    auto stmt = conn->prepare(
        "SELECT COUNT(*), "
        "SUM(CASE WHEN classification = 'expected' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN classification = 'growth' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN classification = 'drift' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN classification = 'unknown' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN user_action = 'pending' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN user_action = 'pending' AND classification IN ('drift', 'unknown') THEN 1 ELSE 0 END) "
        "FROM change_event WHERE project_id = ?1");
    if (!stmt) return database_refusal("change_summary", stmt.error());
    if (auto bound = stmt->bind(1, params->project_id); !bound) return database_refusal("change_summary", bound.error());
    auto row = stmt->step();
    if (!row) return database_refusal("change_summary", row.error());
    std::array<uint32_t*, 7> slots = {&summary.total, &summary.expected,       &summary.growth,
                                      &summary.drift, &summary.unknown,        &summary.pending_review,
                                      &summary.pending_attention};
    for (int i = 0; i < 7; ++i) {
      auto value = stmt->optional_int64(i);
      if (!value) return database_refusal("change_summary", value.error());
      *slots[static_cast<std::size_t>(i)] = static_cast<uint32_t>(value->value_or(0));
    }
  }
  return Response::json(200, nlohmann::ordered_json(summary));
}

Response get_change(const app::StateHandle& state, Request& request) {
  auto id = extract::path_param<std::string>(request, "id");
  if (!id) return std::move(id.error());
  logging::Span span("get_change", {{"id", *id}, {"change_id", *id}});
  Result<std::optional<ChangeEvent>> found = fail_other("not read");
  {
    app::state::CommittedRead conn(*state);
    found = find_event(*conn, *id);
  }
  if (!found) return database_refusal("get_change", found.error());
  if (!*found) return support::refuse("get_change", ApiError::not_found(fmt::format("change_event not found: {}", *id)));
  return Response::json(200, nlohmann::ordered_json(**found));
}

Response set_change_action(const app::StateHandle& state, Request& request) {
  auto id = extract::path_param<std::string>(request, "id");
  if (!id) return std::move(id.error());
  auto body = extract::json_body<SetActionRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("set_change_action", {{"id", *id}, {"change_id", *id}});
  if (std::find(kUserActions.begin(), kUserActions.end(), body->user_action) == kUserActions.end()) {
    return support::refuse("set_change_action",
                           ApiError::bad_request(fmt::format("invalid user_action '{}': must be one of {}",
                                                             body->user_action, quoted_list(kUserActions))));
  }
  Result<std::optional<ChangeEvent>> found = fail_other("not read");
  {
    auto conn = state->db->lock();
    auto updated = conn->execute(
        "UPDATE change_event SET user_action = ?1, reviewed_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
        body->user_action, *id);
    if (!updated) return database_refusal("set_change_action", updated.error());
    if (conn->changes() == 0) {
      return support::refuse("set_change_action",
                             ApiError::not_found(fmt::format("change_event not found: {}", *id)));
    }
    found = find_event(*conn, *id);
  }
  if (!found) return database_refusal("set_change_action", found.error());
  if (!*found) return support::refuse("set_change_action", ApiError::not_found(fmt::format("change_event not found: {}", *id)));
  return Response::json(200, nlohmann::ordered_json(**found));
}

Response ingest_change(const app::StateHandle& state, Request& request) {
  auto id = extract::path_param<std::string>(request, "id");
  if (!id) return std::move(id.error());
  auto body = extract::json_body<IngestRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("ingest_change", {{"change_event_id", *id}});
  Result<IngestResult> result = fail_other("not run");
  {
    auto main_db = state->db->lock();
    auto version_db = state->version_db.lock();
    result = ingest::ingestion::ingest_change_event(*main_db, *version_db, *id, *body, "user");
  }
  if (!result) return support::refuse("ingest_change", ApiError::from(result.error()));
  return Response::json(200, nlohmann::ordered_json(*result));
}

Response trigger_manual_sync(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<SyncRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("trigger_manual_sync");

  std::optional<db::project_import::RepoConnection> connection;
  {
    auto conn = state->db->lock();
    auto found = db::project_import::get_repo_connection_by_project(*conn, body->project_id);
    if (!found) return support::refuse("trigger_manual_sync", ApiError::from(found.error()));
    connection = std::move(*found);
  }
  if (!connection) {
    return support::refuse("trigger_manual_sync", ApiError::not_found(fmt::format(
                                                      "no repo_connection for project: {}", body->project_id)));
  }

  // The repository is read without holding the database.
  auto changes = change_tracking::git_monitor::manual_sync(connection->path, body->project_id, body->since_commit);
  if (!changes) {
    return support::refuse("trigger_manual_sync",
                           ApiError::internal(fmt::format("git sync failed: {}", changes.error().display())));
  }

  SyncResult result;
  {
    auto conn = state->db->lock();
    auto batch_id = db::util::generate_id(*conn);
    if (!batch_id) {
      return support::refuse("trigger_manual_sync", ApiError::internal(batch_id.error().display(), batch_id.error()));
    }
    auto counts = change_tracking::sync_service::ingest_raw_changes(*conn, *changes, *batch_id);
    if (!counts) {
      return support::refuse("trigger_manual_sync",
                             ApiError::internal(fmt::format("ingest failed: {}", counts.error().display()), counts.error()));
    }
    result = SyncResult{std::move(*batch_id), counts->total, summary_of(*counts)};
  }
  return Response::json(201, nlohmann::ordered_json(result));
}

}  // namespace quorvane::api::handlers::changes
