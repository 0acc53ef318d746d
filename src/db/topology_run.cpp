#include "db/topology_run.h"

#include <utility>

namespace quorvane::db::topology_run {

namespace {

constexpr std::string_view kRunColumns =
    "SELECT id, project_id, started_at, finished_at, trigger, files_processed, nodes_upserted, edges_upserted, "
    "nodes_deleted, edges_deleted, errors_json FROM topology_extraction_run";

std::string with(std::string_view clause) { return std::string(kRunColumns) + std::string(clause); }

}  // namespace

void to_json(nlohmann::ordered_json& out, const ExtractionRun& run) {
  out = nlohmann::ordered_json::object();
  out["id"] = run.id;
  out["project_id"] = run.project_id;
  out["started_at"] = run.started_at;
  out["finished_at"] = run.finished_at ? nlohmann::ordered_json(*run.finished_at) : nlohmann::ordered_json(nullptr);
  out["trigger"] = run.trigger;
  out["files_processed"] = run.files_processed;
  out["nodes_upserted"] = run.nodes_upserted;
  out["edges_upserted"] = run.edges_upserted;
  out["nodes_deleted"] = run.nodes_deleted;
  out["edges_deleted"] = run.edges_deleted;
  out["errors_json"] = run.errors_json;
}

Result<ExtractionRun> row_to_run(Statement& row) {
  ExtractionRun run;
  Status s;
  if (s = take(row.text(0), run.id); !s) return fail(s.error());
  if (s = take(row.text(1), run.project_id); !s) return fail(s.error());
  if (s = take(row.text(2), run.started_at); !s) return fail(s.error());
  if (s = take(row.optional_text(3), run.finished_at); !s) return fail(s.error());
  if (s = take(row.text(4), run.trigger); !s) return fail(s.error());
  if (s = take(row.int64(5), run.files_processed); !s) return fail(s.error());
  if (s = take(row.int64(6), run.nodes_upserted); !s) return fail(s.error());
  if (s = take(row.int64(7), run.edges_upserted); !s) return fail(s.error());
  if (s = take(row.int64(8), run.nodes_deleted); !s) return fail(s.error());
  if (s = take(row.int64(9), run.edges_deleted); !s) return fail(s.error());
  if (s = take(row.text(10), run.errors_json); !s) return fail(s.error());
  return run;
}

Result<ExtractionRun> open_extraction_run(Connection& conn, ExtractionRunOpen input) {
  auto id = conn.query_optional_text(
      "INSERT INTO topology_extraction_run (project_id, started_at, trigger) VALUES (?1, COALESCE(NULLIF(?3, ''), "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), ?2) RETURNING id",
      input.project_id, input.trigger, input.started_at);
  if (!id) return fail(id.error());
  if (!*id) return fail(QuorvaneError::database("query returned no rows", SQLITE_DONE));
  return get_extraction_run(conn, **id);
}

Status close_extraction_run(Connection& conn, ExtractionRunClose input) {
  return conn.execute(
      "UPDATE topology_extraction_run SET finished_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), files_processed = ?1, "
      "nodes_upserted = ?2, edges_upserted = ?3, nodes_deleted = ?4, edges_deleted = ?5, errors_json = ?6 WHERE id = ?7",
      input.files_processed, input.nodes_upserted, input.edges_upserted, input.nodes_deleted, input.edges_deleted,
      input.errors_json, input.id);
}

Result<ExtractionRun> get_extraction_run(Connection& conn, std::string_view id) {
  auto rows = read_rows(conn, with(" WHERE id = ?1"), row_to_run, id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(QuorvaneError::database("query returned no rows", SQLITE_DONE));
  return std::move(rows->front());
}

Result<std::vector<ExtractionRun>> list_extraction_runs(Connection& conn, std::string_view project_id, uint32_t limit) {
  return read_rows(conn, with(" WHERE project_id = ?1 ORDER BY started_at DESC LIMIT ?2"), row_to_run, project_id,
                   static_cast<int64_t>(limit));
}

Result<std::optional<ExtractionRun>> latest_extraction_run(Connection& conn, std::string_view project_id) {
  auto rows = read_rows(conn, with(" WHERE project_id = ?1 ORDER BY started_at DESC LIMIT 1"), row_to_run, project_id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<ExtractionRun>{};
  return std::optional<ExtractionRun>(std::move(rows->front()));
}

Result<int64_t> close_interrupted_runs(Connection& conn) {
  // A run's errors are a JSON array; one that does not read as one is replaced rather than kept
  // unreadable.
  auto closed = conn.execute(
      "UPDATE topology_extraction_run SET finished_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), errors_json = "
      "CASE WHEN json_valid(errors_json) AND json_type(errors_json) = 'array' THEN json_insert(errors_json, '$[#]', ?1) "
      "ELSE json_array(?1) END WHERE finished_at IS NULL",
      kInterruptedError);
  if (!closed) return fail(closed.error());
  return static_cast<int64_t>(conn.changes());
}

}  // namespace quorvane::db::topology_run
