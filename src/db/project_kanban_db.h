// The project's active-task pointer: which task is being worked on.
//
// Both functions run one statement on a main-database connection the caller holds locked.
// get_active_task_id answers none for a NULL pointer and fails with the Database error
// "Query returned no rows" when no project has the id. set_active_task_id stores the task id
// (none clears it) and refreshes updated_at; an unknown project changes nothing and is no
// error; a task id that names no task fails on the foreign key. Deleting the task clears the
// pointer through the schema.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::project::project_kanban_db {

// requires: main lock; main read for get_active_task_id.

Result<std::optional<std::string>> get_active_task_id(Connection& conn, std::string_view project_id);
Status set_active_task_id(Connection& conn, std::string_view project_id, const std::optional<std::string>& task_id);

}  // namespace quorvane::db::project::project_kanban_db
