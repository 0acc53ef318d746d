/*
 * Runs the enforcement derivation, settles the proposals it produces and reports coverage. A run
 * turns project data into a gateway request and the parsed reply into pending proposals, which are
 * later accepted or rejected one at a time. The run tags each failure with its step, and
 * derive_error turns that into the HTTP answer. Settling works on a connection the caller has
 * locked, so the pending test and the writes after it belong to one hold of the lock.
 */
#include "api/handlers/enforcement.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/common.h"
#include "api/handlers/handler_support.h"
#include "db/savepoint.h"
#include "logging/log.h"
#include "enforcement/coverage.h"
#include "enforcement/derivation.h"

namespace quorvane::api::handlers::enforcement {

namespace {

namespace derivation = quorvane::enforcement::derivation;
using db::enforcement_proposal::EnforcementProposal;
using errors::ApiError;
using quorvane::enforcement::apply::ApplyOutcome;

// Matched exactly, so "Import" is refused. The error text in derive spells out the same three
// words and has to change along with this list.
constexpr std::array<std::string_view, 3> kSources = {"import", "novicoder", "manual"};
constexpr std::string_view kServiceNotConfigured = "LLM service not configured";

std::string debug_text(std::string_view text) { return fmt::format("{:?}", text); }

// Separates a missing value, None, from an empty one, Some("").
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

// The gate for both accepting and rejecting, which keeps a proposal from being settled twice. The
// caller must keep the connection locked until the new status is written, or the answer given here
// may be out of date.
Result<EnforcementProposal> pending_proposal(db::Connection& conn, std::string_view id) {
  auto proposal = db::enforcement_proposal::get_proposal(conn, id);
  if (!proposal) return fail(proposal.error());
  if (proposal->status != "pending") {
    return fail(QuorvaneError::invalid(fmt::format("invalid proposal state: enforcement proposal {} is not pending (status: {})",
                                                   proposal->id, proposal->status)));
  }
  return proposal;
}

DerivationFailure failure(DerivationStep step, QuorvaneError error) {
  // The text has to be taken before error is moved into the result on the next line.
  std::string text = error.display();
  return DerivationFailure{step, std::move(text), std::move(error)};
}

// Gateway and Parse failures get a fixed 500 with a prefix naming the step. The other two steps
// leave the switch and let the stored error choose the status, for example a 404 for an unknown
// project.
ApiError derive_error(const DerivationFailure& failed) {
  switch (failed.step) {
    case DerivationStep::Gateway: return ApiError::internal("gateway invoke failed: " + failed.text);
    case DerivationStep::Parse: return ApiError::internal("parse derivation response failed: " + failed.text);
    case DerivationStep::BuildInput:
    case DerivationStep::Store: break;
  }
  // Dereferences the optional without a test. That holds because run_derivation builds BuildInput
  // and Store failures through failure(), which always sets the error; a new step that leaves it
  // empty needs its own case above.
  return ApiError::from(*failed.error);
}

// Shared by both coverage handlers, which must settle the project id first.
Response coverage_answer(std::string_view handler, const app::StateHandle& state, std::string_view project_id) {
  app::state::CommittedRead conn(*state);
  auto coverage = quorvane::enforcement::coverage::enforcement_coverage(*conn, project_id);
  if (!coverage) return support::refuse(handler, ApiError::from(coverage.error()));
  return Response::json(200, nlohmann::ordered_json(*coverage));
}

}  // namespace

std::string DeriveRequest::debug() const {
  return fmt::format("DeriveRequest {{ project_id: {}, source: {} }}", debug_text(project_id), debug_text(source));
}
std::string ListProposalsQuery::debug() const {
  return fmt::format("ListProposalsQuery {{ project_id: {}, status: {} }}", debug_text(project_id), optional_debug(status));
}
std::string ProposalIdRequest::debug() const { return fmt::format("ProposalIdRequest {{ id: {} }}", debug_text(id)); }
std::string CoverageQuery::debug() const { return fmt::format("CoverageQuery {{ project_id: {} }}", debug_text(project_id)); }
std::string CoverageMcpQuery::debug() const {
  return fmt::format("CoverageMcpQuery {{ project_id: {} }}", optional_debug(project_id));
}

// ---- The derivation run ---------------------------------------------------------------------

std::expected<DerivationOutcome, DerivationFailure> run_derivation(app::AppState& state,
                                                                   const gateway::GatewayClient& gateway,
                                                                   std::string_view project_id, std::string_view source,
                                                                   const std::optional<std::string>& bearer) {
  // Lives outside the locked block because the gateway call and the parser both need it after the
  // lock is gone. The optional lets it be declared empty and filled inside.
  std::optional<derivation::DerivationInput> input;
  {
    auto conn = state.db->lock();
    auto built = derivation::build_input(*conn, project_id);
    if (!built) return std::unexpected(failure(DerivationStep::BuildInput, std::move(built.error())));
    input = std::move(*built);
  }

  // The choice rests on whether a bearer is present at all, not on what it contains. With one, the
  // call is made with the caller's token; without one, with the gateway's own.
  auto answer = bearer ? gateway.invoke_with_token(derivation::kFeature, *bearer, input->document, std::nullopt, std::nullopt)
                       : gateway.invoke(derivation::kFeature, input->document, std::nullopt);
  // Only the text is kept and the error stays empty, so code handling a failure must look at step
  // before it touches error.
  if (!answer) return std::unexpected(DerivationFailure{DerivationStep::Gateway, answer.error().display(), std::nullopt});

  // The reply is parsed together with the texts of the same input that was sent, so input must not
  // be rebuilt between the call and this line.
  auto proposals = derivation::parse_derivation_response(answer->result, input->texts);
  if (!proposals) return std::unexpected(failure(DerivationStep::Parse, std::move(proposals.error())));

  // The lock is taken again only once the reply has parsed, so any earlier failure leaves the
  // existing pending proposals untouched. A reply that parses to no proposals still reaches
  // replace_pending, with an empty list.
  auto conn = state.db->lock();
  auto stored = db::enforcement_proposal::replace_pending(*conn, project_id, source, *proposals);
  if (!stored) return std::unexpected(failure(DerivationStep::Store, std::move(stored.error())));
  return DerivationOutcome{*stored, answer->usage.tokens_consumed};
}

// ---- Acceptance and rejection ---------------------------------------------------------------

Result<ApplyOutcome> accept_pending_proposal(db::Connection& conn, std::string_view id) {
  // A savepoint can nest, so this also works when the caller already has a transaction open.
  // Returning a failure from the lambda is what undoes the steps before it.
  return db::savepoint::in_savepoint(conn, "enforcement_accept", [&]() -> Result<ApplyOutcome> {
    auto proposal = pending_proposal(conn, id);
    if (!proposal) return fail(proposal.error());
    auto outcome = quorvane::enforcement::apply::apply_proposal(conn, *proposal);
    if (!outcome) return fail(outcome.error());
    // Runs for every successful outcome, AlreadyMapped included: a proposal whose mapping already
    // exists is accepted too and stops being pending.
    if (auto marked = db::enforcement_proposal::set_status(conn, proposal->id, "accepted"); !marked) {
      return fail(marked.error());
    }
    return *outcome;
  });
}

// Needs no savepoint of its own, since the status is the only thing written after the check.
Result<EnforcementProposal> reject_pending_proposal(db::Connection& conn, std::string_view id) {
  auto proposal = pending_proposal(conn, id);
  if (!proposal) return fail(proposal.error());
  return db::enforcement_proposal::set_status(conn, proposal->id, "rejected");
}

// ---- Handlers -------------------------------------------------------------------------------

Response derive(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "derive";
  auto body = extract::json_body<DeriveRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span(std::string(kHandler), {{"body", body->debug()}});
  if (std::find(kSources.begin(), kSources.end(), body->source) == kSources.end()) {
    return support::refuse(kHandler, ApiError::bad_request(fmt::format(
                                         "invalid source '{}': must be import, novicoder, or manual", body->source)));
  }
  // Tested before any database work, so without a gateway the project is not even looked up.
  if (!state->gateway) return support::refuse(kHandler, ApiError::service_unavailable(std::string(kServiceNotConfigured)));
  // A copy, so the run keeps its own client object for the whole blocking call and does not reach
  // back into the shared state for it.
  const gateway::GatewayClient gateway = *state->gateway;
  auto bearer = common::extract_bearer(request.headers);
  auto derived = run_derivation(*state, gateway, body->project_id, body->source, bearer);
  if (!derived) return support::refuse(kHandler, derive_error(derived.error()));
  nlohmann::ordered_json answer;
  answer["proposals_created"] = derived->proposals_created;
  answer["tokens_used"] = derived->tokens_used;
  return Response::json(200, answer);
}

Response list_proposals(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "list_proposals";
  auto query = extract::query<ListProposalsQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span(std::string(kHandler), {{"query", query->debug()}});
  app::state::CommittedRead conn(*state);
  auto proposals = db::enforcement_proposal::list_by_project(*conn, query->project_id, query->status);
  if (!proposals) return support::refuse(kHandler, ApiError::from(proposals.error()));
  // An explicit array, so that no matches answer [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& proposal : *proposals) out.push_back(nlohmann::ordered_json(proposal));
  return Response::json(200, out);
}

Response accept_proposal(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "accept_proposal";
  auto body = extract::json_body<ProposalIdRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span(std::string(kHandler), {{"body", body->debug()}});
  // Held until the handler returns, so no other user of this lock can settle the same proposal
  // between the pending test and the status change.
  auto conn = state->db->lock();
  auto outcome = accept_pending_proposal(*conn, body->id);
  if (!outcome) return support::refuse(kHandler, ApiError::from(outcome.error()));
  nlohmann::ordered_json answer;
  answer["applied"] = *outcome == ApplyOutcome::Applied;
  // The key is present in both cases. A fresh mapping answers {"applied": true, "note": null}, an
  // existing one {"applied": false, "note": "already mapped"}.
  answer["note"] = *outcome == ApplyOutcome::AlreadyMapped ? nlohmann::ordered_json("already mapped") : nullptr;
  return Response::json(200, answer);
}

Response reject_proposal(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "reject_proposal";
  auto body = extract::json_body<ProposalIdRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span(std::string(kHandler), {{"body", body->debug()}});
  auto conn = state->db->lock();
  // The updated proposal that comes back on success is dropped, as the answer has no body.
  if (auto rejected = reject_pending_proposal(*conn, body->id); !rejected) {
    return support::refuse(kHandler, ApiError::from(rejected.error()));
  }
  return Response::empty(204);
}

Response get_coverage_handler(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "get_coverage_handler";
  auto query = extract::query<CoverageQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span(std::string(kHandler), {{"query", query->debug()}});
  return coverage_answer(kHandler, state, query->project_id);
}

Response get_coverage_mcp(const app::StateHandle& state, Request& request) {
  constexpr std::string_view kHandler = "get_coverage_mcp";
  auto query = extract::query<CoverageMcpQuery>(request);
  if (!query) return std::move(query.error());
  const auto* scope = support::scope_of(request);
  // The span is opened before the scope test so that refused requests are logged as well, which
  // means scope may be null when scope_project_id receives it.
  logging::Span span(std::string(kHandler), {{"query", query->debug()}, {"project_id", debug_text(support::scope_project_id(scope))}});
  if (!scope) return support::refuse_unscoped(kHandler);
  // A request that names no project passes; one that names a project must name the token's own.
  if (query->project_id && *query->project_id != scope->project_id) {
    return support::refuse(kHandler, ApiError::forbidden("project token does not match requested project"));
  }
  // Uses the scope's id and not the query's, which may be absent at this point.
  return coverage_answer(kHandler, state, scope->project_id);
}

}  // namespace quorvane::api::handlers::enforcement
