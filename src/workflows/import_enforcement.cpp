/*
 * Derives enforcement proposals for a project through a chain of steps, where each result feeds
 * the next: input built from the database, the gateway's answer, the parsed proposals, the stored
 * rows. The first step that fails logs a warning and ends the run, so the replacement at the end
 * is reached only with a complete, parsed answer. The main database lock is taken for the first
 * and last steps and is not held across the gateway call.
 */
#include "workflows/import_enforcement.h"

#include <thread>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvane::workflows::import_enforcement {

namespace {

// Returns nothing, so a caller can write "return warn_non_fatal(...)" to log and leave in one
// statement.
void warn_non_fatal(std::string_view step, const std::string& project_id, const std::string& error) {
  logging::warn(fmt::format("post-apply enforcement derivation: {} failed (non-fatal)", step),
                {{"project_id", project_id}, {"error", error}});
}

}  // namespace

void derive_enforcement_best_effort(const app::StateHandle& state, const std::string& project_id,
                                    const std::optional<std::string>& bearer, const EnforcementSteps& steps) {
  namespace derivation = quorvane::enforcement::derivation;
  if (!state->gateway) {
    logging::debug("skipping post-apply enforcement derivation: gateway not configured", {{"project_id", project_id}});
    return;
  }
  // Declared outside the block so that the input outlives the lock: the document goes to the
  // gateway, and the texts are needed again to parse the answer.
  std::optional<derivation::DerivationInput> draft;
  {
    auto conn = state->db->lock();
    auto built = steps.build_input ? steps.build_input(*conn, project_id) : derivation::build_input(*conn, project_id);
    if (!built) return warn_non_fatal("build_input", project_id, built.error().display());
    draft = std::move(*built);
  }
  const app::state::GatewayClient client = *state->gateway;
  // Presence decides, not content: a bearer that is set but empty still takes the token call.
  auto answer = bearer ? client.invoke_with_token(kEnforcementFeature, *bearer, draft->document, std::nullopt, std::nullopt)
                       : client.invoke(kEnforcementFeature, draft->document, std::nullopt);
  if (!answer) return warn_non_fatal("gateway invoke", project_id, answer.error().display());
  auto proposals = steps.parse_response ? steps.parse_response(answer->result, draft->texts)
                                        : derivation::parse_derivation_response(answer->result, draft->texts);
  if (!proposals) return warn_non_fatal("parse response", project_id, proposals.error().display());
  auto conn = state->db->lock();
  auto stored = steps.replace_pending
                    ? steps.replace_pending(*conn, project_id, kImportProposalSource, *proposals)
                    : db::enforcement_proposal::replace_pending(*conn, project_id, kImportProposalSource, *proposals);
  if (!stored) warn_non_fatal("replace_pending", project_id, stored.error().display());
}

void spawn_enforcement_derivation(const app::StateHandle& state, std::string project_id, std::optional<std::string> bearer,
                                  EnforcementSteps steps) {
  // The captures are copies or moved values because the detached thread can outlive the caller's
  // arguments. The copied handle shares ownership, which keeps the state alive until the
  // derivation ends.
  std::thread([state, project_id = std::move(project_id), bearer = std::move(bearer), steps = std::move(steps)] {
    derive_enforcement_best_effort(state, project_id, bearer, steps);
  }).detach();
}

}  // namespace quorvane::workflows::import_enforcement
