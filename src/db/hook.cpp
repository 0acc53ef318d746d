/*
 * Stores hook rows and converts them to and from JSON. The reads all pass through read_all, which
 * puts one fixed column list in front of the caller's WHERE tail and maps each row with
 * row_to_hook. Create and update write first and then read the row back by id, so callers receive
 * what the table holds, column defaults included. On the JSON side, parse_hook checks the text for
 * repeated keys and hands the parsed value to hook_from_json, which validates it field by field.
 */
#include "db/hook.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/json_record.h"
#include "db/pagination.h"
#include "db/util.h"

namespace quorvane::db::hook {

namespace {

// row_to_hook reads these columns by position, so a column added or moved here must be moved there
// too; created_at, the last one, is index 12.
constexpr std::string_view kColumns =
    "SELECT id, project_id, name, trigger_event, tool_filter, action, drift_threshold, fail_mode, priority, active, "
    "system_origin, install_targets, created_at FROM hook";

// Position of install_targets in the column list.
constexpr int kInstallTargetsColumn = 11;

// Records sharing a priority and a creation time keep the order they were stored in.
constexpr std::string_view kPriorityOrder = " ORDER BY priority DESC, created_at, rowid";

QuorvaneError not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("hook not found: {}", id));
}

// The tail is joined directly to "FROM hook", so it must begin with a space, as in " WHERE id =
// ?1". The arguments fill ?1, ?2 and so on in order.
template <typename... Args>
Result<std::vector<Hook>> read_all(Connection& conn, std::string_view tail, const Args&... args) {
  return read_rows(conn, fmt::format("{}{}", kColumns, tail), row_to_hook, args...);
}

// The stored list text as a list of agent ids; anything but an array of strings fails.
Result<std::vector<std::string>> parse_targets(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing. "[]" yields
  // an empty list, while a list such as ["a", 1] fails at its second entry and returns nothing of
  // the first.
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail_other("not valid JSON");
  if (!value.is_array()) return fail_other(fmt::format("invalid type: {}, expected a sequence", value.type_name()));
  std::vector<std::string> targets;
  for (const auto& entry : value) {
    if (!entry.is_string()) return fail_other(fmt::format("invalid type: {}, expected a string", entry.type_name()));
    targets.push_back(entry.get<std::string>());
  }
  return targets;
}

// Returns a failed Status so that read_bool can pass it straight on; hook_from_json returns
// another result type and takes the error out of it.
Status type_error(std::string_view key, const nlohmann::json& value, std::string_view expected) {
  return fail(QuorvaneError::serialization(
      fmt::format("invalid type for `{}`: {}, expected {}", key, value.type_name(), expected)));
}

// The fallback covers only a missing key. A key holding null, 0 or 1 is present but not a boolean,
// so it fails even when a fallback is given.
Status read_bool(const nlohmann::json& object, std::string_view key, bool& field, std::optional<bool> fallback) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (!fallback) return fail(QuorvaneError::serialization(fmt::format("missing field `{}`", key)));
    field = *fallback;
    return {};
  }
  if (!it->is_boolean()) return type_error(key, *it, "a boolean");
  field = it->get<bool>();
  return {};
}

// One body serves both JSON types: ordered_json keeps the keys in the order assigned here, while
// plain json sorts them by name.
template <typename Json>
void write_json(Json& out, const Hook& h) {
  out = Json::object();
  out["id"] = h.id;
  out["project_id"] = h.project_id;
  out["name"] = h.name;
  out["trigger_event"] = h.trigger_event;
  out["tool_filter"] = h.tool_filter ? Json(*h.tool_filter) : Json(nullptr);
  out["action"] = h.action;
  out["drift_threshold"] = h.drift_threshold;
  out["fail_mode"] = h.fail_mode;
  out["priority"] = h.priority;
  out["active"] = h.active;
  out["system_origin"] = h.system_origin;
  // Assigning the array before the loop makes an empty list come out as [] instead of leaving the
  // key out.
  out["install_targets"] = Json::array();
  for (const auto& target : h.install_targets) out["install_targets"].push_back(target);
  out["created_at"] = h.created_at;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Hook& hook) { write_json(out, hook); }
void to_json(nlohmann::json& out, const Hook& hook) { write_json(out, hook); }

Result<Hook> hook_from_json(const nlohmann::json& value) {
  if (auto s = json_record::require_object(value, "Hook"); !s) return fail(s.error());
  Hook hook;
  auto text = [&](std::string_view key, std::string& field) { return json_record::read_text(value, key, field); };
  Status s;
  // Each reader's outcome is assigned to s and the chain stops at the first failure, so the error
  // names the first bad field in this order.
  if (!(s = text("id", hook.id)) || !(s = text("project_id", hook.project_id)) || !(s = text("name", hook.name)) ||
      !(s = text("trigger_event", hook.trigger_event)) ||
      !(s = json_record::read_optional_text(value, "tool_filter", hook.tool_filter)) ||
      !(s = text("action", hook.action)) || !(s = text("drift_threshold", hook.drift_threshold)) ||
      !(s = text("fail_mode", hook.fail_mode))) {
    return fail(s.error());
  }
  auto priority = value.find("priority");
  if (priority == value.end()) return fail(QuorvaneError::serialization("missing field `priority`"));
  if (!priority->is_number_integer()) return fail(type_error("priority", *priority, "i64").error());
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes the integer
  // test above. Without this limit it would turn negative when converted to int64_t. A value such
  // as 5.0 is a float and has already been refused.
  if (priority->is_number_unsigned() && priority->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return fail(type_error("priority", *priority, "i64").error());
  }
  hook.priority = priority->get<int64_t>();
  // Passing nullopt makes active a required key, while a missing system_origin reads as false.
  if (!(s = read_bool(value, "active", hook.active, std::nullopt)) ||
      !(s = read_bool(value, "system_origin", hook.system_origin, false))) {
    return fail(s.error());
  }
  // A missing key leaves the list empty, but an explicit null is refused as a non-array.
  if (auto targets = value.find("install_targets"); targets != value.end()) {
    if (!targets->is_array()) return fail(type_error("install_targets", *targets, "a sequence").error());
    for (const auto& entry : *targets) {
      if (!entry.is_string()) return fail(type_error("install_targets", entry, "a string").error());
      hook.install_targets.push_back(entry.get<std::string>());
    }
  }
  if (!(s = text("created_at", hook.created_at))) return fail(s.error());
  return hook;
}

// The key list must name every key that hook_from_json reads. One left out could appear twice in
// the text, and the last value would win silently.
Result<Hook> parse_hook(std::string_view text) {
  auto value = json_record::parse_record_json(
      text, {"id", "project_id", "name", "trigger_event", "tool_filter", "action", "drift_threshold", "fail_mode",
             "priority", "active", "system_origin", "install_targets", "created_at"});
  if (!value) return fail(value.error());
  return hook_from_json(*value);
}

// The comparison is exact and case-sensitive: "stop" matches, "Stop" does not.
bool is_canonical_trigger_event(std::string_view text) {
  return std::find(kCanonicalTriggerEvents.begin(), kCanonicalTriggerEvents.end(), text) !=
         kCanonicalTriggerEvents.end();
}

// Valid only for a row selected with kColumns. The flags are stored as integers, and any nonzero
// value reads as true.
Result<Hook> row_to_hook(const Statement& row) {
  Hook h;
  int64_t active = 0;
  int64_t system_origin = 0;
  std::string targets;
  Status s;
  if (!(s = take(row.text(0), h.id)) || !(s = take(row.text(1), h.project_id)) || !(s = take(row.text(2), h.name)) ||
      !(s = take(row.text(3), h.trigger_event)) || !(s = take(row.optional_text(4), h.tool_filter)) ||
      !(s = take(row.text(5), h.action)) || !(s = take(row.text(6), h.drift_threshold)) ||
      !(s = take(row.text(7), h.fail_mode)) || !(s = take(row.int64(8), h.priority)) ||
      !(s = take(row.int64(9), active)) || !(s = take(row.int64(10), system_origin)) ||
      !(s = take(row.text(kInstallTargetsColumn), targets)) || !(s = take(row.text(12), h.created_at))) {
    return fail(s.error());
  }
  h.active = active != 0;
  h.system_origin = system_origin != 0;
  auto parsed = parse_targets(targets);
  if (!parsed) {
    // The list error is wrapped with the column's position, so a damaged text is reported as a
    // conversion failure at index 11.
    return fail(QuorvaneError::database(fmt::format("Conversion error from type Text at index: {}, {}",
                                                    kInstallTargetsColumn, parsed.error().message())));
  }
  h.install_targets = std::move(*parsed);
  return h;
}

Result<std::vector<Hook>> list_hooks(Connection& conn, std::string_view project_id) {
  return read_all(conn, fmt::format(" WHERE project_id = ?1{}", kPriorityOrder), project_id);
}

Result<std::vector<Hook>> list_hooks_paginated(Connection& conn, std::string_view project_id, uint32_t limit,
                                               const std::optional<std::string>& cursor) {
  // The pagination helper builds the WHERE, ORDER BY and LIMIT tail and calls back here, so pages
  // use the same columns and row mapping as the other lists.
  return pagination::read_newest_first_page(
      "project_id", project_id, limit, cursor,
      [&](std::string_view tail, const auto&... args) { return read_all(conn, tail, args...); });
}

std::string page_cursor(const Hook& hook) { return pagination::format_cursor(hook.created_at, hook.id); }

Result<std::vector<Hook>> list_hooks_by_trigger(Connection& conn, std::string_view project_id,
                                                std::string_view trigger_event) {
  return read_all(conn, fmt::format(" WHERE project_id = ?1 AND trigger_event = ?2 AND active = 1{}", kPriorityOrder),
                  project_id, trigger_event);
}

// The id is the primary key, so at most one row comes back and the first is the answer.
Result<Hook> get_hook(Connection& conn, std::string_view id) {
  auto hooks = read_all(conn, " WHERE id = ?1", id);
  if (!hooks) return fail(hooks.error());
  if (hooks->empty()) return fail(not_found(id));
  return std::move(hooks->front());
}

Result<Hook> create_hook(Connection& conn, const NewHook& hook) {
  // The id is made before the insert because it is needed to read the new row back.
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  // system_origin, install_targets and created_at are not listed, so a new row takes the column
  // defaults: 0, '[]' and the current time.
  auto inserted = conn.execute(
      "INSERT INTO hook (id, project_id, name, trigger_event, tool_filter, action, drift_threshold, fail_mode, "
      "priority, active) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      *id, hook.project_id, hook.name, hook.trigger_event, hook.tool_filter, hook.action,
      hook.drift_threshold.value_or("medium"), hook.fail_mode.value_or("open"), hook.priority.value_or(0),
      hook.active.value_or(true));
  if (!inserted) return fail(inserted.error());
  return get_hook(conn, *id);
}

// Merges in memory and writes all eight columns: an update that sets only priority writes the
// seven others back as just read. The caller's lock must therefore cover the read and the write,
// or a change made in between would be overwritten.
Result<Hook> update_hook(Connection& conn, std::string_view id, const HookUpdate& update) {
  auto current = get_hook(conn, id);
  if (!current) return fail(current.error());
  const Hook& c = *current;
  auto written = conn.execute(
      "UPDATE hook SET name = ?1, trigger_event = ?2, tool_filter = ?3, action = ?4, drift_threshold = ?5, "
      "fail_mode = ?6, priority = ?7, active = ?8 WHERE id = ?9",
      update.name.value_or(c.name), update.trigger_event.value_or(c.trigger_event),
      update.tool_filter ? update.tool_filter : c.tool_filter, update.action.value_or(c.action),
      update.drift_threshold.value_or(c.drift_threshold), update.fail_mode.value_or(c.fail_mode),
      update.priority.value_or(c.priority), update.active.value_or(c.active), id);
  if (!written) return fail(written.error());
  return get_hook(conn, id);
}

Status delete_hook(Connection& conn, std::string_view id) {
  if (auto deleted = conn.execute("DELETE FROM hook WHERE id = ?1", id); !deleted) return deleted;
  // A DELETE that matches no row still succeeds, so the change count is what reveals a missing id.
  // It describes the latest write and must be read before another one runs.
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

Status set_install_targets(Connection& conn, std::string_view id, const std::vector<std::string>& targets) {
  std::string text;
  try {
    text = nlohmann::json(targets).dump();
  } catch (const nlohmann::json::exception& e) {
    // Only text that is not UTF-8 cannot be written as JSON.
    return fail_other(fmt::format("serialize install_targets: {}", e.what()));
  }
  if (auto written = conn.execute("UPDATE hook SET install_targets = ?1 WHERE id = ?2", text, id); !written) {
    return written;
  }
  // SQLite counts matched rows even when the value stays the same, so storing an identical list
  // again is not mistaken for a missing hook.
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

}  // namespace quorvane::db::hook
