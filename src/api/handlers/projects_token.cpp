/*
 * Replaces a project's MCP token, then refreshes the places that hold a copy of it. Storing the
 * token decides the answer; the follow-ups run only after it has succeeded, and their trouble ends
 * up in the log.
 */
#include "api/handlers/projects_token.h"

#include "api/errors.h"
#include "app/state.h"
#include "db/project.h"
#include "logging/log.h"
#include "workflows/followups.h"

namespace quorvane::api::handlers::projects_token {

Response rotate(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("rotate", {{"project_id", id}});
  // Declared outside the block so that the result outlives the lock.
  Result<std::string> token;
  {
    // The guard ends with this block, so the follow-ups below, which are given the whole state,
    // start with the main database released.
    auto conn = state->db->lock();
    token = db::project::rotate_mcp_token(*conn, id);
  }
  if (!token) {
    auto error = errors::ApiError::from(token.error());
    errors::log_answer("rotate", error);
    return error.into_response();
  }
  // From here the new token is stored and the answer is 200 whatever follows.
  workflows::followups::sync_manifest(state, id,
                                     "token rotated, but manifest re-sync failed; sidecar may still resolve the old "
                                     "bearer until next manifest write");
  auto summary = workflows::followups::resync_agents(state, state->mcp_port, /*force=*/true);
  // Each warning gets its own log event, while the closing info line carries only their number.
  for (const auto& warning : summary.warnings) {
    logging::warn("resync_all warning during token rotation", {{"project_id", id}, {"warning", warning}});
  }
  logging::info("token rotated; re-synced installed agent configs to new bearer",
                {{"project_id", id}, {"resynced", summary.resynced}, {"warnings", summary.warnings.size()}});
  return Response::json(200, nlohmann::ordered_json{{"mcp_token", *token}});
}

}  // namespace quorvane::api::handlers::projects_token
