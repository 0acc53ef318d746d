// Enforcement proposals derived in the background after an import is applied.
//
// derive_enforcement_best_effort (state, project id, the apply request's bearer or none) is
// started detached by the apply endpoint once its locks are released. Without a gateway client
// it logs at debug level and ends. Otherwise: under the main-database lock it builds the
// project's derivation input, releases the lock, calls the gateway feature
// "pass2_enforcement_derivation" (the caller's bearer when there is one, else the client's
// static token), parses the answer and, under the lock again, replaces the project's pending
// proposals with the parsed ones of source "import". Every failure is one warning
// "post-apply enforcement derivation: ... failed (non-fatal)" with the fields project_id and
// error, and leaves the proposals as they were. A successful run logs nothing.
//
// The three steps belong to the enforcement subsystem and are reached through EnforcementSeam,
// which start-up installs (install_enforcement_seam). A seam with a missing step makes the task
// log at debug level and end before calling the gateway. The derivation texts and proposals pass
// through this module untouched (std::any), so it needs none of the enforcement types.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::api::handlers::project_import {

inline constexpr std::string_view kEnforcementFeature = "pass2_enforcement_derivation";
inline constexpr std::string_view kImportProposalSource = "import";

struct DerivationDraft {
  nlohmann::json input;
  std::any texts;  // what parse_response needs to resolve the proposals' targets
};

struct EnforcementSeam {
  std::function<Result<DerivationDraft>(db::Connection& conn, std::string_view project_id)> build_input;
  // The proposals of a gateway result, as replace_pending takes them.
  std::function<Result<std::any>(const nlohmann::json& result, const std::any& texts)> parse_response;
  // Replaces the project's pending proposals in one savepoint; answers how many were stored.
  std::function<Result<std::size_t>(db::Connection& conn, std::string_view project_id, std::string_view source,
                                    const std::any& proposals)>
      replace_pending;

  bool wired() const { return build_input && parse_response && replace_pending; }
};

// Installs the seam and returns the previous one.
EnforcementSeam install_enforcement_seam(EnforcementSeam seam);

void derive_enforcement_best_effort(const app::StateHandle& state, const std::string& project_id,
                                    const std::optional<std::string>& bearer);

// Starts derive_enforcement_best_effort on a detached thread; returns at once.
void spawn_enforcement_derivation(const app::StateHandle& state, std::string project_id, std::optional<std::string> bearer);

}  // namespace quorvane::api::handlers::project_import
