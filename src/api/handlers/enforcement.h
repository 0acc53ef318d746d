// The enforcement endpoints and the one derivation run that the derive route and the
// post-import step share.
//
// Routes (internal, behind the local token): POST /enforcement/derive (DeriveRequest → 200
// {"proposals_created","tokens_used"}), GET /enforcement/proposals (ListProposalsQuery → 200
// array of proposals, newest first), POST /enforcement/proposals/accept (ProposalIdRequest → 200
// {"applied","note"}), POST /enforcement/proposals/reject (→ 204), GET /enforcement/coverage
// (CoverageQuery → 200 the ten counters). Agent route (project token): GET /enforcement/coverage
// for the token's own project (CoverageMcpQuery; another project_id → 403 "project token does
// not match requested project").
//
// derive: the source must be exactly "import", "novicoder" or "manual" (400 "invalid source
// '{}': must be import, novicoder, or manual", before anything else); without a gateway client
// 503 "LLM service not configured"; then run_derivation with the caller's bearer. Its failures
// answer: reading the project as its error maps (404 "project not found: {}"), the gateway 500
// "gateway invoke failed: {gateway error}", the reply 500 "parse derivation response failed: {}",
// storing as its error maps. Nothing is stored unless the whole run succeeds.
//
// run_derivation: under the main-database lock build the input document, release it; invoke
// "pass2_enforcement_derivation" with the input and no context, with the bearer when given
// (never refreshed or retried), else the gateway's static token; parse the reply's `result`;
// under the lock again replace the project's pending proposals with the new ones of `source`.
// It blocks for the gateway call and holds no lock meanwhile.
//
// The step after a project import (workflows::import_enforcement::derive_enforcement_best_effort)
// runs the same steps.
//
// accept_pending_proposal / reject_pending_proposal run on the caller's locked connection. A
// missing proposal is 404, one that is not pending "invalid proposal state: enforcement proposal
// {id} is not pending (status: {})" (400). Acceptance reads, applies and marks the proposal in
// one savepoint: a failure at any step leaves the target and the proposal as they were.
// Accepting and rejecting write nothing beyond the target and the status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "app/state.h"
#include "core/error.h"
#include "db/enforcement_proposal.h"
#include "db/sqlite.h"
#include "enforcement/apply.h"
#include "gateway/gateway_client.h"

namespace quorvane::api::handlers::enforcement {

struct DeriveRequest {
  std::string project_id;
  std::string source;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("source", source);
  }
  std::string debug() const;
};

struct ListProposalsQuery {
  std::string project_id;
  std::optional<std::string> status;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.optional("status", status);
  }
  std::string debug() const;
};

struct ProposalIdRequest {
  std::string id;
  template <typename R>
  void read(R& r) {
    r.required("id", id);
  }
  std::string debug() const;
};

struct CoverageQuery {
  std::string project_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
  }
  std::string debug() const;
};

struct CoverageMcpQuery {
  std::optional<std::string> project_id;
  template <typename R>
  void read(R& r) {
    r.optional("project_id", project_id);
  }
  std::string debug() const;
};

// ---- The derivation run ---------------------------------------------------------------------

enum class DerivationStep { BuildInput, Gateway, Parse, Store };

struct DerivationFailure {
  DerivationStep step;
  // The failure's display text: the gateway client's for Gateway, else the error's.
  std::string text;
  // The error of BuildInput, Parse and Store.
  std::optional<QuorvaneError> error;
};

struct DerivationOutcome {
  uint64_t proposals_created = 0;
  int64_t tokens_used = 0;  // the gateway's tokens_consumed
};

std::expected<DerivationOutcome, DerivationFailure> run_derivation(app::AppState& state,
                                                                   const gateway::GatewayClient& gateway,
                                                                   std::string_view project_id, std::string_view source,
                                                                   const std::optional<std::string>& bearer);

// ---- Acceptance and rejection ---------------------------------------------------------------

Result<quorvane::enforcement::apply::ApplyOutcome> accept_pending_proposal(db::Connection& conn, std::string_view id);
Result<db::enforcement_proposal::EnforcementProposal> reject_pending_proposal(db::Connection& conn, std::string_view id);

// ---- Handlers -------------------------------------------------------------------------------

Response derive(const app::StateHandle& state, Request& request);
Response list_proposals(const app::StateHandle& state, Request& request);
Response accept_proposal(const app::StateHandle& state, Request& request);
Response reject_proposal(const app::StateHandle& state, Request& request);
Response get_coverage_handler(const app::StateHandle& state, Request& request);
Response get_coverage_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::enforcement
