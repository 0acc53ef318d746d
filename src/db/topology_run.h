// Extraction runs: one row per topology derivation of a project, opened before its writes and
// closed with its counters and error texts after them. A run never closed stays open (its
// derivation failed, or is still writing). Lists are newest first by start time. Database
// failures are the Database kind; get_extraction_run of an unknown id is one too.
//
// close_interrupted_runs closes every run still open, of any project, as interrupted: finished
// now, its counters as they were, and kInterruptedError added to its errors. Only start-up calls
// it, before any derivation of this process can have opened a run; answers how many it closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"

namespace quorvane::db::topology_run {

// requires: main lock; main read for the reads.

struct ExtractionRun {
  std::string id;
  std::string project_id;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::string trigger;
  int64_t files_processed = 0;
  int64_t nodes_upserted = 0;
  int64_t edges_upserted = 0;
  int64_t nodes_deleted = 0;
  int64_t edges_deleted = 0;
  std::string errors_json = "[]";
};

struct ExtractionRunOpen {
  std::string project_id;
  std::string trigger;
  // When the derivation began (db::util::now_timestamp() text); empty: now.
  std::string started_at;
};

struct ExtractionRunClose {
  std::string id;
  int64_t files_processed = 0;
  int64_t nodes_upserted = 0;
  int64_t edges_upserted = 0;
  int64_t nodes_deleted = 0;
  int64_t edges_deleted = 0;
  std::string errors_json = "[]";
};

inline constexpr std::string_view kInterruptedError = "interrupted: the application ended before the run finished";

void to_json(nlohmann::ordered_json& out, const ExtractionRun& run);

Result<ExtractionRun> row_to_run(Statement& row);
Result<ExtractionRun> open_extraction_run(Connection& conn, ExtractionRunOpen input);
Status close_extraction_run(Connection& conn, ExtractionRunClose input);
Result<ExtractionRun> get_extraction_run(Connection& conn, std::string_view id);
Result<std::vector<ExtractionRun>> list_extraction_runs(Connection& conn, std::string_view project_id, uint32_t limit);
Result<std::optional<ExtractionRun>> latest_extraction_run(Connection& conn, std::string_view project_id);
Result<int64_t> close_interrupted_runs(Connection& conn);

}  // namespace quorvane::db::topology_run
