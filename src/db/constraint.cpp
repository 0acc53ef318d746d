#include "db/constraint.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace quorvane::db::constraint {

QuorvaneError write_refusal(Connection& conn, const QuorvaneError& error, std::initializer_list<Reference> references,
                            std::string_view duplicate) {
  if (error.kind() != ErrorKind::Database) return error;
  const int code = error.sqlite_code();
  if (code == SQLITE_CONSTRAINT_FOREIGNKEY) {
    for (const auto& [table, id] : references) {
      if (!id) continue;
      // The table names come from the caller's code, never from a request.
      auto present = conn.query_exists(fmt::format("SELECT 1 FROM {} WHERE id = ?1", table), *id);
      if (present && !*present) {
        // A registry row is what the rest of the system calls a registry entry.
        const std::string_view name = table == "project_registry" ? "registry entry" : table;
        return QuorvaneError::not_found(fmt::format("{} not found: {}", name, *id));
      }
    }
    return error;
  }
  if ((code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) && !duplicate.empty()) {
    return QuorvaneError::conflict(std::string(duplicate));
  }
  return error;
}

}  // namespace quorvane::db::constraint
