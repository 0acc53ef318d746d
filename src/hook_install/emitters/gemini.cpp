#include "hook_install/emitters/gemini.h"

#include "hook_install/emitters/json_settings.h"

namespace quorvane::hook_install::emitters::gemini {

namespace {

using json_settings::EventRow;

constexpr EventRow kEvents[] = {
    {"session_start", "SessionStart", std::nullopt},
    {"user_prompt_submit", "BeforeAgent", std::nullopt},
    {"pre_tool_use", "BeforeTool", std::nullopt},
    {"post_tool_use", "AfterTool", std::nullopt},
    {"pre_compact", "PreCompress", std::nullopt},
    {"stop", "AfterAgent", std::nullopt},
    {"pre_shell_execution", "BeforeTool", "run_shell_command"},
};

}  // namespace

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context) {
  return json_settings::emit_matcher_groups(AgentId::Gemini, hooks, existing, context, kEvents,
                                            /*skip_duplicate_commands=*/false, "Gemini settings");
}

}  // namespace quorvane::hook_install::emitters::gemini
