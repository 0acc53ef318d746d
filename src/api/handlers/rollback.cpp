#include "api/handlers/rollback.h"

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/extract.h"
#include "app/state.h"
#include "db/rollback.h"
#include "db/version.h"
#include "logging/log.h"
#include "services/followups.h"
#include "services/registry_sync.h"

namespace quorvane::api::handlers::rollback {

namespace {

using errors::ApiError;

Response refuse_rollback(const ApiError& error) {
  logging::error("rollback_to_snapshot", {{"error", error.display()}});
  return error.into_response();
}

// What follows a restore once every database lock is released: nothing here fails the answer.
void after_restore(const StateHandle& state, const db::rollback::ProjectState& restored,
                   const db::rollback::RestoreOutcome& outcome) {
  for (const auto& id : outcome.removed_projects) {
    services::registry_sync::forget_project(*state, id);
    if (state->watcher_manager->active_project_id() == id) state->watcher_manager->stop();
  }
  for (const auto& project : restored.projects) {
    services::registry_sync::register_project(*state, project.id, project.name, "restore");
  }
  services::followups::sync_manifest(state, "", "manifest sync after rollback failed (non-fatal)");
  auto summary = services::followups::resync_agents(state, state->mcp_port, /*force=*/true);
  for (const auto& warning : summary.warnings) {
    logging::warn("resync_all warning after rollback", {{"warning", warning}});
  }
}

}  // namespace

Response rollback_to_snapshot(const StateHandle& state, Request& request) {
  auto body = extract::json_body<RollbackRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("rollback_to_snapshot");

  Result<db::version::SpecSnapshot> snapshot;
  {
    auto version_db = state->version_db.lock();
    snapshot = db::version::get_snapshot(*version_db, body->snapshot_id);
  }
  if (!snapshot) return refuse_rollback(ApiError::from(snapshot.error()));
  // Reading a large document is the long part of a restore: no lock is held meanwhile.
  auto document = db::rollback::parse_project_state(snapshot->project_state);
  if (!document) return refuse_rollback(ApiError::from(document.error()));

  Result<db::rollback::RestoreOutcome> outcome;
  {
    auto main_db = state->db->lock();
    auto version_db = state->version_db.lock();
    outcome = db::rollback::restore_project_state(*main_db, *version_db, body->snapshot_id, *document);
  }
  if (!outcome) return refuse_rollback(ApiError::from(outcome.error()));
  after_restore(state, *document, *outcome);

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["snapshot_id"] = body->snapshot_id;
  answer["status"] = "restored";
  return Response::json(200, answer);
}

}  // namespace quorvane::api::handlers::rollback
