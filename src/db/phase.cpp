/*
 * Stores and reads the rows of the phase table and converts phases to and from JSON. Every read
 * goes through read_all, which puts one fixed column list before the caller's conditions and maps
 * the rows with row_to_phase. Creating and updating check the status, write, then read the row
 * back through get_phase, so the caller receives what the database holds, including values it
 * filled in itself. Paging parses the cursor strictly before it builds its query. Each function
 * stops at its first failing step and returns that error.
 */
#include "db/phase.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "db/json_record.h"
#include "db/pagination.h"
#include "db/util.h"

namespace quorvane::db::phase {

namespace {

namespace pagination = db::pagination;

// row_to_phase reads these columns by position, so a column added, removed or moved here must
// change its indexes too.
constexpr std::string_view kColumns =
    "SELECT id, project_id, name, phase_order, status, description, acceptance_criteria, boundary, deliverables, "
    "dependencies, created_at, updated_at, path_globs FROM phase";

QuorvaneError not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("phase not found: {}", id));
}

// The tail is appended directly to the table name and so must begin with a space. Values never go
// into the tail: they are passed as args and bound to its ?1, ?2 and so on.
template <typename... Args>
Result<std::vector<Phase>> read_all(Connection& conn, std::string_view tail, const Args&... args) {
  return read_rows(conn, fmt::format("{}{}", kColumns, tail), row_to_phase, args...);
}

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<int64_t> parse_order(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Only one sign was removed, so "+-5" still holds a '-' here and is refused. Passing this check
  // also proves that text is not empty, which the front() call below relies on.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a leading '-' but not a '+'.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // With the digits already checked, range is what can still fail: 9223372036854775808 is one
  // above the largest int64_t and is refused, not clamped.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// One body serves both JSON types. In ordered_json the order of these assignments is the order of
// the keys in the output; plain json sorts its keys.
template <typename Json>
void write_json(Json& out, const Phase& p) {
  out = Json::object();
  out["id"] = p.id;
  out["project_id"] = p.project_id;
  out["name"] = p.name;
  out["phase_order"] = p.phase_order;
  out["status"] = p.status;
  out["description"] = p.description;
  out["acceptance_criteria"] = p.acceptance_criteria;
  out["boundary"] = p.boundary;
  out["deliverables"] = p.deliverables;
  out["dependencies"] = p.dependencies;
  out["created_at"] = p.created_at;
  out["updated_at"] = p.updated_at;
  out["path_globs"] = p.path_globs;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Phase& phase) { write_json(out, phase); }
void to_json(nlohmann::json& out, const Phase& phase) { write_json(out, phase); }

Result<Phase> phase_from_json(const nlohmann::json& value) {
  if (auto s = json_record::require_object(value, "Phase"); !s) return fail(s.error());
  Phase phase;
  auto text = [&](std::string_view key, std::string& field) { return json_record::read_text(value, key, field); };
  Status s;
  // The || chain stops at the first failing field and leaves its error in s, so the order of the
  // calls decides which of several bad fields is reported.
  if (!(s = text("id", phase.id)) || !(s = text("project_id", phase.project_id)) || !(s = text("name", phase.name))) {
    return fail(s.error());
  }
  auto order = value.find("phase_order");
  if (order == value.end()) return fail(QuorvaneError::serialization("missing field `phase_order`"));
  // True for signed and unsigned integers but not for floats, so 3.0 is refused even though its
  // value is whole.
  if (!order->is_number_integer()) {
    return fail(QuorvaneError::serialization(
        fmt::format("invalid type for `phase_order`: {}, expected i64", order->type_name())));
  }
  // The library keeps a parsed non-negative integer as unsigned, and get<int64_t> converts without
  // a range check. Without this test 9223372036854775808 would turn into a negative order.
  if (order->is_number_unsigned() && order->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return fail(QuorvaneError::serialization("invalid value for `phase_order`: integer out of range, expected i64"));
  }
  phase.phase_order = order->get<int64_t>();
  if (!(s = text("status", phase.status)) || !(s = text("description", phase.description)) ||
      !(s = text("acceptance_criteria", phase.acceptance_criteria)) || !(s = text("boundary", phase.boundary)) ||
      !(s = text("deliverables", phase.deliverables)) || !(s = text("dependencies", phase.dependencies)) ||
      !(s = text("created_at", phase.created_at)) || !(s = text("updated_at", phase.updated_at))) {
    return fail(s.error());
  }
  std::optional<std::string> globs;
  // Null is turned away before the optional reader runs, so leaving the key out is the one way to
  // get the default list.
  if (auto it = value.find("path_globs"); it != value.end() && it->is_null()) {
    return fail(QuorvaneError::serialization("invalid type for `path_globs`: null, expected a string"));
  }
  if (!(s = json_record::read_optional_text(value, "path_globs", globs))) return fail(s.error());
  phase.path_globs = globs.value_or(default_json_array());
  return phase;
}

Result<Phase> parse_phase(std::string_view text) {
  // A parsed JSON object holds a single value per key, so phase_from_json could not notice a
  // repeated one; it has to be caught during parsing, against this list. A new field of Phase
  // belongs in the list as well.
  auto value = json_record::parse_record_json(
      text, {"id", "project_id", "name", "phase_order", "status", "description", "acceptance_criteria", "boundary",
             "deliverables", "dependencies", "created_at", "updated_at", "path_globs"});
  if (!value) return fail(value.error());
  return phase_from_json(*value);
}

Result<Phase> row_to_phase(const Statement& row) {
  Phase p;
  Status s;
  // Indexes follow kColumns: 3 is the integer order, and path_globs is last at 12, after the
  // timestamps.
  if (!(s = take(row.text(0), p.id)) || !(s = take(row.text(1), p.project_id)) || !(s = take(row.text(2), p.name)) ||
      !(s = take(row.int64(3), p.phase_order)) || !(s = take(row.text(4), p.status)) ||
      !(s = take(row.text(5), p.description)) || !(s = take(row.text(6), p.acceptance_criteria)) ||
      !(s = take(row.text(7), p.boundary)) || !(s = take(row.text(8), p.deliverables)) ||
      !(s = take(row.text(9), p.dependencies)) || !(s = take(row.text(10), p.created_at)) ||
      !(s = take(row.text(11), p.updated_at)) || !(s = take(row.text(12), p.path_globs))) {
    return fail(s.error());
  }
  return p;
}

std::string default_json_array() { return "[]"; }

Status validate_phase_status(std::string_view status) {
  // The match is exact and case-sensitive: "Active" and an empty text are both refused.
  if (status == "pending" || status == "active" || status == "complete" || status == "skipped") return {};
  return fail(QuorvaneError::invalid(
      fmt::format("invalid phase status '{}': must be pending, active, complete, or skipped", status)));
}

Result<Phase> create_phase(Connection& conn, const NewPhase& phase) {
  // The default is filled in before the check, so an absent status passes as "pending" while a
  // given empty one fails.
  const std::string status = phase.status.value_or("pending");
  if (auto s = validate_phase_status(status); !s) return fail(s.error());
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  // path_globs and the two timestamps are not written here; the table supplies them, and the read
  // below returns them.
  if (auto s = conn.execute(
          "INSERT INTO phase (id, project_id, name, phase_order, status, description, acceptance_criteria, boundary, "
          "deliverables, dependencies) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          *id, phase.project_id, phase.name, phase.phase_order, status, phase.description.value_or(""),
          phase.acceptance_criteria.value_or(""), phase.boundary.value_or(""),
          phase.deliverables.value_or(default_json_array()), phase.dependencies.value_or(default_json_array()));
      !s) {
    return fail(s.error());
  }
  // If this read fails the insert has still happened, so undoing it is up to the caller's
  // transaction.
  return get_phase(conn, *id);
}

Result<Phase> get_phase(Connection& conn, std::string_view id) {
  auto phases = read_all(conn, " WHERE id = ?1", id);
  if (!phases) return fail(phases.error());
  if (phases->empty()) return fail(not_found(id));
  return std::move(phases->front());
}

Result<std::optional<Phase>> get_phase_scoped(Connection& conn, std::string_view project_id, std::string_view id) {
  auto phases = read_all(conn, " WHERE id = ?1 AND project_id = ?2 LIMIT 1", id, project_id);
  if (!phases) return fail(phases.error());
  // No match is a successful empty answer here, where get_phase makes it an error; a failure from
  // this function means that the read itself failed.
  if (phases->empty()) return std::optional<Phase>{};
  return std::optional<Phase>(std::move(phases->front()));
}

Result<std::vector<Phase>> list_phases(Connection& conn, std::string_view project_id) {
  // Same order as the paged list, so both show phases in one sequence.
  return read_all(conn, " WHERE project_id = ?1 ORDER BY phase_order, id", project_id);
}

Result<std::vector<Phase>> list_phases_paginated(Connection& conn, std::string_view project_id, uint32_t limit,
                                                 const std::optional<std::string>& after) {
  // In 64 bits, so the largest page size does not wrap to an empty page.
  const int64_t fetch = static_cast<int64_t>(limit) + 1;
  const auto order = pagination::order_by_sql("phase_order", pagination::Direction::Ascending);
  if (!after) {
    return read_all(conn, fmt::format(" WHERE project_id = ?1 ORDER BY {} LIMIT ?2", order), project_id, fetch);
  }
  auto cursor = pagination::parse_cursor(*after);
  // pagination::parse_integer_key would read a malformed key as 0 and quietly page from there, so
  // the stricter parse_order is used. The number is also what gets bound, so order 10 sorts after
  // 9, which text comparison would not do.
  auto key = parse_order(cursor.key);
  if (!key) {
    return fail(QuorvaneError::invalid(
        fmt::format("invalid cursor '{}': expected <phase_order> or <phase_order>|<id>", *after)));
  }
  // ?1 is the project id, so the cursor starts at ?2. With after "3|ab" and limit 2 the condition
  // is (phase_order, id) > (?2, ?3), bound to 3 and "ab", and LIMIT ?4 gets 3.
  auto beyond = pagination::beyond_cursor_sql("phase_order", pagination::Direction::Ascending, cursor, 2);
  // A bare key uses one parameter fewer, which moves the limit to ?3. After "3", any remaining
  // phases of order 3 are passed over.
  if (!cursor.id) {
    return read_all(conn, fmt::format(" WHERE project_id = ?1 AND {} ORDER BY {} LIMIT ?3", beyond, order),
                    project_id, *key, fetch);
  }
  return read_all(conn, fmt::format(" WHERE project_id = ?1 AND {} ORDER BY {} LIMIT ?4", beyond, order), project_id,
                  *key, *cursor.id, fetch);
}

std::string page_cursor(const Phase& phase) {
  // The decimal text contains no '|' and is accepted by parse_order, so the cursor comes back as
  // the same order and id.
  return pagination::format_cursor(std::to_string(phase.phase_order), phase.id);
}

Result<Phase> update_phase(Connection& conn, std::string_view id, const PhaseUpdate& update) {
  if (update.status) {
    if (auto s = validate_phase_status(*update.status); !s) return fail(s.error());
  }
  // Reading first supplies the values of absent fields and reports a missing phase before anything
  // is written. Since all nine columns are written back, the caller's lock must span the read and
  // the write, or a change made between them would be overwritten with old values.
  auto current = get_phase(conn, id);
  if (!current) return fail(current.error());
  const Phase& c = *current;
  if (auto s = conn.execute(
          "UPDATE phase SET name = ?1, phase_order = ?2, status = ?3, description = ?4, acceptance_criteria = ?5, "
          "boundary = ?6, deliverables = ?7, dependencies = ?8, path_globs = ?9, "
          "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?10",
          update.name.value_or(c.name), update.phase_order.value_or(c.phase_order), update.status.value_or(c.status),
          update.description.value_or(c.description), update.acceptance_criteria.value_or(c.acceptance_criteria),
          update.boundary.value_or(c.boundary), update.deliverables.value_or(c.deliverables),
          update.dependencies.value_or(c.dependencies), update.path_globs.value_or(c.path_globs), id);
      !s) {
    return fail(s.error());
  }
  return get_phase(conn, id);
}

Status delete_phase(Connection& conn, std::string_view id) {
  if (auto s = conn.execute("DELETE FROM phase WHERE id = ?1", id); !s) return s;
  // Deleting an unknown id is no error in SQL; the row count reveals it. It must be read before
  // another statement on this connection replaces it.
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

}  // namespace quorvane::db::phase
