/*
 * Records edge derivation runs in edge_derive_run and, for runs written in batches, their resume
 * point in edge_derive_progress. A batched run goes through open_edge_derive_run, start_progress,
 * save_progress as batches are written, and at the end close_edge_derive_run and finish_progress.
 * latest_progress and list_unfinished_runs join both tables to find what can be resumed. The three
 * functions that write progress run two statements each and open no transaction, so the caller's
 * transaction is what makes each of them a single step.
 */
#include "db/edge_derive_run.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "db/util.h"

namespace quorvane::db::edge_derive_run {

namespace {

// Maps columns 0 to 10 by position. get_edge_derive_run and latest_progress both depend on it, so
// both SELECT lists have to begin with the same eleven columns in this order.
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

// Shared by the read, the close and save_progress, so an unknown run gives the same text from
// each.
QuorvaneError run_not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("edge_derive_run not found: {}", id));
}

}  // namespace

// Only id, project and trigger are written; the other columns come from the schema. Reading the
// row back is how the caller gets started_at.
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

// The counters replace the stored ones and are not added to them, so the input has to carry the
// totals of the whole run.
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
  // An UPDATE that matches no row still succeeds in SQLite; only the change count shows that the
  // id is unknown.
  if (conn.changes() == 0) return fail(run_not_found(input.id));
  return {};
}

// Picks the newest run that has a progress row, finished or not, so the caller has to look at
// done. The rowid decides between runs with the same started_at. A project without progress gives
// an empty optional, where get_edge_derive_run would give an error.
Result<std::optional<EdgeDeriveProgress>> latest_progress(Connection& conn, std::string_view project_id) {
  auto rows = read_rows(
      conn,
      "SELECT r.id, r.project_id, r.trigger, r.started_at, r.completed_at, r.edges_added, r.edges_refreshed, "
      "r.removals_proposed, r.candidates_below_threshold, r.signal_stats_json, r.errors_json, p.inputs_digest, "
      "p.next_batch, p.done FROM edge_derive_progress p JOIN edge_derive_run r ON r.id = p.run_id "
      "WHERE p.project_id = ?1 ORDER BY r.started_at DESC, r.rowid DESC LIMIT 1",
      [](const Statement& row) -> Result<EdgeDeriveProgress> {
        EdgeDeriveProgress progress;
        // The run takes the first eleven columns, which is why the progress columns are read from
        // 11 on.
        auto run = row_to_derive_run(row);
        if (!run) return fail(run.error());
        progress.run = std::move(*run);
        // Copied from the run just moved in, so it has to follow that line. The join makes this id
        // equal to p.run_id, which is therefore not selected.
        progress.run_id = progress.run.id;
        Status s;
        if (s = take(row.text(11), progress.inputs_digest); !s) return fail(s.error());
        if (s = take(row.int64(12), progress.next_batch); !s) return fail(s.error());
        int64_t done = 0;
        if (s = take(row.int64(13), done); !s) return fail(s.error());
        progress.done = done != 0;
        return progress;
      },
      project_id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<EdgeDeriveProgress>();
  return std::optional<EdgeDeriveProgress>(std::move(rows->front()));
}

// Since start_progress removes a project's earlier unfinished row, runs started through it leave
// at most one entry per project here.
Result<std::vector<UnfinishedRun>> list_unfinished_runs(Connection& conn) {
  return read_rows(
      conn,
      "SELECT p.project_id, r.trigger FROM edge_derive_progress p JOIN edge_derive_run r ON r.id = p.run_id "
      "WHERE p.done = 0 ORDER BY r.started_at, r.rowid",
      [](const Statement& row) -> Result<UnfinishedRun> {
        UnfinishedRun run;
        Status s;
        if (s = take(row.text(0), run.project_id); !s) return fail(s.error());
        if (s = take(row.text(1), run.trigger); !s) return fail(s.error());
        return run;
      });
}

Status start_progress(Connection& conn, std::string_view run_id, std::string_view project_id,
                      std::string_view inputs_digest) {
  // Has to come before the insert, because the new row is unfinished as well and would be deleted
  // with the old ones. A finished run's row stays until finish_progress is called for the new run.
  if (auto s = conn.execute("DELETE FROM edge_derive_progress WHERE project_id = ?1 AND done = 0", project_id); !s) {
    return s;
  }
  return conn.execute("INSERT INTO edge_derive_progress (run_id, project_id, inputs_digest) VALUES (?1, ?2, ?3)",
                      run_id, project_id, inputs_digest);
}

// The counters are running totals: if two batches add 3 and 4 edges, the second call passes 7.
// errors_json is not written here even though the struct carries it; close_edge_derive_run stores
// it.
Status save_progress(Connection& conn, const EdgeDeriveRunClose& so_far, int64_t next_batch) {
  if (auto s = conn.execute(
          "UPDATE edge_derive_run SET edges_added = ?1, edges_refreshed = ?2, removals_proposed = ?3, "
          "candidates_below_threshold = ?4, signal_stats_json = ?5 WHERE id = ?6",
          so_far.edges_added, so_far.edges_refreshed, so_far.removals_proposed, so_far.candidates_below_threshold,
          so_far.signal_stats_json, so_far.id);
      !s) {
    return s;
  }
  // Checked before the next statement runs, because that one sets a new change count.
  if (conn.changes() == 0) return fail(run_not_found(so_far.id));
  return conn.execute("UPDATE edge_derive_progress SET next_batch = ?1 WHERE run_id = ?2", next_batch, so_far.id);
}

Status finish_progress(Connection& conn, std::string_view run_id) {
  if (auto s = conn.execute("UPDATE edge_derive_progress SET done = 1 WHERE run_id = ?1", run_id); !s) return s;
  // The project is looked up through the run's own progress row. If the run has none, the subquery
  // is NULL, the comparison matches nothing and no other run's progress is deleted.
  return conn.execute(
      "DELETE FROM edge_derive_progress WHERE run_id <> ?1 AND project_id = (SELECT project_id FROM "
      "edge_derive_progress WHERE run_id = ?1)",
      run_id);
}

}  // namespace quorvane::db::edge_derive_run
