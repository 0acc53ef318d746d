// Cursor's hooks in `.cursor/hooks.json` under the project root.
//
// Cursor reads this file only as {"version": 1, "hooks": {"<event>": [entries]}}, so the events
// live under "hooks" (made an object when absent or of another type) and "version" is set to 1 when
// the file has none. Each active record becomes one flat entry {"_quorvane": true, "command":
// action, "matcher": tool filter (only when the record has one), "type": "command"} appended to its
// event's array. Events: session_start sessionStart, user_prompt_submit beforeSubmitPrompt,
// pre_tool_use preToolUse, post_tool_use postToolUse, pre_compact preCompact, stop stop,
// pre_shell_execution beforeShellExecution. No duplicate test. When the context asks for them
// (client_hooks), the hook client's own entries follow, marked the same way
// (integrations::hook_templates::cursor::client_entries: sessionStart, and postToolUse for all
// tools, the client looking at the tool's file). Only entries marked `_quorvane: true` are ours;
// event arrays left empty are dropped, every other member of the file stays. Errors: "parse
// existing Cursor hooks JSON: {}", "serialize Cursor hooks: {}".
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/hook.h"
#include "hook_install/emitters.h"

namespace quorvane::hook_install::emitters::cursor {

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context);

}  // namespace quorvane::hook_install::emitters::cursor
