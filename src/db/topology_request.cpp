#include "db/topology_request.h"

#include <string>

namespace quorvane::db::topology_request {

namespace {

// The trigger kept when requests merge: the stronger of the stored one and the new one.
constexpr std::string_view kRank =
    "CASE {} WHEN 'watcher' THEN 0 WHEN 'apply' THEN 1 WHEN 'manual' THEN 2 ELSE 0 END";

// Put together around the placeholder, whose place is known when compiling: a replace at a
// find() that GCC's Release build cannot bound made it warn of an impossible copy.
std::string rank(std::string_view column) {
  constexpr std::size_t at = kRank.find("{}");
  static_assert(at != std::string_view::npos);
  std::string out;
  out.reserve(kRank.size() + column.size());
  out.append(kRank.substr(0, at)).append(column).append(kRank.substr(at + 2));
  return out;
}

std::string upsert_tail() {
  return " ON CONFLICT(project_id) DO UPDATE SET generation = topology_derive_request.generation + 1, trigger = "
         "CASE WHEN " + rank("excluded.trigger") + " > " + rank("topology_derive_request.trigger") +
         " THEN excluded.trigger ELSE topology_derive_request.trigger END";
}

Result<PendingDerivation> row_to_pending(Statement& row) {
  PendingDerivation pending;
  Status s;
  if (s = take(row.text(0), pending.project_id); !s) return fail(s.error());
  if (s = take(row.text(1), pending.trigger); !s) return fail(s.error());
  if (s = take(row.int64(2), pending.generation); !s) return fail(s.error());
  return pending;
}

}  // namespace

Status request_derivation(Connection& conn, std::string_view project_id, std::string_view trigger) {
  return conn.execute("INSERT INTO topology_derive_request (project_id, trigger) VALUES (?1, ?2)" + upsert_tail(),
                      project_id, trigger);
}

Result<int64_t> request_interrupted_derivations(Connection& conn) {
  // "WHERE true" keeps the upsert's ON from reading as a join's.
  auto asked = conn.execute("INSERT INTO topology_derive_request (project_id, trigger) SELECT project_id, trigger "
                            "FROM topology_extraction_run WHERE finished_at IS NULL AND project_id IN (SELECT id FROM "
                            "project) ORDER BY started_at" +
                            upsert_tail());
  if (!asked) return fail(asked.error());
  return static_cast<int64_t>(conn.changes());
}

Result<std::vector<PendingDerivation>> list_pending_derivations(Connection& conn) {
  return read_rows(conn,
                   "SELECT project_id, trigger, generation FROM topology_derive_request ORDER BY requested_at, "
                   "project_id",
                   row_to_pending);
}

Result<std::optional<int64_t>> pending_generation(Connection& conn, std::string_view project_id) {
  auto rows = read_rows(conn, "SELECT project_id, trigger, generation FROM topology_derive_request WHERE project_id = ?1",
                        row_to_pending, project_id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(rows->front().generation);
}

Status finish_derivation(Connection& conn, std::string_view project_id, int64_t generation) {
  return conn.execute("DELETE FROM topology_derive_request WHERE project_id = ?1 AND generation = ?2", project_id,
                      generation);
}

}  // namespace quorvane::db::topology_request
