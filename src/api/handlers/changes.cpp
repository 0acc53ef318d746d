/*
 * Serves the review of recorded change events: listing, counting, showing one, setting its review
 * action, ingesting it, and recording a range of commits as new events. The handlers parse their
 * input, open a span, and use the database in an inner block, with the result declared ahead of it
 * so that the lock or read connection is gone before the answer is built. Plain reads use a
 * CommittedRead, writes take the main lock, and ingestion takes the version database's lock as
 * well. The manual sync takes the main lock twice, with the repository read in between.
 */
#include "api/handlers/changes.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/changes_types.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "core/ascii.h"
#include "db/change_event.h"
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
// The accepted spellings are compared exactly, so "Drift" is refused. The order here is also the
// order shown in the error text.
constexpr std::array<std::string_view, 5> kClassifications = {"pending", "expected", "growth", "drift", "unknown"};
constexpr std::array<std::string_view, 4> kUserActions = {"pending", "accepted", "dismissed", "flagged"};

// Values are quoted without escaping, which is enough for the plain words in the two lists above.
// The values a and b give ["a", "b"].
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

// Absent parameters are logged as null, so the span has the same keys for each request. The limit
// shown is the one sent, before it is defaulted or cut.
nlohmann::json params_json(const ChangeListParams& params) {
  auto optional = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
  return nlohmann::json{{"project_id", params.project_id},         {"classification", optional(params.classification)},
                        {"user_action", optional(params.user_action)}, {"since", optional(params.since)},
                        {"limit", optional(params.limit)},             {"offset", optional(params.offset)}};
}

// Gives 500 whatever the kind of error, unlike ApiError::from, which answers 404 for a missing
// project, for example.
Response database_refusal(std::string_view handler, const QuorvaneError& error) {
  return support::refuse(handler, ApiError::internal(error.message(), error));
}

// Sums up a batch that was just recorded, so the whole total counts as waiting for review. With 4
// expected, 3 growth, 2 drift and 1 unknown out of 10, pending_review is 10 and pending_attention
// is 2 + 1 = 3. The values are positional and must follow the field order of ChangeSummary.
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

  // A missing limit becomes 50, 200 stays 200, and 9000 is cut to 500 without an error. A limit of
  // 0 is passed on as 0.
  const uint32_t limit = params->limit ? std::min(*params->limit, kMaxLimit) : kDefaultLimit;
  const uint32_t offset = params->offset.value_or(0);
  db::change_event::ListFilter filter{.project_id = params->project_id,
                                      .classifications = {},
                                      .user_action = params->user_action,
                                      .since = params->since,
                                      .limit = limit,
                                      .offset = offset};
  // Splits the text at commas, trims each piece and drops empty ones: "drift, ,growth" gives drift
  // and growth. A text of commas alone gives no piece, which leaves the same filter as a missing
  // parameter.
  if (params->classification) {
    std::string_view rest = *params->classification;
    while (true) {
      const auto comma = rest.find(',');
      auto piece = trim_blank(rest.substr(0, comma));
      if (!piece.empty()) filter.classifications.emplace_back(piece);
      // This test must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed
      // and the loop would never end. The last piece is already stored here, since substr with
      // npos takes all that remains.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // The check runs before the database is opened. One bad piece refuses the whole request, and
    // the message names the first one found.
    for (const auto& piece : filter.classifications) {
      if (std::find(kClassifications.begin(), kClassifications.end(), piece) == kClassifications.end()) {
        return support::refuse("list_changes", ApiError::bad_request(fmt::format(
                                                   "invalid classification '{}': must be one of {}", piece,
                                                   quoted_list(kClassifications))));
      }
    }
  }

  // A placeholder that the query below replaces before it is tested. Because it starts as a
  // failure, a path that skipped the query would answer an error and not an empty list.
  Result<std::vector<ChangeEvent>> events = fail_other("not read");
  {
    app::state::CommittedRead conn(*state);
    events = db::change_event::list_change_events(*conn, filter);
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
  Result<db::change_event::Counts> counts = fail_other("not read");
  {
    app::state::CommittedRead conn(*state);
    counts = db::change_event::count_change_events(*conn, params->project_id);
  }
  if (!counts) return database_refusal("change_summary", counts.error());
  // Positional, in the field order of ChangeSummary. Unlike in summary_of, the two pending numbers
  // come from the database count and are not derived from the total, since stored events may
  // already have been acted on.
  const ChangeSummary summary{counts->total,          counts->expected, counts->growth,
                              counts->drift,          counts->unknown,  counts->pending_review,
                              counts->pending_attention};
  return Response::json(200, nlohmann::ordered_json(summary));
}

Response get_change(const app::StateHandle& state, Request& request) {
  auto id = extract::path_param<std::string>(request, "id");
  if (!id) return std::move(id.error());
  logging::Span span("get_change", {{"id", *id}, {"change_id", *id}});
  Result<std::optional<ChangeEvent>> found = fail_other("not read");
  {
    app::state::CommittedRead conn(*state);
    found = db::change_event::find_change_event(*conn, *id);
  }
  // Two levels are tested in turn: the outer one is a query that failed (500), the inner one a
  // query that worked but found no event (404). Only then is the double dereference below valid.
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
  // Compared as sent, without trimming, so "accepted" followed by a space is refused. This happens
  // before the lock is taken.
  if (std::find(kUserActions.begin(), kUserActions.end(), body->user_action) == kUserActions.end()) {
    return support::refuse("set_change_action",
                           ApiError::bad_request(fmt::format("invalid user_action '{}': must be one of {}",
                                                             body->user_action, quoted_list(kUserActions))));
  }
  Result<std::optional<ChangeEvent>> found = fail_other("not read");
  {
    // The update and the re-read share one hold of the lock, so the event in the answer is as this
    // request left it, not as a later writer did.
    auto conn = state->db->lock();
    auto updated = db::change_event::set_user_action(*conn, *id, body->user_action);
    if (!updated) return database_refusal("set_change_action", updated.error());
    // The query worked but no event has this id; returning here also skips the re-read.
    if (!*updated) {
      return support::refuse("set_change_action",
                             ApiError::not_found(fmt::format("change_event not found: {}", *id)));
    }
    found = db::change_event::find_change_event(*conn, *id);
  }
  // The re-read can fail or come back empty on its own, so both cases are tested again although
  // the update succeeded.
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
    // The main database is locked first, then the version database. Code that needs both must keep
    // this order, or two threads could each hold one lock and wait for the other. Both are held
    // until ingestion has finished, since it works on both connections.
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

  // Moved out of the block so that its path can still be used once the lock is released.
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
    // A second hold of the lock, covering the batch id and the recording of the changes. The
    // connection looked up earlier is not checked again.
    auto conn = state->db->lock();
    // The id is drawn through the open connection, so it needs the lock. It is made even when the
    // repository gave no changes.
    auto batch_id = db::util::generate_id(*conn);
    if (!batch_id) {
      return support::refuse("trigger_manual_sync", ApiError::internal(batch_id.error().display(), batch_id.error()));
    }
    auto counts = change_tracking::sync_service::ingest_raw_changes(*conn, *changes, *batch_id);
    if (!counts) {
      return support::refuse("trigger_manual_sync",
                             ApiError::internal(fmt::format("ingest failed: {}", counts.error().display()), counts.error()));
    }
    // The id is moved only now, after ingest_raw_changes has used it. changes_detected and the
    // summary's total are both counts->total, so they agree.
    result = SyncResult{std::move(*batch_id), counts->total, summary_of(*counts)};
  }
  // Answers 201 where the other handlers here answer 200, and does so even when the total is 0.
  return Response::json(201, nlohmann::ordered_json(result));
}

}  // namespace quorvane::api::handlers::changes
