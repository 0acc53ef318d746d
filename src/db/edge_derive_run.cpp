#include "db/edge_derive_run.h"

#include <fmt/format.h>

#include <utility>

#include "db/util.h"

namespace quorvane::db::edge_derive_run {

namespace {

Result<EdgeDeriveRun> row_to_derive_run(const Statement& row) {
  EdgeDeriveRun run;
  Status s;
  if (s = take(row.text(0), run.id); !s) return fail(s.error());
  if (s = take(row.text(1), run.project_id); !s) return fail(s.error());
  if (s = take(row.text(2), run.trigger); !s) return fail(s.error());
  if (s = take(row.text(3), run.started_at); !s) return fail(s.error());
  if (s = take(row.optional_text(4), run.completed_at); !s) return fail(s.error());
  if (s = take(row.int64(5), run.edges_added); !s) return fail(s.error());
  if (s = take(row.int64(6), run.edges_refreshed); !s) return fail(s.error());
  if (s = take(row.int64(7), run.removals_proposed); !s) return fail(s.error());
  if (s = take(row.int64(8), run.candidates_below_threshold); !s) return fail(s.error());
  if (s = take(row.text(9), run.signal_stats_json); !s) return fail(s.error());
  if (s = take(row.text(10), run.errors_json); !s) return fail(s.error());
  return run;
}

QuorvaneError run_not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("edge_derive_run not found: {}", id));
}

}  // namespace

Result<EdgeDeriveRun> open_edge_derive_run(Connection& conn, std::string_view project_id, std::string_view trigger) {
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto s = conn.execute("INSERT INTO edge_derive_run (id, project_id, trigger) VALUES (?1, ?2, ?3)", *id,
                            project_id, trigger);
      !s) {
    return fail(s.error());
  }
  return get_edge_derive_run(conn, *id);
}

Result<EdgeDeriveRun> get_edge_derive_run(Connection& conn, std::string_view id) {
  auto rows = read_rows(conn,
                        "SELECT id, project_id, trigger, started_at, completed_at, edges_added, edges_refreshed, "
                        "removals_proposed, candidates_below_threshold, signal_stats_json, errors_json FROM "
                        "edge_derive_run WHERE id = ?1",
                        row_to_derive_run, id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(run_not_found(id));
  return std::move(rows->front());
}

Status close_edge_derive_run(Connection& conn, const EdgeDeriveRunClose& input) {
  if (auto s = conn.execute(
          "UPDATE edge_derive_run SET completed_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), edges_added = ?1, "
          "edges_refreshed = ?2, removals_proposed = ?3, candidates_below_threshold = ?4, signal_stats_json = ?5, "
          "errors_json = ?6 WHERE id = ?7",
          input.edges_added, input.edges_refreshed, input.removals_proposed, input.candidates_below_threshold,
          input.signal_stats_json, input.errors_json, input.id);
      !s) {
    return s;
  }
  if (conn.changes() == 0) return fail(run_not_found(input.id));
  return {};
}

}  // namespace quorvane::db::edge_derive_run
