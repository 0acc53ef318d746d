// Antigravity has no command hooks: while any record is active, `AGENTS.md` in the project root
// carries a fixed steps block telling the agent to go through the application's MCP tools.
//
// The block runs from the line "<!-- quorvane:start -->" to "<!-- quorvane:end -->"; every such
// block is cut out of the user's text first and the user's other bytes stay as they were, line
// ends of every kind (a lone CR too), trailing blank lines and a last line without a line end
// included. With an active record the result is the user's text, one line end and the block
// (the block alone when the user's text is only white space); without one it is the user's text,
// or the empty text when it is only white space, which asks the caller to delete the file. A
// block that ends the text takes the one line end before it along when it is cut out, so
// removing what an install added gives back exactly the text it was given, and installing again
// writes the same bytes. What is added ends its lines as the user's first line does (CR LF or
// LF); in a text without a line end, as the block found there did, else LF.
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
