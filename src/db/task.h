// Tasks (main-database table `task`): the units of work inside a phase.
//
// Functions run on the caller's locked connection and touch only this table: no version event,
// no search index, no transaction of their own. Every status that enters passes
// normalize_task_status: the five stored statuses and the aliases "blocked" (pending),
// "skipped" (backlog) and "complete" (done), compared exactly; anything else is Other "invalid
// task status '{}': must be backlog, pending, in_progress, review, or done", raised before the
// task is looked up or anything is written. A missing task is the not-found error "task not
// found: {id}". constraints and context_dependencies are JSON text stored as given; callers
// validate them. Deleting a task lets the schema remove its reports and search row and clear
// the references other records hold to it (the project's active task among them).
// list_tasks is oldest first; the keyset page is newest first, ordered by created_at then id,
// with the cursor "<created_at>|<id>" (a bare created_at selects strictly older tasks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::task {

// requires: main lock; main read for the reads.

struct Task {
  std::string id;
  std::string phase_id;
  std::string name;
  std::string status;  // "backlog", "pending", "in_progress", "review" or "done"
  std::string spec;
  std::string constraints;  // JSON text
  std::string acceptance_criteria;
  std::string context_dependencies;  // JSON text
  std::string created_at;
  std::string updated_at;

  bool operator==(const Task&) const = default;
};

// The ten keys in field order, every one a string.
void to_json(nlohmann::ordered_json& out, const Task& task);
void to_json(nlohmann::json& out, const Task& task);
// The snapshot reader: all ten keys required and strings (null refused); other keys ignored.
Result<Task> task_from_json(const nlohmann::json& value);
// The same from JSON text, also refusing a record key given twice ("duplicate field `{}`").
Result<Task> parse_task(std::string_view text);

// Maps a row of the ten columns in field order.
Result<Task> row_to_task(const Statement& row);

// The stored form of a status or alias.
Result<std::string> normalize_task_status(std::string_view status);

struct NewTask {
  std::string phase_id;
  std::string name;
  std::optional<std::string> status = std::nullopt;  // "backlog" when absent
  std::optional<std::string> spec = std::nullopt;
  std::optional<std::string> constraints = std::nullopt;  // "[]" when absent
  std::optional<std::string> acceptance_criteria = std::nullopt;
  std::optional<std::string> context_dependencies = std::nullopt;  // "[]" when absent
};

// Each absent field keeps the stored value; a given empty text replaces it.
struct TaskUpdate {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> status = std::nullopt;
  std::optional<std::string> spec = std::nullopt;
  std::optional<std::string> constraints = std::nullopt;
  std::optional<std::string> acceptance_criteria = std::nullopt;
  std::optional<std::string> context_dependencies = std::nullopt;
};

// A phase id that names no phase fails on the foreign key (Database). Returns the stored row.
Result<Task> create_task(Connection& conn, const NewTask& task);
Result<Task> get_task(Connection& conn, std::string_view id);
// Absent when the task does not exist or its phase belongs to another project.
Result<std::optional<Task>> get_task_scoped(Connection& conn, std::string_view project_id, std::string_view id);
// Restamps updated_at even when nothing changes. Returns the stored row.
Result<Task> update_task(Connection& conn, std::string_view id, const TaskUpdate& update);
Status delete_task(Connection& conn, std::string_view id);
// Every task of the phase, oldest first.
Result<std::vector<Task>> list_tasks(Connection& conn, std::string_view phase_id);
// At most limit + 1 tasks of the phase strictly beyond the cursor, newest first.
Result<std::vector<Task>> list_tasks_paginated(Connection& conn, std::string_view phase_id, uint32_t limit,
                                               const std::optional<std::string>& cursor);
// "<created_at>|<id>" of a task, the cursor of the page it ends.
std::string page_cursor(const Task& task);

}  // namespace quorvane::db::task
