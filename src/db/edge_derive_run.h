// Edge derivation runs (main-database table `edge_derive_run`): one row per successful edge
// derivation of a project, with its counters, per-signal candidate counts and error texts.
//
// A run written in one transaction opens and closes its row in it; a run written in steps opens
// its row in its first step and completes it in its last, so a run cut off leaves its row
// without `completed_at`.
// get_edge_derive_run of an unknown id is Other "edge_derive_run not found: {id}", and so is
// closing one. Database failures are the Database kind.
//
// A run written in batches keeps its progress beside its row (`edge_derive_progress`): a digest
// of what it derived from, the next batch to write and whether it is done; the row's counters
// and signal_stats_json hold what the batches written so far counted. A run cut off is resumed
// from there by the next run that derives from the same inputs, and a project whose newest run
// is done with the same digest is unchanged. Only a project's newest runs keep their progress:
// starting one drops what unfinished runs kept, finishing one drops every other run's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::edge_derive_run {

// requires: main lock; main read for the reads.

struct EdgeDeriveRun {
  std::string id;
  std::string project_id;
  std::string trigger;
  std::string started_at;
  std::optional<std::string> completed_at;
  int64_t edges_added = 0;
  int64_t edges_refreshed = 0;
  int64_t removals_proposed = 0;
  int64_t candidates_below_threshold = 0;
  std::string signal_stats_json = "{}";
  std::string errors_json = "[]";
};

struct EdgeDeriveRunClose {
  std::string id;
  int64_t edges_added = 0;
  int64_t edges_refreshed = 0;
  int64_t removals_proposed = 0;
  int64_t candidates_below_threshold = 0;
  std::string signal_stats_json = "{}";
  std::string errors_json = "[]";
};

struct EdgeDeriveProgress {
  std::string run_id;
  std::string inputs_digest;
  int64_t next_batch = 0;
  bool done = false;
  EdgeDeriveRun run;
};

// A run cut off: its project and its trigger.
struct UnfinishedRun {
  std::string project_id;
  std::string trigger;
};

// The projects whose run was cut off (its progress kept and not done), oldest run first.
Result<std::vector<UnfinishedRun>> list_unfinished_runs(Connection& conn);

// The progress of the project's newest run that kept one, if any.
Result<std::optional<EdgeDeriveProgress>> latest_progress(Connection& conn, std::string_view project_id);
Status start_progress(Connection& conn, std::string_view run_id, std::string_view project_id,
                      std::string_view inputs_digest);
// The counters so far (completed_at untouched) and the next batch.
Status save_progress(Connection& conn, const EdgeDeriveRunClose& so_far, int64_t next_batch);
Status finish_progress(Connection& conn, std::string_view run_id);

Result<EdgeDeriveRun> open_edge_derive_run(Connection& conn, std::string_view project_id, std::string_view trigger);
Result<EdgeDeriveRun> get_edge_derive_run(Connection& conn, std::string_view id);
Status close_edge_derive_run(Connection& conn, const EdgeDeriveRunClose& input);

}  // namespace quorvane::db::edge_derive_run
