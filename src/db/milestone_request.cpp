/*
 * Keeps a queue of milestone requests in one table: a request is inserted, listed as pending for
 * as long as its row exists, and finished by deleting that row.
 */
#include "db/milestone_request.h"

namespace quorvane::db::milestone_request {

namespace {

// Column numbers follow the SELECT in list_pending_milestones; swapping two text columns there
// would fill the wrong fields without an error.
Result<PendingMilestone> row_to_pending(Statement& row) {
  PendingMilestone pending;
  Status s;
  if (s = take(row.int64(0), pending.id); !s) return fail(s.error());
  if (s = take(row.text(1), pending.label); !s) return fail(s.error());
  if (s = take(row.text(2), pending.log_key); !s) return fail(s.error());
  if (s = take(row.text(3), pending.log_value); !s) return fail(s.error());
  if (s = take(row.text(4), pending.requested_at); !s) return fail(s.error());
  return pending;
}

}  // namespace

Result<int64_t> request_milestone(Connection& conn, std::string_view label, std::string_view log_key,
                                  std::string_view log_value) {
  auto added = conn.execute("INSERT INTO milestone_snapshot_request (label, log_key, log_value) VALUES (?1, ?2, ?3)",
                            label, log_key, log_value);
  if (!added) return fail(added.error());
  // Must directly follow the insert, since another insert on this connection would change the
  // value.
  return conn.last_insert_rowid();
}

Result<std::vector<PendingMilestone>> list_pending_milestones(Connection& conn) {
  return read_rows(conn,
                   "SELECT id, label, log_key, log_value, requested_at FROM milestone_snapshot_request ORDER BY id",
                   row_to_pending);
}

// An id with no row deletes nothing, which SQLite does not count as an error.
Status finish_milestone(Connection& conn, int64_t id) {
  return conn.execute("DELETE FROM milestone_snapshot_request WHERE id = ?1", id);
}

}  // namespace quorvane::db::milestone_request
