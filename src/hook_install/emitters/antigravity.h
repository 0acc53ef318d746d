// Antigravity has no command hooks: while any record is active, `AGENTS.md` in the project root
// carries a fixed steps block telling the agent to go through the application's MCP tools.
//
// The block runs from the line "<!-- quorvane:start -->" to "<!-- quorvane:end -->"; every such
// block is cut out of the user's text first and the user's other lines stay byte for byte,
// their line ends included. With an active record the result is the user's text without
// trailing white space, one empty line and the block (the block alone when nothing else is
// left); without one it is the user's text with one final line end, or the empty text, which
// asks the caller to delete the file. What is added ends its lines as the file's first line
// does (CR LF or LF).
// Errors: the three fence faults, "Antigravity AGENTS.md has ... refusing to strip — fix the
// file manually".
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/hook.h"
#include "hook_install/emitters.h"

namespace quorvane::hook_install::emitters::antigravity {

inline constexpr std::string_view kStartMarker = "<!-- quorvane:start -->";
inline constexpr std::string_view kEndMarker = "<!-- quorvane:end -->";

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context);

}  // namespace quorvane::hook_install::emitters::antigravity
