// The change review routes under /api/v1/internal: the list, summary and detail of a project's
// change events, the review action, ingestion into the context graph, and the manual sync of a
// range of commits.
//
// GET /changes?project_id=&classification=&user_action=&since=&limit=&offset= answers a bare
// JSON array, newest first (timestamp), at most `limit` (50 when absent, 500 at most, 0 is 0)
// after `offset`; classification is a comma-separated list (pieces trimmed, empty ones dropped;
// a piece outside "pending", "expected", "growth", "drift", "unknown" answers 400 "invalid
// classification '{}': must be one of {}"); user_action matches exactly; since is a text lower
// bound on timestamp. Request values are only ever bound, never written into the statement.
// GET /changes/summary?project_id= answers the seven counts (zeros for an unknown project).
// GET /changes/:id answers one event or 404 "change_event not found: {}".
// PUT /changes/:id/action {"user_action"} sets the review state and reviewed_at (400 "invalid
// user_action '{}': must be one of {}" before anything is read) and answers the event.
// POST /changes/:id/ingest runs the ingestion (ingest/ingestion.h) under both database locks,
// main first, with the actor "user".
// POST /changes/sync {"project_id", "since_commit"} diffs since_commit (or HEAD's first parent)
// against HEAD without holding the database, then stores the changes as one batch: 201 with
// {"batch_id", "changes_detected", "summary"}; 404 "no repo_connection for project: {}" without
// a connection; 500 "git sync failed: {}" when git fails, "ingest failed: {}" when storing
// does (nothing of the batch stays).
#pragma once

#include "api/http.h"

namespace quorvane::api::handlers::changes {

Response list_changes(const app::StateHandle& state, Request& request);
Response change_summary(const app::StateHandle& state, Request& request);
Response get_change(const app::StateHandle& state, Request& request);
Response set_change_action(const app::StateHandle& state, Request& request);
Response ingest_change(const app::StateHandle& state, Request& request);
Response trigger_manual_sync(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::changes
