/*
 * Builds one SQL script for the stamp table, its triggers and the first stamps, runs it through
 * exec_atomically, and reads a stamp back by primary key.
 */
#include "db/file_mapping_version.h"

#include <string>

#include "db/project_stamp.h"

namespace quorvane::db::file_mapping_version {

namespace {

// The backfill comes last because it needs the table. Its EXISTS test passes over mappings whose
// project row is gone, which the REFERENCES clause would refuse wherever foreign keys are
// enforced.
std::string stamp_sql() {
  return R"sql(CREATE TABLE IF NOT EXISTS file_mapping_version (
    project_id TEXT PRIMARY KEY REFERENCES project(id) ON DELETE CASCADE,
    version INTEGER NOT NULL
);
)sql" + project_stamp::project_stamp_triggers("file_mapping_version", "file_mapping", "trg_file_mapping_version") +
         R"sql(INSERT INTO file_mapping_version (project_id, version)
    SELECT DISTINCT fm.project_id, random() FROM file_mapping fm
    WHERE EXISTS (SELECT 1 FROM project p WHERE p.id = fm.project_id)
      AND NOT EXISTS (SELECT 1 FROM file_mapping_version v WHERE v.project_id = fm.project_id);
)sql";
}

}  // namespace

Status ensure_file_mapping_version(Connection& conn) { return exec_atomically(conn, stamp_sql()); }

Result<std::optional<int64_t>> read_file_mapping_version(Connection& conn, std::string_view project_id) {
  return conn.query_optional_int64("SELECT version FROM file_mapping_version WHERE project_id = ?1", project_id);
}

}  // namespace quorvane::db::file_mapping_version
