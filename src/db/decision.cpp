/*
 * Stores the decisions of a project in decision_log and converts them to and from JSON. Reads
 * share read_all, which pairs kColumns with row_to_decision, and each write that returns a
 * decision reads it back from the table. The forbids list is a JSON array kept as text: creation
 * leaves it to the column default, update_decision doesn't touch it, and set_forbids replaces it
 * after checking its shape.
 */
#include "db/decision.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "db/json_record.h"
#include "db/pagination.h"
#include "db/util.h"

namespace quorvane::db::decision {

namespace {

namespace pagination = db::pagination;

// row_to_decision reads these columns by position, 0 for id to 9 for forbids, so the two must
// change together. The text ends without a space, so a tail has to bring its own.
constexpr std::string_view kColumns =
    "SELECT id, project_id, task_id, decision, rationale, alternatives_considered, made_by, agent_name, created_at, "
    "forbids FROM decision_log";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

QuorvaneError not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("decision not found: {}", id));
}

template <typename... Args>
Result<std::vector<Decision>> read_all(Connection& conn, std::string_view tail, const Args&... args) {
  return read_rows(conn, fmt::format("{}{}", kColumns, tail), row_to_decision, args...);
}

// The texts alternatives_considered and forbids go out as JSON strings, not as nested arrays, so
// an empty forbids list appears as the string "[]". decision_from_json expects that same form.
template <typename Json>
void write_json(Json& out, const Decision& d) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  out = Json::object();
  out["id"] = d.id;
  out["project_id"] = d.project_id;
  out["task_id"] = optional(d.task_id);
  out["decision"] = d.decision;
  out["rationale"] = d.rationale;
  out["alternatives_considered"] = d.alternatives_considered;
  out["made_by"] = d.made_by;
  out["agent_name"] = optional(d.agent_name);
  out["created_at"] = d.created_at;
  out["forbids"] = d.forbids;
}

// The forbids text must be one JSON array of strings. A leading byte-order mark is refused:
// most JSON readers, the other programs that read this list among them, reject it.
Status check_forbids(std::string_view forbids) {
  // nlohmann's parser skips a leading mark without complaint, so it has to be looked for before
  // parsing.
  if (forbids.starts_with(kByteOrderMark)) {
    return fail(QuorvaneError::invalid("forbids is not valid JSON: byte-order mark before the value"));
  }
  nlohmann::json parsed;
  // parse throws on malformed text; catching it here turns the exception into the error result
  // callers expect.
  try {
    parsed = nlohmann::json::parse(forbids);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(QuorvaneError::invalid(fmt::format("forbids is not valid JSON: {}", error.what())));
  }
  // The flag starts as "is an array" and stays true while each item is a string. So [] and ["a"]
  // pass, ["a", 1] fails at the 1, and an object or a bare string fails before an item is looked
  // at.
  bool strings = parsed.is_array();
  for (const auto& item : parsed) {
    if (!strings) break;
    strings = item.is_string();
  }
  if (!strings) return fail(QuorvaneError::invalid("forbids must be a JSON array of strings"));
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Decision& decision) { write_json(out, decision); }
void to_json(nlohmann::json& out, const Decision& decision) { write_json(out, decision); }

Result<Decision> decision_from_json(const nlohmann::json& value) {
  if (auto s = json_record::require_object(value, "Decision"); !s) return fail(s.error());
  Decision d;
  auto text = [&](std::string_view key, std::string& field) { return json_record::read_text(value, key, field); };
  auto optional_text = [&](std::string_view key, std::optional<std::string>& field) {
    return json_record::read_optional_text(value, key, field);
  };
  Status s;
  if (!(s = text("id", d.id)) || !(s = text("project_id", d.project_id)) ||
      !(s = optional_text("task_id", d.task_id)) || !(s = text("decision", d.decision)) ||
      !(s = text("rationale", d.rationale)) || !(s = text("alternatives_considered", d.alternatives_considered)) ||
      !(s = text("made_by", d.made_by)) || !(s = optional_text("agent_name", d.agent_name)) ||
      !(s = text("created_at", d.created_at))) {
    return fail(s.error());
  }
  // A record without the key is accepted and gets an empty list; when the key is there, it must
  // read as text like the other fields.
  d.forbids = default_json_array();
  if (value.contains("forbids") && !(s = text("forbids", d.forbids))) return fail(s.error());
  return d;
}

Result<Decision> parse_decision(std::string_view text) {
  // These names are the keys decision_from_json reads; listing them lets a key given twice be
  // refused at parsing, before the object keeps just one of the values.
  auto value = json_record::parse_record_json(
      text, {"id", "project_id", "task_id", "decision", "rationale", "alternatives_considered", "made_by",
             "agent_name", "created_at", "forbids"});
  if (!value) return fail(value.error());
  return decision_from_json(*value);
}

Result<Decision> row_to_decision(const Statement& row) {
  Decision d;
  Status s;
  // Only task_id and agent_name may be NULL and so use the optional read. The first column that
  // fails ends the chain, and its error is returned.
  if (!(s = take(row.text(0), d.id)) || !(s = take(row.text(1), d.project_id)) ||
      !(s = take(row.optional_text(2), d.task_id)) || !(s = take(row.text(3), d.decision)) ||
      !(s = take(row.text(4), d.rationale)) || !(s = take(row.text(5), d.alternatives_considered)) ||
      !(s = take(row.text(6), d.made_by)) || !(s = take(row.optional_text(7), d.agent_name)) ||
      !(s = take(row.text(8), d.created_at)) || !(s = take(row.text(9), d.forbids))) {
    return fail(s.error());
  }
  return d;
}

std::string default_json_array() { return "[]"; }

Result<Decision> create_decision(Connection& conn, const NewDecision& decision) {
  // Checked before an id is generated or a row written, and matched exactly: "User" is refused.
  if (decision.made_by != "user" && decision.made_by != "agent") {
    return fail(QuorvaneError::invalid(
        fmt::format("invalid made_by '{}': must be 'user' or 'agent'", decision.made_by)));
  }
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto s = conn.execute(
          "INSERT INTO decision_log (id, project_id, task_id, decision, rationale, alternatives_considered, made_by, "
          "agent_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          *id, decision.project_id, decision.task_id, decision.decision, decision.rationale,
          decision.alternatives_considered, decision.made_by, decision.agent_name);
      !s) {
    return fail(s.error());
  }
  // Reading back fills in created_at and forbids, which the INSERT doesn't name and the table
  // supplies.
  return get_decision(conn, *id);
}

Result<Decision> get_decision(Connection& conn, std::string_view id) {
  auto decisions = read_all(conn, " WHERE id = ?1", id);
  if (!decisions) return fail(decisions.error());
  if (decisions->empty()) return fail(not_found(id));
  return std::move(decisions->front());
}

Result<std::vector<Decision>> list_decisions(Connection& conn, std::string_view project_id) {
  return read_all(conn, " WHERE project_id = ?1 ORDER BY created_at, id", project_id);
}

Result<std::vector<Decision>> list_decisions_paginated(Connection& conn, std::string_view project_id, uint32_t limit,
                                                       const std::optional<std::string>& after) {
  // The helper builds the tail and its values, and read_all runs them with the decision columns.
  // The cursor in after is the text page_cursor gives for the last decision of the previous page.
  return pagination::read_newest_first_page(
      "project_id", project_id, limit, after,
      [&](std::string_view tail, const auto&... args) { return read_all(conn, tail, args...); });
}

std::string page_cursor(const Decision& decision) {
  // The id follows the time so that paging can resume between two decisions with the same
  // created_at, without skipping or repeating one.
  return pagination::format_cursor(decision.created_at, decision.id);
}

Result<Decision> update_decision(Connection& conn, std::string_view id, std::string_view decision,
                                 std::string_view rationale, std::string_view alternatives_considered) {
  // This read is only the existence check: an unknown id fails here as not found, since the UPDATE
  // below would match no row and still succeed.
  if (auto current = get_decision(conn, id); !current) return fail(current.error());
  if (auto s = conn.execute(
          "UPDATE decision_log SET decision = ?1, rationale = ?2, alternatives_considered = ?3 WHERE id = ?4",
          decision, rationale, alternatives_considered, id);
      !s) {
    return fail(s.error());
  }
  return get_decision(conn, id);
}

Result<Decision> set_forbids(Connection& conn, std::string_view id, std::string_view forbids) {
  // The check comes first, so a malformed list leaves the stored one in place, and it is reported
  // even when the id is unknown.
  if (auto checked = check_forbids(forbids); !checked) return fail(checked.error());
  if (auto s = conn.execute("UPDATE decision_log SET forbids = ?1 WHERE id = ?2", forbids, id); !s) {
    return fail(s.error());
  }
  // SQLite counts matched rows, even if the new value equals the old one, so zero means that the
  // id doesn't exist.
  if (conn.changes() == 0) return fail(not_found(id));
  return get_decision(conn, id);
}

Status delete_decision(Connection& conn, std::string_view id) {
  if (auto s = conn.execute("DELETE FROM decision_log WHERE id = ?1", id); !s) return s;
  // The count belongs to the DELETE just run, so no other statement may come between. A second
  // delete of the same id therefore fails as not found.
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

}  // namespace quorvane::db::decision
