// The context bundle of a project that belongs to a workspace: the project's own bundle (the
// hook rule of context_engine::resolver), then the workspace's context nodes, then the nodes
// shared over the project's links of coupling level "governance" (either side, any direction),
// link by link, each id once.
//
// Outside nodes come from the registry database and reach agents, so each is run through the
// prompt-injection scan as it is read: a blocked one is dropped and logged by id; the rest are
// wrapped in the same agent context envelope as the project's own nodes. A shared node is always
// read from its source project in the main database (whatever copy the share stored), and left
// out when that project no longer holds the node or it is inactive. Only the project's own
// resolution can fail the call; a registry read that fails (a missing table included) counts
// as empty. Both connections are the caller's, locked for the call.
#pragma once

#include <string_view>

#include "context_engine/context_bundle.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::workspace_resolver {

// requires: main read, then registry lock.
Result<context_bundle::ContextBundle> resolve_with_workspace(db::Connection& main, db::Connection& registry,
                                                             std::string_view project_id,
                                                             std::string_view workspace_id, std::string_view scope);

// The workspace a session of the project takes when it names none: the project's own workspace
// (its registry entry's), but only when there is something to add to the project's own bundle,
// that is when the workspace holds context nodes or a governance link of the project carries
// shared nodes. Agents' hook commands cannot name a workspace; without this their sessions
// would never see shared context, and with it unconditionally every session would leave the
// in-memory hook path for nothing. None when the project has no entry or nothing is shared.
// requires: registry lock.
Result<std::optional<std::string>> implied_workspace(db::Connection& registry, std::string_view project_id);

}  // namespace quorvane::context_engine::workspace_resolver
