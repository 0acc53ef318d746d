#include "hook_install/emitters/claude_code.h"

#include "hook_install/emitters/json_settings.h"
#include "integrations/claude_code.h"

namespace quorvane::hook_install::emitters::claude_code {

namespace {

using json_settings::EventRow;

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

nlohmann::json strip_quorvane_entries(const nlohmann::json& array) {
  nlohmann::json kept = array;
  integrations::claude_code::remove_tagged_entries(kept);
  return kept;
}

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context) {
  auto text = json_settings::merge_matcher_groups(existing, hooks, kEvents,
                                                 /*skip_duplicate_commands=*/true, "CC settings");
  if (!text) return fail(text.error());
  return emitted_for(AgentId::ClaudeCode, context, std::move(*text));
}

}  // namespace quorvane::hook_install::emitters::claude_code
