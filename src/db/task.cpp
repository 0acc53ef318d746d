/*
 * Writes, reads and serialises tasks through plain SQL on the connection it is given, and holds no
 * state of its own. SELECT results are turned into tasks by row_to_task, which goes by column
 * position, so the column lists and its field list have to stay in step. Creating and updating
 * normalise the status first, run one write, then read the row back through get_task, so the
 * caller receives what the database holds. JSON output shares one template, and JSON input walks
 * the same ten keys.
 */
#include "db/task.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "db/json_record.h"
#include "db/pagination.h"
#include "db/util.h"

namespace quorvane::db::task {

namespace {

namespace pagination = db::pagination;

// The column order is the one row_to_task reads by position. get_task_scoped spells the same list
// out again with a table prefix, so a new column has to go into both lists, row_to_task and the
// JSON functions.
constexpr std::string_view kColumns =
    "SELECT id, phase_id, name, status, spec, constraints, acceptance_criteria, context_dependencies, created_at, "
    "updated_at FROM task";

// Input status and the status it is stored as.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kStatuses = {{
    {"backlog", "backlog"},
    {"pending", "pending"},
    {"in_progress", "in_progress"},
    {"review", "review"},
    {"done", "done"},
    {"blocked", "pending"},
    {"skipped", "backlog"},
    {"complete", "done"},
}};

QuorvaneError not_found(std::string_view id) { return QuorvaneError::not_found(fmt::format("task not found: {}", id)); }

// Takes the whole statement rather than a tail, because get_task_scoped needs a join that kColumns
// cannot supply.
template <typename... Args>
Result<std::vector<Task>> read_all(Connection& conn, std::string_view sql, const Args&... args) {
  return read_rows(conn, sql, row_to_task, args...);
}

// One body for both JSON types. In ordered_json the order of these assignments is the order of the
// keys; plain json sorts them by name.
template <typename Json>
void write_json(Json& out, const Task& t) {
  // Drops whatever the caller's value held before, so no old key survives beside the ten.
  out = Json::object();
  out["id"] = t.id;
  out["phase_id"] = t.phase_id;
  out["name"] = t.name;
  out["status"] = t.status;
  out["spec"] = t.spec;
  out["constraints"] = t.constraints;
  out["acceptance_criteria"] = t.acceptance_criteria;
  out["context_dependencies"] = t.context_dependencies;
  out["created_at"] = t.created_at;
  out["updated_at"] = t.updated_at;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Task& task) { write_json(out, task); }
void to_json(nlohmann::json& out, const Task& task) { write_json(out, task); }

Result<Task> task_from_json(const nlohmann::json& value) {
  if (auto s = json_record::require_object(value, "Task"); !s) return fail(s.error());
  Task t;
  // Each key is paired with the address of its member, so the loop writes straight into t. The
  // first key that cannot be read ends the call and the half-filled task is discarded.
  for (auto [key, field] : {std::pair{"id", &t.id}, std::pair{"phase_id", &t.phase_id}, std::pair{"name", &t.name},
                            std::pair{"status", &t.status}, std::pair{"spec", &t.spec},
                            std::pair{"constraints", &t.constraints},
                            std::pair{"acceptance_criteria", &t.acceptance_criteria},
                            std::pair{"context_dependencies", &t.context_dependencies},
                            std::pair{"created_at", &t.created_at}, std::pair{"updated_at", &t.updated_at}}) {
    if (auto s = json_record::read_text(value, key, *field); !s) return fail(s.error());
  }
  return t;
}

Result<Task> parse_task(std::string_view text) {
  // Repeated keys have to be caught while parsing, since a finished JSON object keeps one value
  // per key. The list names the same ten keys that task_from_json reads.
  auto value = json_record::parse_record_json(
      text, {"id", "phase_id", "name", "status", "spec", "constraints", "acceptance_criteria", "context_dependencies",
             "created_at", "updated_at"});
  if (!value) return fail(value.error());
  return task_from_json(*value);
}

Result<Task> row_to_task(const Statement& row) {
  Task t;
  int column = 0;
  // Position in this list is the column number: id is 0, status is 3, updated_at is 9. All members
  // are strings, so two swapped entries would still compile and would silently exchange their
  // values.
  for (std::string* field : {&t.id, &t.phase_id, &t.name, &t.status, &t.spec, &t.constraints, &t.acceptance_criteria,
                             &t.context_dependencies, &t.created_at, &t.updated_at}) {
    if (auto s = take(row.text(column++), *field); !s) return fail(s.error());
  }
  return t;
}

// Scans the table for an exact match: "blocked" gives "pending", while "Done" matches no entry and
// fails. The error text lists only the stored statuses, not the aliases.
Result<std::string> normalize_task_status(std::string_view status) {
  for (auto [input, stored] : kStatuses) {
    if (status == input) return std::string(stored);
  }
  return fail(QuorvaneError::invalid(fmt::format(
      "invalid task status '{}': must be backlog, pending, in_progress, review, or done", status)));
}

Result<Task> create_task(Connection& conn, const NewTask& task) {
  // Checked before an id is generated, so a bad status ends the call without using the connection.
  // The result owns its text and does not depend on the temporary that value_or makes.
  auto status = normalize_task_status(task.status.value_or("backlog"));
  if (!status) return fail(status.error());
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto s = conn.execute(
          "INSERT INTO task (id, phase_id, name, status, spec, constraints, acceptance_criteria, "
          "context_dependencies) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          *id, task.phase_id, task.name, *status, task.spec.value_or(""), task.constraints.value_or("[]"),
          task.acceptance_criteria.value_or(""), task.context_dependencies.value_or("[]"));
      !s) {
    return fail(s.error());
  }
  // The insert names neither timestamp, so the row is read back to return them along with the
  // rest.
  return get_task(conn, *id);
}

Result<Task> get_task(Connection& conn, std::string_view id) {
  auto tasks = read_all(conn, fmt::format("{} WHERE id = ?1", kColumns), id);
  if (!tasks) return fail(tasks.error());
  if (tasks->empty()) return fail(not_found(id));
  return std::move(tasks->front());
}

// The project test is part of the join, so a task of another project yields no row, just like an
// unknown id. The columns need their prefix because phase has an id too.
Result<std::optional<Task>> get_task_scoped(Connection& conn, std::string_view project_id, std::string_view id) {
  auto tasks = read_all(conn,
                        "SELECT t.id, t.phase_id, t.name, t.status, t.spec, t.constraints, t.acceptance_criteria, "
                        "t.context_dependencies, t.created_at, t.updated_at FROM task t JOIN phase p ON p.id = "
                        "t.phase_id WHERE t.id = ?1 AND p.project_id = ?2 LIMIT 1",
                        id, project_id);
  if (!tasks) return fail(tasks.error());
  // No row is a successful, empty result here, whereas get_task turns it into an error.
  if (tasks->empty()) return std::optional<Task>{};
  return std::optional<Task>(std::move(tasks->front()));
}

Result<Task> update_task(Connection& conn, std::string_view id, const TaskUpdate& update) {
  std::optional<std::string> status;
  if (update.status) {
    auto normalized = normalize_task_status(*update.status);
    if (!normalized) return fail(normalized.error());
    status = std::move(*normalized);
  }
  auto current = get_task(conn, id);
  if (!current) return fail(current.error());
  const Task& c = *current;
  // All six columns are written each time, with the stored value standing in for an absent one.
  // Given only a new name, the other five are written back as just read, so the caller's lock must
  // cover both the read and this write. The phase cannot be changed here.
  if (auto s = conn.execute(
          "UPDATE task SET name = ?1, status = ?2, spec = ?3, constraints = ?4, acceptance_criteria = ?5, "
          "context_dependencies = ?6, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?7",
          update.name.value_or(c.name), status.value_or(c.status), update.spec.value_or(c.spec),
          update.constraints.value_or(c.constraints), update.acceptance_criteria.value_or(c.acceptance_criteria),
          update.context_dependencies.value_or(c.context_dependencies), id);
      !s) {
    return fail(s.error());
  }
  return get_task(conn, id);
}

Status delete_task(Connection& conn, std::string_view id) {
  if (auto s = conn.execute("DELETE FROM task WHERE id = ?1", id); !s) return s;
  // The count belongs to the latest write, so it has to be read straight after the DELETE. Zero
  // means that the id matched no task.
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

Result<std::vector<Task>> list_tasks(Connection& conn, std::string_view phase_id) {
  // The id settles the order of tasks with the same created_at, so repeated calls list them alike.
  return read_all(conn, fmt::format("{} WHERE phase_id = ?1 ORDER BY created_at, id", kColumns), phase_id);
}

Result<std::vector<Task>> list_tasks_paginated(Connection& conn, std::string_view phase_id, uint32_t limit,
                                               const std::optional<std::string>& cursor) {
  return pagination::read_newest_first_page(
      "phase_id", phase_id, limit, cursor,
      [&](std::string_view tail, const auto&... args) {
        // The pagination helper supplies the end of the statement and the values for it; this
        // callback only puts the column list in front and passes on however many values it
        // receives.
        return read_all(conn, fmt::format("{}{}", kColumns, tail), args...);
      });
}

// The id is included because created_at alone cannot tell apart two tasks stamped with the same
// time.
std::string page_cursor(const Task& task) { return pagination::format_cursor(task.created_at, task.id); }

}  // namespace quorvane::db::task
