// Codex's hooks in `.codex/config.toml` under the project root.
//
// The file stays the user's text, edited by lines: the block between the lines
// "# quorvane:start" and "# quorvane:end" is ours and cut out (CR LF becomes LF), and when any
// record is active `codex_hooks = true` is made to hold in the `[features]` table (through the
// one helper every Codex writer uses; no uninstall ever removes it) and a fresh block is
// appended after one empty line. The block holds, per active record with a Codex event,
// "[[hooks.<Event>]]", "matcher = ..." (tool filter, or "^Bash$" for pre_shell_execution),
// "[[hooks.<Event>.hooks]]", `type = "command"`, "command = ..." and an empty line; strings are
// TOML basic strings with control characters escaped. Events: session_start SessionStart,
// user_prompt_submit UserPromptSubmit, pre_tool_use PreToolUse, post_tool_use PostToolUse, stop
// Stop, pre_shell_execution PreToolUse; pre_compact has none. Without an active record the text
// ends with one line feed. Errors: "parse existing Codex TOML: {}"; the three fence faults
// ("Codex config has ... refusing to strip — fix the file manually"); and, so that a file Codex
// cannot load is never written, "merged Codex TOML does not parse: {}" when the user's own
// tables clash with the block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/hook.h"
#include "hook_install/emitters.h"

namespace quorvane::hook_install::emitters::codex {

inline constexpr std::string_view kStartMarker = "# quorvane:start";
inline constexpr std::string_view kEndMarker = "# quorvane:end";

// The block, markers included, each line ending with a line feed.
std::string build_hooks_block(const std::vector<db::hook::Hook>& hooks);

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context);

}  // namespace quorvane::hook_install::emitters::codex
