/*
 * Reads and writes one column of the project row, each function with a single statement whose
 * failures go back to the caller as they are.
 */
#include "db/project_kanban_db.h"

namespace quorvane::db::project::project_kanban_db {

Result<std::optional<std::string>> get_active_task_id(Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare("SELECT active_task_id FROM project WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A NULL pointer still yields a row, so only an id without a project ends here.
  if (!*row) return fail(QuorvaneError::database("Query returned no rows", SQLITE_DONE));
  return stmt->optional_text(0);
}

Status set_active_task_id(Connection& conn, std::string_view project_id, const std::optional<std::string>& task_id) {
  return conn.execute(
      "UPDATE project SET active_task_id = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
      task_id, project_id);
}

}  // namespace quorvane::db::project::project_kanban_db
