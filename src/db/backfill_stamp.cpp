/*
 * Keeps a row per project whose version changes with the project's data, beside the version at
 * which its back-fill last finished. ensure_backfill_stamp must run first, since the other two
 * functions need its table. From then on triggers renew version, and only mark_backfilled brings
 * done_version level with it.
 */
#include "db/backfill_stamp.h"

#include <string>

#include "db/project_stamp.h"

namespace quorvane::db::backfill_stamp {

namespace {

std::string stamp_sql() {
  using project_stamp::project_stamp_triggers;
  constexpr std::string_view kRenewByPhase =
      "    UPDATE project_backfill_stamp SET version = random() WHERE project_id IN "
      "(SELECT project_id FROM phase WHERE id IN ({}));\n";
  // Task triggers find the project through the phase. An update passes OLD.phase_id, NEW.phase_id,
  // so a task moved between phases of two projects renews both.
  auto by_phase = [&](std::string_view phases) {
    std::string sql(kRenewByPhase);
    sql.replace(sql.find("{}"), 2, phases);
    return sql;
  };
  return R"sql(CREATE TABLE IF NOT EXISTS project_backfill_stamp (
    project_id TEXT PRIMARY KEY REFERENCES project(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    done_version INTEGER,
    done_revision INTEGER
);
CREATE TRIGGER IF NOT EXISTS trg_backfill_stamp_project_insert AFTER INSERT ON project BEGIN
    INSERT INTO project_backfill_stamp (project_id, version) VALUES (NEW.id, random())
        ON CONFLICT(project_id) DO UPDATE SET version = excluded.version;
END;
CREATE TRIGGER IF NOT EXISTS trg_backfill_stamp_project_update AFTER UPDATE ON project BEGIN
    UPDATE project_backfill_stamp SET version = random() WHERE project_id IN (OLD.id, NEW.id);
END;
)sql" + project_stamp_triggers("project_backfill_stamp", "phase", "trg_backfill_stamp_phase") +
         project_stamp_triggers("project_backfill_stamp", "context_node", "trg_backfill_stamp_node") +
         project_stamp_triggers("project_backfill_stamp", "file_mapping", "trg_backfill_stamp_mapping") +
         "CREATE TRIGGER IF NOT EXISTS trg_backfill_stamp_task_insert AFTER INSERT ON task BEGIN\n" +
         by_phase("NEW.phase_id") + "END;\n" +
         "CREATE TRIGGER IF NOT EXISTS trg_backfill_stamp_task_update AFTER UPDATE ON task BEGIN\n" +
         by_phase("OLD.phase_id, NEW.phase_id") + "END;\n" +
         "CREATE TRIGGER IF NOT EXISTS trg_backfill_stamp_task_delete AFTER DELETE ON task BEGIN\n" +
         by_phase("OLD.phase_id") + "END;\n" +
         "INSERT INTO project_backfill_stamp (project_id, version)\n"
         "    SELECT p.id, random() FROM project p\n"
         "    WHERE NOT EXISTS (SELECT 1 FROM project_backfill_stamp s WHERE s.project_id = p.id);\n";
}

}  // namespace

// Can run again on the same database: existing rows keep their stamps, since the final insert adds
// only projects without one.
Status ensure_backfill_stamp(Connection& conn) { return exec_atomically(conn, stamp_sql()); }

// A new row has NULL in done_version, and NULL = version is not true, so a project never marked is
// not current.
Result<bool> backfill_current(Connection& conn, std::string_view project_id) {
  return conn.query_exists(
      "SELECT 1 FROM project_backfill_stamp WHERE project_id = ?1 AND done_version = version AND done_revision = ?2",
      project_id, kBackfillRevision);
}

// Call it after the back-fill's last write: a trigger that renews version after the marking makes
// the project run again.
Status mark_backfilled(Connection& conn, std::string_view project_id) {
  return conn.execute(
      "UPDATE project_backfill_stamp SET done_version = version, done_revision = ?2 WHERE project_id = ?1",
      project_id, kBackfillRevision);
}

}  // namespace quorvane::db::backfill_stamp
