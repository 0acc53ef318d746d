// The linked-project view of an agent (GET /api/v1/mcp/workspaces/:id/linked-projects/
// :target_project_id/context): what the calling project may see of another project of its
// workspace, as deep as the link between them allows.
//
// The link is the oldest of the workspace's links (ties by id) that runs from the caller to the
// target, or from the target to the caller with direction "bi". Its coupling level decides the
// view: "awareness" gives the target's name, goal_statement and tech_stack; "dependency" adds
// its phases (name, phase_order, status); "read" and "governance" add constraints, decisions
// and all its context nodes; "governance" also the ids of the nodes shared over that link.
// tech_stack and constraints are the stored JSON texts, as strings. Every object of the answer
// lists its keys in sorted order.
//
// Refusals, first match wins: 503 "registry not available"; 403 "cannot fetch linked context
// for the calling project itself"; 403 "no link grants {caller} access to {target}"; 404
// "registry entry not found: {id}" (caller first); 403 "target project {t} is not a co-member
// of workspace {w}" when either project has left the workspace; 404 "project not found: {id}".
// The handler holds the main database's lock and then the registry's, in the order every other
// holder of both takes them. It reads only.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/http.h"
#include "db/sqlite.h"

namespace quorvane::api::handlers::linked_project_handler {

// "awareness" 1, "dependency" 2, "read" and "governance" 3, anything else 0 (seen as 1).
uint8_t coupling_rank(std::string_view coupling_level);

// requires: main read, then registry lock.
std::expected<nlohmann::json, errors::ApiError> build_linked_context(db::Connection& main, db::Connection& registry,
                                                                     std::string_view caller_project_id,
                                                                     std::string_view workspace_id,
                                                                     std::string_view target_project_id);

Response get_linked_project_context(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::linked_project_handler
