#include "db/file_mapping_version.h"

namespace quorvane::db::file_mapping_version {

namespace {

// The delete trigger only updates: when a project's deletion cascades to its mappings, the
// stamp row may already be gone, and inserting one for the vanishing project would fail.
constexpr std::string_view kStampSql = R"sql(CREATE TABLE IF NOT EXISTS file_mapping_version (
    project_id TEXT PRIMARY KEY REFERENCES project(id) ON DELETE CASCADE,
    version INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS trg_file_mapping_version_insert AFTER INSERT ON file_mapping BEGIN
    INSERT INTO file_mapping_version (project_id, version) VALUES (NEW.project_id, random())
        ON CONFLICT(project_id) DO UPDATE SET version = excluded.version;
END;
CREATE TRIGGER IF NOT EXISTS trg_file_mapping_version_update AFTER UPDATE ON file_mapping BEGIN
    UPDATE file_mapping_version SET version = random() WHERE project_id = OLD.project_id;
    INSERT INTO file_mapping_version (project_id, version) VALUES (NEW.project_id, random())
        ON CONFLICT(project_id) DO UPDATE SET version = excluded.version;
END;
CREATE TRIGGER IF NOT EXISTS trg_file_mapping_version_delete AFTER DELETE ON file_mapping BEGIN
    UPDATE file_mapping_version SET version = random() WHERE project_id = OLD.project_id;
END;
INSERT INTO file_mapping_version (project_id, version)
    SELECT DISTINCT fm.project_id, random() FROM file_mapping fm
    WHERE EXISTS (SELECT 1 FROM project p WHERE p.id = fm.project_id)
      AND NOT EXISTS (SELECT 1 FROM file_mapping_version v WHERE v.project_id = fm.project_id);
)sql";

}  // namespace

Status ensure_file_mapping_version(Connection& conn) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  if (auto s = conn.exec(kStampSql); !s) return s;
  return tx->commit();
}

Result<std::optional<int64_t>> read_file_mapping_version(Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare("SELECT version FROM file_mapping_version WHERE project_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>{};
  auto version = stmt->int64(0);
  if (!version) return fail(version.error());
  return std::optional<int64_t>(*version);
}

}  // namespace quorvane::db::file_mapping_version
