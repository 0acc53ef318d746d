#include "hook_install/emitters/gemini.h"

#include "hook_install/emitters/json_settings.h"
#include "integrations/hook_command.h"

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

// The hook client's entries: the session start, and after Gemini's file tools (its BeforeTool
// hands no context to the model; the client hands over the file's context after the tool).
struct GeminiClientHook {
  std::string_view event;
  std::string_view client_event;
  std::optional<std::string_view> matcher;
};

constexpr GeminiClientHook kGeminiClientHooks[] = {
    {"SessionStart", "session-start", std::nullopt},
    {"AfterTool", "post-tool-use", "read_file|write_file|replace"},
};

}  // namespace

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context) {
  auto document = json_settings::load_document(existing, "Gemini settings JSON");
  if (!document) return fail(document.error());
  auto events = json_settings::hooks_object(*document, "Gemini settings JSON");
  if (!events) return fail(events.error());
  json_settings::strip_managed(**events);
  json_settings::render_matcher_groups(**events, hooks, kEvents, /*skip_duplicate_commands=*/false);
  if (context.client_hooks) {
    for (const auto& client : kGeminiClientHooks) {
      auto found = (*events)->find(client.event);
      if (found == (*events)->end()) found = (*events)->emplace(client.event, nlohmann::json::array()).first;
      if (!found->is_array()) continue;
      nlohmann::json entry = {
          {"_quorvane", true},
          {"hooks", nlohmann::json::array({{{"type", "command"},
                                            {"command", integrations::hook_command::client_command(
                                                            "gemini", client.client_event,
                                                            context.project_id)}}})}};
      if (client.matcher) entry["matcher"] = *client.matcher;
      found->push_back(std::move(entry));
    }
  }
  json_settings::prune_empty_arrays(**events);
  auto text = json_settings::serialize(*document, "Gemini settings");
  if (!text) return fail(text.error());
  return emitted_for(AgentId::Gemini, context, std::move(*text));
}

}  // namespace quorvane::hook_install::emitters::gemini
