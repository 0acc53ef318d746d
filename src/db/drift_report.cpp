/*
 * Stores finished drift reports as rows, with entries, diagnostics and coverage each held as JSON
 * text, and reads them back into records. An insert serializes first, then writes and prunes in
 * one savepoint, so the table stays bounded per project without a separate cleanup. Listing
 * reverses the serialization row by row. Acknowledging a report and reading the project's
 * threshold are single statements that turn an unknown id into a not-found error.
 */
#include "db/drift_report.h"

#include <fmt/format.h>

#include "db/savepoint.h"
#include "db/util.h"
#include "logging/log.h"

namespace quorvane::db::drift_report {

namespace {

namespace types = db::drift_types;

// The acknowledged flag is not among these columns, so a new row gets whatever the table gives by
// default.
constexpr std::string_view kInsertSql =
    "INSERT INTO drift_report (id, project_id, generated_at, trigger_kind, entries, diagnostics, coverage) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// A row goes only when it is in neither keep list. The second list counts all full scans,
// including those already among the newest, so the two may overlap. With 100 per_change reports
// newer than 25 full scans, 100 + 20 rows stay and the 5 oldest scans go. The id breaks ties
// between equal generated_at values, which makes the cut deterministic.
constexpr std::string_view kPruneSql = R"sql(DELETE FROM drift_report
WHERE project_id = ?1
  AND id NOT IN (SELECT id FROM drift_report WHERE project_id = ?1
                 ORDER BY generated_at DESC, id DESC LIMIT ?2)
  AND id NOT IN (SELECT id FROM drift_report WHERE project_id = ?1 AND trigger_kind = 'full_scan'
                 ORDER BY generated_at DESC, id DESC LIMIT ?3))sql";

// Positions follow the SELECT in list_reports, where acknowledged comes eighth. The three JSON
// columns are parsed only after all columns have been fetched, and the first failure discards the
// whole report.
Result<types::DriftReport> row_to_report(Statement& row) {
  types::DriftReport report;
  std::string trigger, entries, diagnostics, coverage;
  if (auto s = take(row.text(0), report.id.emplace()); !s) return fail(s.error());
  if (auto s = take(row.text(1), report.project_id); !s) return fail(s.error());
  if (auto s = take(row.text(2), report.generated_at); !s) return fail(s.error());
  if (auto s = take(row.text(3), trigger); !s) return fail(s.error());
  if (auto s = take(row.text(4), entries); !s) return fail(s.error());
  if (auto s = take(row.text(5), diagnostics); !s) return fail(s.error());
  if (auto s = take(row.text(6), coverage); !s) return fail(s.error());
  auto acknowledged = row.int64(7);
  if (!acknowledged) return fail(acknowledged.error());
  report.trigger_kind = std::move(trigger);
  report.acknowledged = *acknowledged != 0;
  auto read_entries = types::read_entries(entries);
  if (!read_entries) return fail(read_entries.error());
  report.entries = std::move(*read_entries);
  auto read_diagnostics = types::read_diagnostics(diagnostics);
  if (!read_diagnostics) return fail(read_diagnostics.error());
  report.diagnostics = std::move(*read_diagnostics);
  auto read_coverage = types::read_coverage(coverage);
  if (!read_coverage) return fail(read_coverage.error());
  report.coverage = *read_coverage;
  return report;
}

}  // namespace

// The trigger kind comes from the argument; the report's own id, trigger_kind and acknowledged
// members are ignored. Serializing before the savepoint opens means a record that cannot be
// written as JSON never touches the database.
Result<std::string> insert_report(Connection& conn, const types::DriftReport& report, std::string_view trigger_kind) {
  auto entries = types::write_entries(report.entries);
  if (!entries) return fail(entries.error());
  auto diagnostics = types::write_diagnostics(report.diagnostics);
  if (!diagnostics) return fail(diagnostics.error());
  auto coverage = types::write_coverage(report.coverage);
  if (!coverage) return fail(coverage.error());

  return savepoint::in_savepoint(conn, "drift_report_insert", [&]() -> Result<std::string> {
    auto id = util::generate_id(conn);
    if (!id) return fail(id.error());
    if (auto s = conn.execute(kInsertSql, *id, report.project_id, report.generated_at, trigger_kind, *entries,
                              *diagnostics, *coverage);
        !s) {
      return fail(s.error());
    }
    if (auto s = conn.execute(kPruneSql, report.project_id, kKeepNewest, kKeepNewestFullScans); !s) {
      return fail(s.error());
    }
    return id;
  });
}

Result<std::vector<types::DriftReport>> list_reports(Connection& conn, std::string_view project_id, uint32_t limit) {
  // A limit of 0 gives an empty list. Widening to int64_t keeps large limits positive, which
  // matters because SQLite reads a negative LIMIT as no limit.
  return read_rows(conn,
                   "SELECT id, project_id, generated_at, trigger_kind, entries, diagnostics, coverage, acknowledged "
                   "FROM drift_report WHERE project_id = ?1 ORDER BY generated_at DESC LIMIT ?2",
                   row_to_report, project_id, static_cast<int64_t>(limit));
}

Status acknowledge(Connection& conn, std::string_view report_id) {
  if (auto s = conn.execute("UPDATE drift_report SET acknowledged = 1 WHERE id = ?1", report_id); !s) return s;
  // SQLite counts a matched row as changed even when the value stays the same, so acknowledging
  // twice succeeds and zero means the id matched nothing.
  if (conn.changes() == 0) return fail(QuorvaneError::not_found(fmt::format("drift report not found: {}", report_id)));
  return {};
}

Result<std::string> get_drift_threshold(Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare("SELECT drift_threshold FROM project WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind(1, project_id); !s) return fail(s.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A step without a row means no project has this id; only after a row has been produced may
  // column 0 be read.
  if (!*row) return fail(QuorvaneError::not_found(fmt::format("project not found: {}", project_id)));
  return stmt->text(0);
}

}  // namespace quorvane::db::drift_report
