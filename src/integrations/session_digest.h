// The session digest: the orientation text an agent gets when a session starts, rendered from
// the project's record, architecture overview and newest decisions, at most kDigestBudget bytes
// whatever the project holds (so that it, the session's id line and the notice of what follows
// fit whole in what every agent passes on from a session start: integrations/adapters.h), and
// stored as the session-start envelope of every agent whose hooks are installed in the
// project's root. A goal, tech stack, constraint list or overview too long for its part is
// shown in part and said to be so.
//
// build_session_digest reads the database (the caller holds its lock) and returns the text or
// the first read's error. rebuild_session_digest never fails its caller: a build error leaves
// every envelope as it was, a write error leaves that agent's envelope as it was, both logged
// as warnings. It writes only for agents whose user-prompt envelope exists under the root,
// through project_file and under the project's lock (taken inside the database lock).
//
// Each fact reaches an agent once per session start: shown_node_names answers the names of the
// project-level nodes whose whole text the digest states (the goal, the tech stack, each
// constraint listed, the architecture overview, each when it is not cut), when the agent's session-start
// envelope under the root holds the digest as it is now; nothing when it holds anything else
// (an older digest, the placeholder) or cannot be read, so the hook client hands them over.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::integrations::session_digest {

// requires: main read.

inline constexpr std::size_t kDigestBudget = 8192;
inline constexpr std::size_t kDecisionLimit = 200;

Result<std::string> build_session_digest(db::Connection& conn, std::string_view project_id);

std::vector<std::string> shown_node_names(db::Connection& conn, const std::filesystem::path& root,
                                          std::string_view project_id, std::string_view agent_prefix);

void rebuild_session_digest(db::Connection& conn, const std::filesystem::path& root, std::string_view project_id);

}  // namespace quorvane::integrations::session_digest
