/*
 * Runs the enforcement derivation that follows an import and keeps the seam through which its
 * steps are reached. Start-up installs the seam in a mutex-guarded global; each run works on its
 * own copy of it. The run goes from build_input to the gateway, then parse_response, then
 * replace_pending, and ends at the first step that fails. Nothing is returned to the starter, so
 * the log is where a failure shows.
 */
#include "api/handlers/import_enforcement.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvane::api::handlers::project_import {

namespace {

std::mutex enforcement_seam_mutex;
EnforcementSeam enforcement_seam_installed;

// Returns a copy, so the mutex is not held while the steps run, and a run already under way keeps
// its steps when another seam is installed.
EnforcementSeam current_enforcement_seam() {
  std::lock_guard lock(enforcement_seam_mutex);
  return enforcement_seam_installed;
}

void warn_non_fatal(std::string_view step, const std::string& project_id, const std::string& error) {
  logging::warn(fmt::format("post-apply enforcement derivation: {} failed (non-fatal)", step),
                {{"project_id", project_id}, {"error", error}});
}

}  // namespace

EnforcementSeam install_enforcement_seam(EnforcementSeam seam) {
  std::lock_guard lock(enforcement_seam_mutex);
  // After the swap the parameter holds the previous seam, which a caller can install again later.
  std::swap(enforcement_seam_installed, seam);
  return seam;
}

void derive_enforcement_best_effort(const app::StateHandle& state, const std::string& project_id,
                                    const std::optional<std::string>& bearer) {
  if (!state->gateway) {
    logging::debug("skipping post-apply enforcement derivation: gateway not configured", {{"project_id", project_id}});
    return;
  }
  const EnforcementSeam seam = current_enforcement_seam();
  if (!seam.wired()) {
    logging::debug("skipping post-apply enforcement derivation: enforcement not available", {{"project_id", project_id}});
    return;
  }
  // Declared outside the block because input and texts are needed after the lock on the database
  // has been released.
  std::optional<DerivationDraft> draft;
  {
    // The lock ends with this block, so other users of the database do not wait for the gateway
    // call.
    auto conn = state->db->lock();
    auto built = seam.build_input(*conn, project_id);
    if (!built) return warn_non_fatal("build_input", project_id, built.error().display());
    draft = std::move(*built);
  }
  const app::state::GatewayClient client = *state->gateway;
  auto answer = bearer ? client.invoke_with_token(kEnforcementFeature, *bearer, draft->input, std::nullopt, std::nullopt)
                       : client.invoke(kEnforcementFeature, draft->input, std::nullopt);
  if (!answer) return warn_non_fatal("gateway invoke", project_id, answer.error().display());
  auto proposals = seam.parse_response(answer->result, draft->texts);
  if (!proposals) return warn_non_fatal("parse response", project_id, proposals.error().display());
  auto conn = state->db->lock();
  // Reached only with parsed proposals, so an earlier failure cannot clear the pending ones.
  auto stored = seam.replace_pending(*conn, project_id, kImportProposalSource, *proposals);
  if (!stored) warn_non_fatal("replace_pending", project_id, stored.error().display());
}

void spawn_enforcement_derivation(const app::StateHandle& state, std::string project_id, std::optional<std::string> bearer) {
  // The thread owns copies of the handle, the project id and the bearer, since the caller's
  // variables may be gone before it runs.
  std::thread([state, project_id = std::move(project_id), bearer = std::move(bearer)] {
    derive_enforcement_best_effort(state, project_id, bearer);
  }).detach();
}

}  // namespace quorvane::api::handlers::project_import
