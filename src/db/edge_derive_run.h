// Edge derivation runs (main-database table `edge_derive_run`): one row per successful edge
// derivation of a project, with its counters, per-signal candidate counts and error texts.
//
// A run opens its row and closes it inside the derivation's own transaction, so a stored row
// always carries `completed_at` and its final counters; a failed derivation leaves none.
// get_edge_derive_run of an unknown id is Other "edge_derive_run not found: {id}", and so is
// closing one. Database failures are the Database kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::edge_derive_run {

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

Result<EdgeDeriveRun> open_edge_derive_run(Connection& conn, std::string_view project_id, std::string_view trigger);
Result<EdgeDeriveRun> get_edge_derive_run(Connection& conn, std::string_view id);
Status close_edge_derive_run(Connection& conn, const EdgeDeriveRunClose& input);

}  // namespace quorvane::db::edge_derive_run
