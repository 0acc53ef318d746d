// Codex's hooks in `.codex/hooks.json` under the project root, the one place Codex gets hooks
// from the application (Codex loads both a layer's hooks.json and inline `[hooks]` tables of its
// config.toml, and warns when a layer has both).
//
// The file is the hooks format Codex documents: {"hooks": {"<Event>": [{"matcher", "hooks":
// [{"type": "command", "command"}]}]}}, whose root Codex reads with unknown members refused (so
// nothing is added there) while it ignores unknown members of a group: each active record becomes
// one group marked `_quorvane: true`, after the user's and the agent installer's entries of its
// event. Events: session_start SessionStart, user_prompt_submit UserPromptSubmit, pre_tool_use
// PreToolUse, post_tool_use PostToolUse, pre_compact PreCompact, stop Stop, pre_shell_execution
// PreToolUse with the matcher "^Bash$" (tool filter first). No duplicate test. Only entries
// marked `_quorvane: true` are this emitter's; event arrays left empty are dropped. Errors:
// "parse existing Codex hooks JSON: {}", "refusing to rewrite Codex hooks JSON: ...",
// "serialize Codex hooks: {}".
//
// strip_inline_block takes out of `.codex/config.toml` a block of records between the lines
// "# quorvane:start" and "# quorvane:end" (the install endpoint does so on every Codex install
// and uninstall, so the records live in hooks.json alone), or refuses markers that do not pair up.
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

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context);

// The text without the inline block, every other line byte for byte; none when there is none.
Result<std::optional<std::string>> strip_inline_block(std::string_view config_text);

}  // namespace quorvane::hook_install::emitters::codex
