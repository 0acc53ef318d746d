// The change review routes under /api/v1/internal: the list, summary and detail of a project's
// change events, the review action, ingestion into the context graph, and the manual sync of a
// range of commits.
// Refusals: 400 for a classification or user_action outside its list; 404 "change_event not
// found: {}"; for the sync, 404 "no repo_connection for project: {}", 500 "git sync failed: {}"
// or "ingest failed: {}" (nothing of the batch stays).
// How it does this, and why: NOTES.md beside this file ("Change review routes").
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
