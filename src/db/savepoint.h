// Named savepoints: a unit of writes that is whole or absent, also inside a caller's own
// transaction.
//
// in_savepoint runs `work` (returning a Result) between "SAVEPOINT {name}" and "RELEASE {name}".
// When the work fails the savepoint is rolled back ("ROLLBACK TO {name}", then "RELEASE {name}"
// whose result is ignored) and the work's failure is the result; a rollback that fails itself
// logs the warning "savepoint rollback failed" with the field `error`. A failed release is the
// result too, after the same rollback. Names are fixed identifiers of the calling code, never
// outside input.
#pragma once

#include <string_view>
#include <utility>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::savepoint {

Status begin(Connection& conn, std::string_view name);
Status release(Connection& conn, std::string_view name);
// Rolls back to the savepoint and releases it; never fails (a failure is logged).
void abandon(Connection& conn, std::string_view name);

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

}  // namespace quorvane::db::savepoint
