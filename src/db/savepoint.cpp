/*
 * Wraps SQLite savepoints so that a group of writes is kept or undone as one; Guard ties that to a
 * scope.
 */
#include "db/savepoint.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvane::db::savepoint {

Status begin(Connection& conn, std::string_view name) { return conn.exec(fmt::format("SAVEPOINT {}", name)); }

Status release(Connection& conn, std::string_view name) { return conn.exec(fmt::format("RELEASE {}", name)); }

// ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE must follow.
void abandon(Connection& conn, std::string_view name) {
  if (auto s = conn.exec(fmt::format("ROLLBACK TO {}", name)); !s) {
    logging::warn("savepoint rollback failed", {{"error", s.error().display()}});
  }
  (void)conn.exec(fmt::format("RELEASE {}", name));
}

void undo_unit(Connection& conn, std::string_view name, bool outermost) {
  if (outermost) {
    (void)conn.exec("ROLLBACK");
    // A plain ROLLBACK ends the transaction and every savepoint in it.
    return;
  }
  (void)conn.exec(fmt::format("ROLLBACK TO {}", name));
  (void)conn.exec(fmt::format("RELEASE {}", name));
}

Result<Guard> Guard::open(Connection& conn, std::string_view name) {
  if (auto s = begin(conn, name); !s) return fail(s.error());
  return Guard(&conn, name);
}

// Without a word: the savepoint may be gone already, with the transaction SQLite rolled back
// on a full disk, say.
Guard::~Guard() {
  if (conn_) undo_unit(*conn_, name_, false);
}

Status Guard::release() {
  auto s = savepoint::release(*conn_, name_);
  // Null disarms the destructor, which would otherwise run undo_unit on a savepoint that is gone.
  if (s) conn_ = nullptr;
  return s;
}

}  // namespace quorvane::db::savepoint
