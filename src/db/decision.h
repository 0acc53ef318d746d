// Decisions (main-database table `decision_log`): the project's log of what was decided, why,
// by whom, and which path globs the decision forbids.
//
// Functions run on the caller's locked connection and touch only this table; no transaction of
// their own. made_by must be "user" or "agent" exactly (Other, "invalid made_by '{}': must be
// 'user' or 'agent'"), checked before anything is written. update_decision replaces the three
// texts only. set_forbids takes JSON text that must be an array of strings ("forbids is not
// valid JSON: {}", "forbids must be a JSON array of strings", both checked before the decision
// is looked up) and stores it byte for byte. A missing decision is the not-found error
// "decision not found: {id}". Deleting the task a decision names clears its task_id.
// list_decisions is oldest first; the keyset page is newest first, ordered by created_at then
// id, with the cursor "<created_at>|<id>" (a bare created_at selects strictly older ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::decision {

// requires: main lock; main read for the reads.

struct Decision {
  std::string id;
  std::string project_id;
  std::optional<std::string> task_id;
  std::string decision;
  std::string rationale;
  std::string alternatives_considered;
  std::string made_by;  // "user" or "agent"
  std::optional<std::string> agent_name;
  std::string created_at;
  std::string forbids;  // JSON text of an array of glob strings

  bool operator==(const Decision&) const = default;
};

// The ten keys in field order; task_id and agent_name null when absent.
void to_json(nlohmann::ordered_json& out, const Decision& decision);
void to_json(nlohmann::json& out, const Decision& decision);
// The snapshot reader: seven texts required; task_id and agent_name optional (absent or null);
// forbids optional ("[]" when absent) but a string when present; other keys ignored.
Result<Decision> decision_from_json(const nlohmann::json& value);
// The same from JSON text, also refusing a record key given twice ("duplicate field `{}`").
Result<Decision> parse_decision(std::string_view text);

// Maps a row of the ten columns in field order.
Result<Decision> row_to_decision(const Statement& row);

// "[]", the default of forbids.
std::string default_json_array();

struct NewDecision {
  std::string project_id;
  std::optional<std::string> task_id = std::nullopt;
  std::string decision;
  std::string rationale = {};
  std::string alternatives_considered = {};
  std::string made_by;
  std::optional<std::string> agent_name = std::nullopt;
};

// A project or task id that names nothing fails on the foreign key (Database).
Result<Decision> create_decision(Connection& conn, const NewDecision& decision);
Result<Decision> get_decision(Connection& conn, std::string_view id);
Result<std::vector<Decision>> list_decisions(Connection& conn, std::string_view project_id);
// At most limit + 1 decisions of the project strictly beyond the cursor, newest first.
Result<std::vector<Decision>> list_decisions_paginated(Connection& conn, std::string_view project_id, uint32_t limit,
                                                       const std::optional<std::string>& after);
// "<created_at>|<id>" of a decision, the cursor of the page it ends.
std::string page_cursor(const Decision& decision);
Result<Decision> update_decision(Connection& conn, std::string_view id, std::string_view decision,
                                 std::string_view rationale, std::string_view alternatives_considered);
Result<Decision> set_forbids(Connection& conn, std::string_view id, std::string_view forbids);
Status delete_decision(Connection& conn, std::string_view id);

}  // namespace quorvane::db::decision
