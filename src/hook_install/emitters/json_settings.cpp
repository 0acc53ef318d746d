#include "hook_install/emitters/json_settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json_file.h"
#include "core/lines.h"
#include "integrations/claude_code.h"

namespace quorvane::hook_install::emitters::json_settings {

using nlohmann::json;

namespace {

// True when some entry of the array starts its inner "hooks" with exactly this command.
bool leads_an_entry(const json& array, const std::string& command) {
  return std::any_of(array.begin(), array.end(), [&](const json& entry) {
    if (!entry.is_object()) return false;
    auto inner = entry.find("hooks");
    if (inner == entry.end() || !inner->is_array() || inner->empty()) return false;
    const json& first = inner->front();
    if (!first.is_object()) return false;
    auto existing = first.find("command");
    return existing != first.end() && existing->is_string() && existing->get_ref<const std::string&>() == command;
  });
}

}  // namespace

const EventRow* find_event(std::span<const EventRow> table, std::string_view trigger_event) {
  auto row = std::find_if(table.begin(), table.end(),
                          [&](const EventRow& candidate) { return candidate.trigger_event == trigger_event; });
  return row == table.end() ? nullptr : &*row;
}

Result<json> load_document(std::string_view existing, std::string_view label) {
  if (core::lines::trim(existing).empty()) return json::object();
  auto document = core::json_file::parse_config(existing);
  if (!document) return fail_other(fmt::format("parse existing {}: {}", label, document.error().message));
  if (!document->is_object()) {
    return fail_other(fmt::format("refusing to rewrite {}: its root is not an object", label));
  }
  return std::move(*document);
}

Result<json*> hooks_object(json& document, std::string_view label) {
  auto hooks = document.find("hooks");
  if (hooks == document.end()) hooks = document.emplace("hooks", json::object()).first;
  if (!hooks->is_object()) {
    return fail_other(fmt::format("refusing to rewrite {}: its \"hooks\" member is not an object", label));
  }
  return &*hooks;
}

void strip_managed(json& object) {
  for (auto& [name, value] : object.items()) {
    if (value.is_array()) integrations::claude_code::remove_tagged_entries(value);
  }
}

json strip_quorvane_entries(const json& array) {
  json kept = array;
  integrations::claude_code::remove_tagged_entries(kept);
  return kept;
}

void prune_empty_arrays(json& object) {
  for (auto it = object.begin(); it != object.end();) {
    if (it->is_array() && it->empty()) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::string> matcher_for(const db::hook::Hook& hook, const EventRow& row) {
  if (hook.tool_filter) return *hook.tool_filter;
  if (row.default_matcher) return std::string(*row.default_matcher);
  return std::nullopt;
}

void render_matcher_groups(json& hooks, const std::vector<db::hook::Hook>& records, std::span<const EventRow> table,
                           bool skip_duplicate_commands) {
  for (const auto& hook : records) {
    if (!hook.active) continue;
    const EventRow* row = find_event(table, hook.trigger_event);
    if (!row) continue;
    json entry = {{"_quorvane", true},
                  {"hooks", json::array({json{{"type", "command"}, {"command", hook.action}}})}};
    if (auto matcher = matcher_for(hook, *row)) entry["matcher"] = *matcher;
    const std::string event(row->native_event);
    auto found = hooks.find(event);
    if (found == hooks.end()) found = hooks.emplace(event, json::array()).first;
    // The user's own value of another type is theirs; the record is not rendered under it.
    if (!found->is_array()) continue;
    json& events = *found;
    if (skip_duplicate_commands && leads_an_entry(events, hook.action)) continue;
    events.push_back(std::move(entry));
  }
}

Result<std::string> serialize(const json& document, std::string_view label) {
  auto text = core::json_file::pretty_text(document);
  if (!text) return fail_other(fmt::format("serialize {}: {}", label, text.error().message()));
  return std::move(*text);
}

Result<std::string> merge_matcher_groups(std::string_view existing, const std::vector<db::hook::Hook>& hooks,
                                         std::span<const EventRow> table, bool skip_duplicate_commands,
                                         std::string_view label) {
  const std::string json_label = std::string(label) + " JSON";
  auto document = load_document(existing, json_label);
  if (!document) return fail(document.error());
  auto events = hooks_object(*document, json_label);
  if (!events) return fail(events.error());
  strip_managed(**events);
  render_matcher_groups(**events, hooks, table, skip_duplicate_commands);
  prune_empty_arrays(**events);
  return serialize(*document, label);
}

Result<EmittedConfig> emit_matcher_groups(AgentId agent, const std::vector<db::hook::Hook>& hooks,
                                          std::string_view existing, const EmitContext& context,
                                          std::span<const EventRow> table, bool skip_duplicate_commands,
                                          std::string_view label) {
  auto text = merge_matcher_groups(existing, hooks, table, skip_duplicate_commands, label);
  if (!text) return fail(text.error());
  return emitted_for(agent, context, std::move(*text));
}

}  // namespace quorvane::hook_install::emitters::json_settings
