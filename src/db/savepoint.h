// Named savepoints: a unit of writes that is whole or absent, also inside a caller's own
// transaction. The one place that writes SAVEPOINT, RELEASE and ROLLBACK TO. Names are fixed
// identifiers of the calling code (literals), never outside input.
#pragma once

#include <string_view>
#include <utility>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::savepoint {

// requires: the connection's lock, for the guard's whole life.

// "SAVEPOINT {name}" and "RELEASE {name}".
Status begin(Connection& conn, std::string_view name);
Status release(Connection& conn, std::string_view name);
// Rolls back to the savepoint and releases it; never fails (a failed rollback logs the warning
// "savepoint rollback failed" with the field `error`).
void abandon(Connection& conn, std::string_view name);

// A savepoint rolled back and released, without a word, when it ends unreleased.
// requires: `name` outlives the guard; the connection is used by one thread while it is open.
class Guard {
 public:
  static Result<Guard> open(Connection& conn, std::string_view name);
  Guard(Guard&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), name_(other.name_) {}
  Guard& operator=(Guard&&) = delete;
  ~Guard();
  // Keeps the work. A failed release leaves the guard open, so its end rolls the work back.
  Status release();

 private:
  Guard(Connection* conn, std::string_view name) : conn_(conn), name_(name) {}
  Connection* conn_;
  std::string_view name_;
};

// Runs `work` (returning a Result) inside the savepoint `name`. A failed work is rolled back
// (abandon) and is the result; a failed release is rolled back the same way and is the result.
template <typename Work>
auto in_savepoint(Connection& conn, std::string_view name, Work&& work) -> decltype(work()) {
  if (auto s = begin(conn, name); !s) return fail(s.error());
  auto result = std::forward<Work>(work)();
  if (!result) {
    abandon(conn, name);
    return result;
  }
  if (auto s = release(conn, name); !s) {
    abandon(conn, name);
    return fail(s.error());
  }
  return result;
}

// Ends a failed unit of in_unit without a word: the whole transaction ("ROLLBACK") when the
// savepoint began it, else back to the savepoint and its release.
void undo_unit(Connection& conn, std::string_view name, bool outermost);

// As in_savepoint, for work that is often the whole transaction (a batch that wants one commit):
// when no transaction was open the savepoint is the transaction, so a failure rolls it all
// back, and a failed release (a failed commit) is undone only while SQLite left the transaction
// open. Failures of the undo itself are ignored.
template <typename Work>
auto in_unit(Connection& conn, std::string_view name, Work&& work) -> decltype(work()) {
  const bool outermost = conn.autocommit();
  if (auto s = begin(conn, name); !s) return fail(s.error());
  auto result = std::forward<Work>(work)();
  if (!result) {
    undo_unit(conn, name, outermost);
    return result;
  }
  if (auto s = release(conn, name); !s) {
    if (!conn.autocommit()) undo_unit(conn, name, outermost);
    return fail(s.error());
  }
  return result;
}

}  // namespace quorvane::db::savepoint
