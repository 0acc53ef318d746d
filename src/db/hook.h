// Hook records (main-database table `hook`): rules the user attaches to one agent event of a
// project, with the command the agent's hook runs and the agents it has been installed for.
//
// Functions run on the caller's locked connection: no version event, no mirror, no transaction
// of their own. The store does not check the trigger event (request validation does, with
// is_canonical_trigger_event); the table refuses a drift threshold other than low/medium/high, a
// fail mode other than open/closed and an unknown project (Database errors). A missing record is
// Other "hook not found: {id}". Every insert writes `action` explicitly: the column's default is
// never relied on. Ordered lists are priority descending, then oldest first, then insertion
// order; the keyset page is newest first by created_at then id, with the cursor
// "<created_at>|<id>" (a bare created_at still works), so rows stored in the same millisecond
// (seeding) are never skipped. A stored install_targets text that is not a JSON array of strings
// fails the read of that row, and with it the whole list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::hook {

// requires: main lock; main read for the reads.

// The hook vocabulary of the whole system, in the order refusals list it.
inline constexpr std::array<std::string_view, 7> kCanonicalTriggerEvents = {
    "session_start", "user_prompt_submit", "pre_tool_use",       "post_tool_use",
    "stop",          "pre_compact",        "pre_shell_execution"};

struct Hook {
  std::string id;
  std::string project_id;
  std::string name;
  std::string trigger_event;
  std::optional<std::string> tool_filter;
  std::string action;
  std::string drift_threshold;  // "low", "medium" or "high"
  std::string fail_mode;        // "open" or "closed"
  int64_t priority = 0;
  bool active = true;
  bool system_origin = false;
  std::vector<std::string> install_targets;
  std::string created_at;

  bool operator==(const Hook&) const = default;
};

// The thirteen keys in field order; tool_filter as null when absent.
void to_json(nlohmann::ordered_json& out, const Hook& hook);
void to_json(nlohmann::json& out, const Hook& hook);
// The snapshot reader: ten keys required ("missing field `{}`"), tool_filter optional (absent or
// null), system_origin (false) and install_targets ([]) defaulted, other keys ignored. A value
// of the wrong type, or anything but an object ("expected struct Hook"), is a Serialization error.
Result<Hook> hook_from_json(const nlohmann::json& value);
// The same from JSON text, also refusing a record key given twice ("duplicate field `{}`").
Result<Hook> parse_hook(std::string_view text);

bool is_canonical_trigger_event(std::string_view text);

// Maps one row read over the store's column list.
Result<Hook> row_to_hook(const Statement& row);

struct NewHook {
  std::string_view project_id;
  std::string_view name;
  std::string_view trigger_event;
  std::string_view action;
  std::optional<int64_t> priority = std::nullopt;           // 0
  std::optional<bool> active = std::nullopt;                // true
  std::optional<std::string> tool_filter = std::nullopt;    // NULL
  std::optional<std::string> drift_threshold = std::nullopt;  // "medium"
  std::optional<std::string> fail_mode = std::nullopt;        // "open"
};

// Absent fields keep the stored value; a tool filter can be replaced but not cleared.
struct HookUpdate {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> trigger_event = std::nullopt;
  std::optional<std::string> action = std::nullopt;
  std::optional<int64_t> priority = std::nullopt;
  std::optional<bool> active = std::nullopt;
  std::optional<std::string> tool_filter = std::nullopt;
  std::optional<std::string> drift_threshold = std::nullopt;
  std::optional<std::string> fail_mode = std::nullopt;
};

// Every record of the project, active or not. A project without records, or an unknown
// project, gives an empty list.
Result<std::vector<Hook>> list_hooks(Connection& conn, std::string_view project_id);
// At most limit + 1 records strictly beyond the cursor, newest first.
Result<std::vector<Hook>> list_hooks_paginated(Connection& conn, std::string_view project_id, uint32_t limit,
                                               const std::optional<std::string>& cursor);
// "<created_at>|<id>" of a record, the cursor of the page it ends.
std::string page_cursor(const Hook& hook);
// Only the active records of exactly that trigger event.
Result<std::vector<Hook>> list_hooks_by_trigger(Connection& conn, std::string_view project_id,
                                                std::string_view trigger_event);
Result<Hook> get_hook(Connection& conn, std::string_view id);

Result<Hook> create_hook(Connection& conn, const NewHook& hook);
// Never changes project_id, system_origin, install_targets or created_at.
Result<Hook> update_hook(Connection& conn, std::string_view id, const HookUpdate& update);
Status delete_hook(Connection& conn, std::string_view id);
// Stores the list as compact JSON text ("[]" when empty), in the order given.
Status set_install_targets(Connection& conn, std::string_view id, const std::vector<std::string>& targets);

}  // namespace quorvane::db::hook
