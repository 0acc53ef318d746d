// The context bundle of a project that belongs to a workspace: the project's own bundle (the
// hook rule of context_engine::resolver), then the workspace's context nodes, then the nodes
// shared over the project's links of coupling level "governance" (either side, any direction),
// link by link, each id once.
//
// Outside nodes come from the registry database and reach agents, so each is run through the
// prompt-injection scan as it is read: a blocked one is dropped and logged by id; the rest are
// wrapped in the same agent context envelope as the project's own nodes. A share that stores
// ids only (empty content) is read from its source project in the main database, and left out
// when that project no longer holds the node or it is inactive. Only the project's own
// resolution can fail the call; a registry read that fails (a missing table included) counts
// as empty. Both connections are the caller's, locked for the call.
#pragma once

#include <string_view>

#include "context_engine/context_bundle.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::workspace_resolver {

Result<context_bundle::ContextBundle> resolve_with_workspace(db::Connection& main, db::Connection& registry,
                                                             std::string_view project_id,
                                                             std::string_view workspace_id, std::string_view scope);

}  // namespace quorvane::context_engine::workspace_resolver
