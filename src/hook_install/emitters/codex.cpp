#include "hook_install/emitters/codex.h"

#include <optional>

#include <fmt/format.h>

#include "core/lines.h"
#include "core/toml_block.h"

namespace quorvane::hook_install::emitters::codex {

namespace {

struct EventRow {
  std::string_view trigger_event;
  std::string_view native_event;
  std::optional<std::string_view> default_matcher;
};

constexpr EventRow kEvents[] = {
    {"session_start", "SessionStart", std::nullopt},
    {"user_prompt_submit", "UserPromptSubmit", std::nullopt},
    {"pre_tool_use", "PreToolUse", std::nullopt},
    {"post_tool_use", "PostToolUse", std::nullopt},
    {"stop", "Stop", std::nullopt},
    {"pre_shell_execution", "PreToolUse", "^Bash$"},
};

const EventRow* find_event(std::string_view trigger_event) {
  for (const auto& row : kEvents) {
    if (row.trigger_event == trigger_event) return &row;
  }
  return nullptr;
}

// The reader's message, or none when the text is TOML.
std::optional<std::string> toml_fault(std::string_view text) { return toml_block::parse_error(text); }

}  // namespace

std::string build_hooks_block(const std::vector<db::hook::Hook>& hooks) {
  std::string block = fmt::format("{}\n", kStartMarker);
  for (const auto& hook : hooks) {
    if (!hook.active) continue;
    const EventRow* row = find_event(hook.trigger_event);
    if (!row) continue;
    block += fmt::format("[[hooks.{}]]\n", row->native_event);
    std::optional<std::string> matcher = hook.tool_filter;
    if (!matcher && row->default_matcher) matcher = std::string(*row->default_matcher);
    if (matcher) block += fmt::format("matcher = {}\n", toml_block::encode_string(*matcher));
    block += fmt::format("[[hooks.{}.hooks]]\n", row->native_event);
    block += "type = \"command\"\n";
    block += fmt::format("command = {}\n\n", toml_block::encode_string(hook.action));
  }
  block += fmt::format("{}\n", kEndMarker);
  return block;
}

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context) {
  if (!lines::trim(existing).empty()) {
    if (auto fault = toml_fault(existing)) return fail_other(fmt::format("parse existing Codex TOML: {}", *fault));
  }
  auto kept = strip_fenced_lines(existing, kStartMarker, kEndMarker);
  if (!kept) return fail_other(fence_message("Codex config", kept.error(), kStartMarker, kEndMarker));

  std::string text = std::move(*kept);
  std::string merged;
  if (any_active(hooks)) {
    text = toml_block::ensure_codex_hooks(text);
    std::string block = build_hooks_block(hooks);
    block.pop_back();  // the helper puts the final line feed back
    merged = toml_block::append_block(text, block);
  } else {
    merged = std::string(lines::trim_end(text)) + "\n";
  }
  if (auto fault = toml_fault(merged)) {
    return fail_other(fmt::format("merged Codex TOML does not parse: {}", *fault));
  }
  return emitted_for(AgentId::Codex, context, std::move(merged));
}

}  // namespace quorvane::hook_install::emitters::codex
