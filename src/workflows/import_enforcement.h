// Enforcement proposals derived in the background after an import is applied.
//
// derive_enforcement_best_effort (state, project id, the apply request's bearer or none) is
// started detached by the import's apply once its locks are released. Without a gateway client
// it logs at debug level and ends. Otherwise: under the main-database lock it builds the
// project's derivation input, releases the lock, calls the gateway feature
// "pass2_enforcement_derivation" (the caller's bearer when there is one, else the client's
// static token), parses the answer and, under the lock again, replaces the project's pending
// proposals with the parsed ones of source "import". Every failure is one warning
// "post-apply enforcement derivation: ... failed (non-fatal)" with the fields project_id and
// error, and leaves the proposals as they were. A successful run logs nothing.
// requires: no database lock held by the caller (it takes the main lock twice).
//
// The three steps are the enforcement subsystem's (enforcement::derivation::build_input and
// parse_derivation_response, db::enforcement_proposal::replace_pending); a test passes
// EnforcementSteps to replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "core/error.h"
#include "db/enforcement_proposal.h"
#include "db/sqlite.h"
#include "enforcement/derivation.h"

namespace quorvane::workflows::import_enforcement {

inline constexpr std::string_view kEnforcementFeature = "pass2_enforcement_derivation";
inline constexpr std::string_view kImportProposalSource = "import";

// Replacements for the derivation's steps, for tests; an empty member runs the real step.
struct EnforcementSteps {
  std::function<Result<quorvane::enforcement::derivation::DerivationInput>(db::Connection& conn,
                                                                          std::string_view project_id)>
      build_input;
  std::function<Result<std::vector<db::enforcement_proposal::NewProposal>>(
      const nlohmann::json& result, const quorvane::enforcement::derivation::DerivationTexts& texts)>
      parse_response;
  // Replaces the project's pending proposals in one savepoint; answers how many were stored.
  std::function<Result<uint64_t>(db::Connection& conn, std::string_view project_id, std::string_view source,
                                 const std::vector<db::enforcement_proposal::NewProposal>& proposals)>
      replace_pending;
};

void derive_enforcement_best_effort(const app::StateHandle& state, const std::string& project_id,
                                    const std::optional<std::string>& bearer, const EnforcementSteps& steps = {});

// Starts derive_enforcement_best_effort on a detached thread; returns at once.
void spawn_enforcement_derivation(const app::StateHandle& state, std::string project_id, std::optional<std::string> bearer,
                                  EnforcementSteps steps = {});

}  // namespace quorvane::workflows::import_enforcement
