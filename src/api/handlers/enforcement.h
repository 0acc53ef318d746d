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
// Refusals: derive's source other than import, novicoder or manual 400; no gateway 503 "LLM
// service not configured"; gateway and reply failures 500; a missing proposal 404, one not
// pending 400 "invalid proposal state: ...". Nothing is stored unless the whole run succeeds.
// How it does this, and why: NOTES.md beside this file ("Enforcement endpoints").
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

// requires: main lock.
Result<quorvane::enforcement::apply::ApplyOutcome> accept_pending_proposal(db::Connection& conn, std::string_view id);
// requires: main lock.
Result<db::enforcement_proposal::EnforcementProposal> reject_pending_proposal(db::Connection& conn, std::string_view id);

// ---- Handlers -------------------------------------------------------------------------------

Response derive(const app::StateHandle& state, Request& request);
Response list_proposals(const app::StateHandle& state, Request& request);
Response accept_proposal(const app::StateHandle& state, Request& request);
Response reject_proposal(const app::StateHandle& state, Request& request);
Response get_coverage_handler(const app::StateHandle& state, Request& request);
Response get_coverage_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::enforcement
