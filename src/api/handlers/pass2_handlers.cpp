/*
 * Prices and runs the second analysis pass over the gaps found in a project scan. The estimate
 * reads the gaps and applies a fixed token figure per category, without calling the gateway. A run
 * first plans under the database lock, then handles the gaps one after another: build the input,
 * ask the gateway, parse the answer, store the findings. The lock is released during gateway
 * calls, and each gap is committed by itself, so a failure midway keeps the gaps already stored
 * and a repeated run takes up the rest.
 */
#include "api/handlers/pass2_handlers.h"

#include <filesystem>

#include <fmt/format.h>

#include "api/extract.h"
#include "api/handlers/common.h"
#include "api/handlers/handler_support.h"
#include "api/handlers/llm.h"
#include "core/folder_identity.h"
#include "db/project_import.h"
#include "logging/log.h"
#include "scan/pass2_dispatch.h"
#include "ingest/scope_classifier.h"
#include "workflows/import_scan.h"

namespace quorvane::api::handlers::pass2_handlers {

namespace {

using errors::ApiError;
using db::project_import::IngestionGap;

// One gap's findings stored and the gap marked processed, together.
std::expected<uint64_t, ApiError> store_gap_results(db::Connection& conn, const RunPass2Request& body,
                                                    const IngestionGap& gap,
                                                    const std::vector<scan::pass2_analysis::Pass2ResultItem>& items) {
  // Every error return below leaves before commit(), so the items and the processed mark take
  // effect together or not at all.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(ApiError::internal(tx.error().message(), tx.error()));
  uint64_t created = 0;
  for (const auto& item : items) {
    auto stored = ingest::scope_classifier::create_classified_item(conn, {.project_id = body.project_id,
                                                                          .scan_id = body.scan_id,
                                                                          .pass = 2,
                                                                          .category = item.category,
                                                                          .source_path = item.source_path,
                                                                          .title = item.title,
                                                                          .content = item.content,
                                                                          .confidence = item.confidence});
    if (!stored) return std::unexpected(ApiError::from(stored.error()));
    ++created;
  }
  // Also reached with no items: a gap whose answer held no findings is marked processed and adds 0
  // to the count.
  if (auto marked = db::project_import::mark_ingestion_gap_processed(conn, gap.id); !marked) {
    return std::unexpected(ApiError::internal(marked.error().message(), marked.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(ApiError::internal(committed.error().message(), committed.error()));
  }
  return created;
}

// All that a run needs from the database at its start, copied out so that the lock can be
// released. already_processed tells a finished selection from an empty one.
struct RunPlan {
  std::vector<IngestionGap> to_run;
  std::size_t already_processed = 0;
  std::string root;
};

// Checks that the scan belongs to the project before reading its gaps, then sorts the selected
// ones. The caller must hold the database lock behind `conn`.
std::expected<RunPlan, ApiError> plan_run(db::Connection& conn, const RunPass2Request& body) {
  if (auto owned = workflows::import_scan::check_scan_project(conn, body.scan_id, body.project_id); !owned) {
    return std::unexpected(ApiError::from(owned.error()));
  }
  auto gaps = db::project_import::list_ingestion_gaps(conn, body.scan_id);
  if (!gaps) return std::unexpected(ApiError::from(gaps.error()));
  RunPlan plan;
  for (auto& gap : *gaps) {
    // Unselected gaps are not counted at all. Of three gaps, one unselected, one selected and
    // processed, one selected and open, to_run gets 1 and already_processed becomes 1.
    if (gap.selected == 0) continue;
    if (gap.processed_at) {
      ++plan.already_processed;
    } else {
      plan.to_run.push_back(std::move(gap));
    }
  }
  // Looked up even when to_run is empty, so a project without a repository connection is answered
  // with not found before the selection is judged.
  auto connection = db::project_import::get_repo_connection_by_project(conn, body.project_id);
  if (!connection) return std::unexpected(ApiError::from(connection.error()));
  // Two levels: the outer value reports a failed query, the inner one a project that has no
  // connection.
  if (!*connection) {
    return std::unexpected(ApiError::not_found(fmt::format("no repo_connection for project: {}", body.project_id)));
  }
  plan.root = (*connection)->path;
  // The files are read from the folder as it was checked: a folder swapped for a link since reads
  // as nothing (repo::RepoRoot).
  if (auto identity = db::project_import::read_folder_identity(conn, body.project_id); identity && *identity) {
    core::folder_identity::remember(plan.root, **identity);
  }
  return plan;
}

}  // namespace

nlohmann::ordered_json to_json(const Pass2Estimate& estimate) {
  // Created as an array explicitly, so a scan without gaps yields [] and not null.
  nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
  for (const auto& gap : estimate.gap_estimates) {
    nlohmann::ordered_json one;
    one["gap_id"] = gap.gap_id;
    one["category"] = gap.category;
    one["description"] = gap.description;
    one["tokens"] = gap.tokens;
    one["estimated_cost_usd"] = gap.estimated_cost_usd;
    gaps.push_back(std::move(one));
  }
  nlohmann::ordered_json out;
  out["total_tokens"] = estimate.total_tokens;
  out["estimated_cost_usd"] = estimate.estimated_cost_usd;
  out["gap_estimates"] = std::move(gaps);
  return out;
}

nlohmann::ordered_json to_json(const Pass2Response& response) {
  nlohmann::ordered_json out;
  out["items_created"] = response.items_created;
  out["tokens_used"] = response.tokens_used;
  return out;
}

// Fixed planning figures per category, not measurements; an unlisted category counts as 3000. The
// actual usage comes from the gateway during a run.
int64_t estimated_tokens(std::string_view category) {
  if (category == "doc") return 2000;
  if (category == "architecture") return 4000;
  if (category == "relationship") return 3500;
  return 3000;
}

// Scales the rate per million: 2000 tokens cost 0.002 of it. Zero or negative counts cost nothing.
double cost_usd(int64_t tokens) {
  if (tokens <= 0) return 0.0;
  return static_cast<double>(tokens) * kUsdPerMillionTokens / 1'000'000.0;
}

Response estimate_pass2(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "estimate_pass2";
  auto query = extract::query<EstimateQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span{std::string(kHandler), {{"query", request.query}}};
  Pass2Estimate estimate;
  {
    // Held just for this block; the answer is built after the lock is released. Every gap of the
    // scan is counted, whether or not it is selected or processed.
    auto conn = state->db->lock();
    auto gaps = db::project_import::list_ingestion_gaps(*conn, query->scan_id);
    if (!gaps) return support::refuse(kHandler, ApiError::from(gaps.error()));
    for (const auto& gap : *gaps) {
      const int64_t tokens = estimated_tokens(gap.category);
      estimate.total_tokens += tokens;
      estimate.gap_estimates.push_back({gap.id, gap.category, gap.description, tokens, cost_usd(tokens)});
    }
  }
  // Computed from the token sum: one "doc" and one "architecture" gap make 2000 + 4000 = 6000
  // tokens, priced once.
  estimate.estimated_cost_usd = cost_usd(estimate.total_tokens);
  return Response::json(200, to_json(estimate));
}

Response run_pass2(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "run_pass2";
  auto body = extract::json_body<RunPass2Request>(request);
  if (!body) return std::move(body.error());
  logging::Span span{std::string(kHandler)};
  const auto bearer = common::extract_bearer(request.headers);
  // Declared outside the block so that the plan outlives the lock taken inside it.
  std::expected<RunPlan, ApiError> plan;
  {
    auto conn = state->db->lock();
    plan = plan_run(*conn, *body);
  }
  if (!plan) return support::refuse(kHandler, plan.error());
  // Three cases: open gaps are run; if all selected gaps are already processed, the loop below
  // does nothing and the answer is 200 with zero counts; if nothing is selected, the request is
  // refused.
  if (!plan->to_run.empty()) {
    logging::info("starting Pass2 run", {{"scan_id", body->scan_id},
                                         {"to_run", plan->to_run.size()},
                                         {"already_processed", plan->already_processed}});
  } else if (plan->already_processed == 0) {
    return support::refuse(kHandler, ApiError::bad_request(std::string(kNoGapsSelected)));
  }
  // Comes after the plan, so errors in the request are reported ahead of a missing gateway. It
  // also applies when no gap is left to run.
  if (!state->gateway) return support::refuse(kHandler, ApiError::service_unavailable(std::string(llm::kServiceNotConfigured)));
  const app::state::GatewayClient client = *state->gateway;

  Pass2Response response;
  for (const auto& gap : plan->to_run) {
    auto input = scan::pass2_dispatch::build_input_for_gap(gap.category, gap.suggested_sources, plan->root);
    // With the caller's bearer the call is made under that token, otherwise with the client's own
    // credentials. A failure is not retried here; it ends the run.
    auto answer = bearer ? client.invoke_with_token(input.feature, *bearer, input.input, input.context, std::nullopt)
                         : client.invoke(input.feature, input.input, input.context);
    if (!answer) {
      return support::refuse(kHandler, ApiError::internal(fmt::format("gateway invoke failed: {}", answer.error().display())));
    }
    // Summed over the gaps of this run; tokens spent on gaps processed earlier are not included.
    response.tokens_used += answer->usage.tokens_consumed;
    // Parsed before the lock is taken, so an unusable answer stores nothing and leaves the gap
    // open for another run.
    auto items = scan::pass2_dispatch::parse_response_for_gap(gap.category, answer->result);
    if (!items) {
      return support::refuse(kHandler, ApiError::internal(fmt::format("parse response failed: {}", items.error().display())));
    }
    std::expected<uint64_t, ApiError> stored;
    {
      // Taken anew for each gap and held just while storing, so a slow gateway answer does not
      // block other users of the database.
      auto conn = state->db->lock();
      stored = store_gap_results(*conn, *body, gap, *items);
    }
    if (!stored) return support::refuse(kHandler, stored.error());
    response.items_created += *stored;
  }
  return Response::json(200, to_json(response));
}

}  // namespace quorvane::api::handlers::pass2_handlers
