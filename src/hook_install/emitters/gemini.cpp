#include "hook_install/emitters/gemini.h"

#include "hook_install/emitters/json_settings.h"
#include "integrations/claude_code.h"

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

nlohmann::json strip_quorvane_entries(const nlohmann::json& array) {
  nlohmann::json kept = array;
  integrations::claude_code::remove_tagged_entries(kept);
  return kept;
}

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context) {
  auto text = json_settings::merge_matcher_groups(existing, hooks, kEvents,
                                                 /*skip_duplicate_commands=*/false, "Gemini settings");
  if (!text) return fail(text.error());
  return emitted_for(AgentId::Gemini, context, std::move(*text));
}

}  // namespace quorvane::hook_install::emitters::gemini
