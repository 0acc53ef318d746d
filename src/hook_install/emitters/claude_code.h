// Claude Code's hooks in `.claude/settings.json` under the project root.
//
// emit_config keeps the user's settings and renders each active record as one matcher group
// under the "hooks" object: {"_quorvane": true, "hooks": [{"command": action, "type":
// "command"}], "matcher": ...}. Events: session_start SessionStart, user_prompt_submit
// UserPromptSubmit, pre_tool_use PreToolUse, post_tool_use PostToolUse, pre_compact
// PreCompact, stop Stop, pre_shell_execution PreToolUse with the matcher "Bash" when the record
// has no tool filter (a tool filter, even empty, is the matcher). A record whose command already
// leads an entry of its event is not added again. Only entries marked `_quorvane: true` are
// ours and removed first: the context hooks other installers put in this file stay. Event
// arrays left empty are dropped; "hooks" stays, also empty. Errors: "parse existing CC settings
// JSON: {}", "serialize CC settings: {}".
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/hook.h"
#include "hook_install/emitters.h"
#include "hook_install/emitters/json_settings.h"

namespace quorvane::hook_install::emitters::claude_code {

// The elements of the array that are not marked `_quorvane: true`, in their order.
using json_settings::strip_quorvane_entries;

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context);

}  // namespace quorvane::hook_install::emitters::claude_code
