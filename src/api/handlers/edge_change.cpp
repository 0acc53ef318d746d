/*
 * Lists proposed edge changes, runs the derivation on request and records a person's verdict on
 * one change. Accepting and rejecting share the review template and differ only in the decision
 * and in the callback that acts on the affected edge. The edge and the event's status change in
 * the same transaction, so neither can move without the other. Failures past request decoding are
 * logged and answered by refuse_edge_change.
 */
#include "api/handlers/edge_change.h"

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/common.h"
#include "app/state.h"
#include "context_engine/edges/deriver.h"
#include "core/free_memory.h"
#include "db/context_edge.h"
#include "db/edge_change_event.h"
#include "logging/log.h"

namespace quorvane::api::handlers::edge_change {

namespace {

using errors::ApiError;
namespace events = db::edge_change_event;

// The status is optional so that a missing one can be told from an empty one: missing means
// "pending", while an empty text is refused.
struct ListEdgeChangesQuery {
  std::optional<std::string> status;
  template <typename R>
  void read(R& r) {
    r.optional("status", status);
  }
};

// Takes the finished ApiError, so the logged failure and the answered one are the same.
Response refuse_edge_change(const ApiError& error) {
  errors::log_answer("edge change request failed", error);
  return error.into_response();
}

// Deleting an edge fails with a not-found error only for an edge that is not there.
bool is_missing_edge(const QuorvaneError& error) { return error.is_not_found(); }

// Reviews one event inside one transaction; `settle_edge` acts on the event's prior edge of a
// removal, before the review is recorded.
template <typename SettleEdge>
Response review(const app::StateHandle& state, Request& request, const char* handler, events::ReviewDecision decision,
                SettleEdge settle_edge) {
  const std::string id(request.param("id"));
  logging::Span span(handler, {{"id", id}});
  const std::string reviewer = common::extract_actor(request.headers).kind;
  // Declared outside the block so that the lock is released before the failure is logged and the
  // answer built.
  std::expected<void, ApiError> outcome;
  {
    auto conn = state->db->lock();
    // The lambda gives every failure one way out. An early return leaves tx uncommitted, and tx is
    // destroyed while conn is still locked.
    outcome = [&]() -> std::expected<void, ApiError> {
      auto tx = db::Transaction::begin(*conn);
      if (!tx) return std::unexpected(ApiError::internal(fmt::format("tx: {}", tx.error().message()), tx.error()));
      auto event = events::get_edge_change_event(*conn, id);
      if (!event) return std::unexpected(ApiError::from(event.error()));
      // Both conditions are needed: an added edge, or a removal whose edge id is absent, skips the
      // callback and only gets its review recorded.
      if (event->action == "remove" && event->prior_edge_id) {
        if (auto settled = settle_edge(*conn, *event->prior_edge_id); !settled) return settled;
      }
      // An event that was already reviewed is turned down here, after settle_edge may have changed
      // the edge. Only the shared transaction undoes that change, so the two steps must not be
      // split.
      if (auto marked = events::mark_edge_change_event(*conn, id, decision, reviewer); !marked) {
        return std::unexpected(ApiError::from(marked.error()));
      }
      if (auto committed = tx->commit(); !committed) {
        const auto& error = committed.error();
        return std::unexpected(ApiError::internal(fmt::format("commit: {}", error.message()), error));
      }
      return {};
    }();
  }
  if (!outcome) return refuse_edge_change(outcome.error());
  return Response::empty(204);
}

}  // namespace

Response list_edge_changes(const app::StateHandle& state, Request& request) {
  const std::string project_id(request.param("project_id"));
  logging::Span span("list_edge_changes", {{"query", request.query}, {"project_id", project_id}});
  auto query = extract::query<ListEdgeChangesQuery>(request);
  if (!query) return std::move(query.error());
  // With no status the value becomes "pending" and passes; "accepted" or an empty text reaches the
  // 400 below before the database is read.
  const std::string status = query->status.value_or("pending");
  if (status != "pending") {
    return refuse_edge_change(
        ApiError::bad_request(fmt::format("only status=pending is supported in v1, got {}", status)));
  }
  // Kept outside the block so that the read connection is given up before the JSON is built.
  Result<std::vector<events::EdgeChangeEvent>> pending;
  {
    app::state::CommittedRead conn(*state);
    pending = events::list_pending_edge_change_events(*conn, project_id);
  }
  if (!pending) return refuse_edge_change(ApiError::from(pending.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& event : *pending) out.push_back(nlohmann::ordered_json(event));
  return Response::json(200, out);
}

Response rederive_edges(const app::StateHandle& state, Request& request) {
  const std::string project_id(request.param("project_id"));
  logging::Span span("rederive_edges", {{"project_id", project_id}});
  const auto deriver = context_engine::edges::deriver::EdgeDeriver::with_default_signals();
  // The lock is held only to read and to write: the walk and the signals run without it.
  const context_engine::edges::deriver::WithDb with_db = [&state](const std::function<void(db::Connection&)>& use) {
    auto conn = state->db->lock();
    use(*conn);
  };
  auto result = deriver.derive_full(with_db, project_id, context_engine::topology::DeriveTrigger::Manual);
  // The derivation's buffers are freed by now; the allocator keeps their pages unless told.
  give_back_free_memory();
  // Tested after the memory is given back, so a failed derivation releases its pages as well.
  if (!result) return refuse_edge_change(ApiError::from(result.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["run_id"] = result->run_id;
  out["edges_added"] = result->edges_added;
  out["edges_refreshed"] = result->edges_refreshed;
  out["removals_proposed"] = result->removals_proposed;
  out["candidates_below_threshold"] = result->candidates_below_threshold;
  // Errors met during a run that still produced a result are reported here beside the counters,
  // with status 200. A caller must read this list as well as the status.
  out["errors"] = result->errors;
  return Response::json(200, out);
}

Response accept_edge_change(const app::StateHandle& state, Request& request) {
  return review(state, request, "accept_edge_change", events::ReviewDecision::Accepted,
                [](db::Connection& conn, const std::string& edge_id) -> std::expected<void, ApiError> {
                  // An edge deleted in the meantime leaves only the review to record; any other
                  // failure must not be recorded as an accepted removal.
                  auto deleted = db::context_edge::delete_context_edge(conn, edge_id);
                  // A not-found error falls through to success, so the event is still marked
                  // accepted. Other errors are wrapped as internal, which fixes the answer at 500
                  // instead of letting the error choose its own status.
                  if (!deleted && !is_missing_edge(deleted.error())) {
                    return std::unexpected(ApiError::internal(deleted.error().display(), deleted.error()));
                  }
                  return {};
                });
}

// Turning the edge into a manual one is what makes the refusal last, because the next derivation
// could otherwise propose the same removal again.
Response reject_edge_change(const app::StateHandle& state, Request& request) {
  return review(state, request, "reject_edge_change", events::ReviewDecision::Rejected,
                [](db::Connection& conn, const std::string& edge_id) -> std::expected<void, ApiError> {
                  auto promoted = db::context_edge::promote_auto_to_manual(conn, edge_id);
                  // Unlike acceptance, no failure is forgiven: any error from the promotion ends
                  // the review with the event still pending.
                  if (!promoted) return std::unexpected(ApiError::from(promoted.error()));
                  return {};
                });
}

}  // namespace quorvane::api::handlers::edge_change
