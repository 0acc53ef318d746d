// Review of automatic context edges over HTTP (desktop family only).
//
// list_edge_changes answers a project's pending edge change events, newest first; a `status`
// other than exactly "pending" is 400 "only status=pending is supported in v1, got {}" and
// reads nothing. rederive_edges runs the project's edge derivation now (trigger "manual") on
// the locked main database and answers its run id, counters and error texts. accept and reject
// review one event by id inside one transaction: accepting a removal deletes its edge (an edge
// already gone is fine; any other failure rolls back and answers 500), rejecting one turns the
// edge into a manual edge that later derivations leave alone; "add" events and events without
// an edge only record the review. The reviewer is the actor kind of "X-Quorvane-Actor". An
// unknown event is 404 "edge_change_event not found: {}", one already reviewed 404
// "edge_change_event not found or already reviewed: {}"; a failed review changes nothing.
#pragma once

#include "api/http.h"

namespace quorvane::api::handlers::edge_change {

Response list_edge_changes(const app::StateHandle& state, Request& request);
Response rederive_edges(const app::StateHandle& state, Request& request);
Response accept_edge_change(const app::StateHandle& state, Request& request);
Response reject_edge_change(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::edge_change
