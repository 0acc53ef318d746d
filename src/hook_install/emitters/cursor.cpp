#include "hook_install/emitters/cursor.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "hook_install/emitters/json_settings.h"
#include "integrations/hook_templates.h"

namespace quorvane::hook_install::emitters::cursor {

namespace {

using json_settings::EventRow;
using nlohmann::json;

constexpr EventRow kEvents[] = {
    {"session_start", "sessionStart", std::nullopt},
    {"user_prompt_submit", "beforeSubmitPrompt", std::nullopt},
    {"pre_tool_use", "preToolUse", std::nullopt},
    {"post_tool_use", "postToolUse", std::nullopt},
    {"pre_compact", "preCompact", std::nullopt},
    {"stop", "stop", std::nullopt},
    {"pre_shell_execution", "beforeShellExecution", std::nullopt},
};

// The file format's version that Cursor requires.
constexpr int kHooksFileVersion = 1;

}  // namespace

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context) {
  auto document = json_settings::load_document(existing, "Cursor hooks JSON");
  if (!document) return fail(document.error());
  auto found_events = json_settings::hooks_object(*document, "Cursor hooks JSON");
  if (!found_events) return fail(found_events.error());
  if (!document->contains("version")) (*document)["version"] = kHooksFileVersion;
  json& events = **found_events;
  json_settings::strip_managed(events);
  for (const auto& hook : hooks) {
    if (!hook.active) continue;
    const EventRow* row = json_settings::find_event(kEvents, hook.trigger_event);
    if (!row) continue;
    json entry = {{"_quorvane", true}, {"type", "command"}, {"command", hook.action}};
    if (hook.tool_filter) entry["matcher"] = *hook.tool_filter;
    const std::string event(row->native_event);
    auto found = events.find(event);
    if (found == events.end()) found = events.emplace(event, json::array()).first;
    // The user's own value of another type is theirs; the record is not rendered under it.
    if (!found->is_array()) continue;
    found->push_back(std::move(entry));
  }
  if (context.client_hooks) {
    for (auto& [event, entry] : integrations::hook_templates::cursor::client_entries(context.project_id)) {
      auto found = events.find(event);
      if (found == events.end()) found = events.emplace(event, json::array()).first;
      if (!found->is_array()) continue;
      found->push_back(std::move(entry));
    }
  }
  json_settings::prune_empty_arrays(events);
  auto text = json_settings::serialize(*document, "Cursor hooks");
  if (!text) return fail(text.error());
  return emitted_for(AgentId::Cursor, context, std::move(*text));
}

}  // namespace quorvane::hook_install::emitters::cursor
