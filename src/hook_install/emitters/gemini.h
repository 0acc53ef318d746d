// Gemini CLI's hooks in `.gemini/settings.json` under the project root.
//
// The same shape as Claude Code's settings: each active record becomes one matcher group
// {"_quorvane": true, "hooks": [{"command": action, "type": "command"}], "matcher": ...} under
// "hooks". Events: session_start SessionStart, user_prompt_submit BeforeAgent, pre_tool_use
// BeforeTool, post_tool_use AfterTool, pre_compact PreCompress, stop AfterAgent,
// pre_shell_execution BeforeTool with the matcher "run_shell_command" when the record has no
// tool filter. Every rendered record gives an entry (no duplicate test). When the context asks
// for them (client_hooks: every install, with or without records), the hook client's own
// entries follow, marked the same way: SessionStart runs the client's `gemini session-start
// '<project>'` and AfterTool, matched to Gemini's file tools ("read_file|write_file|replace"),
// its `gemini post-tool-use ...` (integrations::hook_command's form). Only entries marked
// `_quorvane: true` are ours; event arrays left empty are dropped, "hooks" stays. Errors:
// "parse existing Gemini settings JSON: {}", "serialize Gemini settings: {}".
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/hook.h"
#include "hook_install/emitters.h"
#include "hook_install/emitters/json_settings.h"

namespace quorvane::hook_install::emitters::gemini {

// The elements of the array that are not marked `_quorvane: true`, in their order.
using json_settings::strip_quorvane_entries;

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context);

}  // namespace quorvane::hook_install::emitters::gemini
