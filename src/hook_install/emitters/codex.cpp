#include "hook_install/emitters/codex.h"

#include "core/lines.h"
#include "hook_install/emitters/json_settings.h"

namespace quorvane::hook_install::emitters::codex {

namespace {

using json_settings::EventRow;

constexpr EventRow kEvents[] = {
    {"session_start", "SessionStart", std::nullopt},
    {"user_prompt_submit", "UserPromptSubmit", std::nullopt},
    {"pre_tool_use", "PreToolUse", std::nullopt},
    {"post_tool_use", "PostToolUse", std::nullopt},
    {"pre_compact", "PreCompact", std::nullopt},
    {"stop", "Stop", std::nullopt},
    {"pre_shell_execution", "PreToolUse", "^Bash$"},
};

}  // namespace

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context) {
  return json_settings::emit_matcher_groups(AgentId::Codex, hooks, existing, context, kEvents,
                                            /*skip_duplicate_commands=*/false, "Codex hooks");
}

Result<std::optional<std::string>> strip_inline_block(std::string_view config_text) {
  bool marked = false;
  for (std::string_view line : core::lines::split_lines(config_text)) {
    const std::string_view trimmed = core::lines::trim(line);
    marked = marked || trimmed == kStartMarker || trimmed == kEndMarker;
  }
  if (!marked) return std::optional<std::string>();
  auto kept = strip_fenced_lines(config_text, kStartMarker, kEndMarker, LineEnds::Keep);
  if (!kept) return fail_other(fence_message("Codex config", kept.error(), kStartMarker, kEndMarker));
  return std::optional<std::string>(std::move(*kept));
}

}  // namespace quorvane::hook_install::emitters::codex
