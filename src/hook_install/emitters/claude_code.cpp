/*
 * Supplies Claude Code's event table and hands it, with the records and the current text, to the
 * shared matcher-group emitter, which produces the whole result.
 */
#include "hook_install/emitters/claude_code.h"

#include "hook_install/emitters/json_settings.h"

namespace quorvane::hook_install::emitters::claude_code {

namespace {

using json_settings::EventRow;

// Two record events, pre_tool_use and pre_shell_execution, share PreToolUse. Only the second
// carries a default matcher, which a record's own tool filter replaces.
constexpr EventRow kEvents[] = {
    {"session_start", "SessionStart", std::nullopt},
    {"user_prompt_submit", "UserPromptSubmit", std::nullopt},
    {"pre_tool_use", "PreToolUse", std::nullopt},
    {"post_tool_use", "PostToolUse", std::nullopt},
    {"pre_compact", "PreCompact", std::nullopt},
    {"stop", "Stop", std::nullopt},
    {"pre_shell_execution", "PreToolUse", "Bash"},
};

}  // namespace

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context) {
  return json_settings::emit_matcher_groups(AgentId::ClaudeCode, hooks, existing, context, kEvents,
                                            /*skip_duplicate_commands=*/true, "CC settings");
}

}  // namespace quorvane::hook_install::emitters::claude_code
