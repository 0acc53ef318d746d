// The JSON side that the Claude Code, Cursor and Gemini emitters share.
//
// load_document reads the current file text: empty or white space only is an empty object; text
// that does not parse, repeats a member within one object (the rewrite would silently drop one of
// them) or nests deeper than core::json_file::kMaxDepth fails with Other "parse existing {label}: {why}";
// a document that is not an object fails with "refusing to rewrite {label}: its root is not an
// object" (the user's file would be replaced whole). hooks_object gives the document's "hooks"
// member, added as an empty object when absent; one of another type fails with "refusing to rewrite
// {label}: its \"hooks\" member is not an object". strip_managed removes the entries marked
// `_quorvane: true` from every array member of an object; prune_empty_arrays drops its array
// members left empty. render_matcher_groups appends, per active record whose trigger event has a
// row, one entry {"_quorvane": true, "hooks": [{"command", "type"}], "matcher"} to the event's
// array (created when absent; an event member that is not an array gets nothing), optionally
// skipping a record whose command already leads an entry there. serialize writes the document
// pretty-printed, keys sorted, without a final line end, and fails with Other "serialize {label}:
// {why}". merge_matcher_groups is the whole rewrite of a settings file whose hooks are matcher
// groups: load ("{label} JSON"), strip the managed entries, render the records, prune, serialize
// ("{label}"); emit_matcher_groups is that rewrite as the agent's emitted configuration.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/hook.h"
#include "hook_install/emitters.h"

namespace quorvane::hook_install::emitters::json_settings {

struct EventRow {
  std::string_view trigger_event;
  std::string_view native_event;
  std::optional<std::string_view> default_matcher;  // used when the record has no tool filter
};

// The row of a trigger event, or none.
const EventRow* find_event(std::span<const EventRow> table, std::string_view trigger_event);

Result<nlohmann::json> load_document(std::string_view existing, std::string_view label);

Result<nlohmann::json*> hooks_object(nlohmann::json& document, std::string_view label);

void strip_managed(nlohmann::json& object);

// The elements of the array that are not marked `_quorvane: true`, in their order.
nlohmann::json strip_quorvane_entries(const nlohmann::json& array);

void prune_empty_arrays(nlohmann::json& object);

// The record's matcher: its tool filter (also when empty), else the row's default.
std::optional<std::string> matcher_for(const db::hook::Hook& hook, const EventRow& row);

void render_matcher_groups(nlohmann::json& hooks_object, const std::vector<db::hook::Hook>& hooks,
                           std::span<const EventRow> table, bool skip_duplicate_commands);

Result<std::string> serialize(const nlohmann::json& document, std::string_view label);

Result<std::string> merge_matcher_groups(std::string_view existing, const std::vector<db::hook::Hook>& hooks,
                                         std::span<const EventRow> table, bool skip_duplicate_commands,
                                         std::string_view label);

Result<EmittedConfig> emit_matcher_groups(AgentId agent, const std::vector<db::hook::Hook>& hooks,
                                          std::string_view existing, const EmitContext& context,
                                          std::span<const EventRow> table, bool skip_duplicate_commands,
                                          std::string_view label);

}  // namespace quorvane::hook_install::emitters::json_settings
