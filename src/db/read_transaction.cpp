/*
 * Wraps the SQL that opens, renews and ends a read transaction on the caller's connection, keeping
 * no state of its own.
 */
#include "db/read_transaction.h"

namespace quorvane::db::read_transaction {

Status begin(Connection& conn) { return conn.exec("BEGIN"); }

Status begin_now(Connection& conn) {
  if (auto s = begin(conn); !s) return s;
  // The count itself is unused; reading is what fixes the state.
  if (auto read = conn.query_int64("SELECT COUNT(*) FROM sqlite_master"); !read) return fail(read.error());
  return {};
}

Status rollback(Connection& conn) { return conn.exec("ROLLBACK"); }

void end(Connection& conn) {
  if (auto ended = rollback(conn); !ended || !conn.autocommit()) conn.close();
}

Status renew(Connection& conn) {
  if (auto s = rollback(conn); !s) return s;
  return begin(conn);
}

}  // namespace quorvane::db::read_transaction
