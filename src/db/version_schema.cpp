#include "db/version_schema.h"

namespace quorvane::db::version_schema {

namespace {

constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS spec_snapshot (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  project_state TEXT NOT NULL,
  trigger TEXT NOT NULL CHECK (trigger IN ('manual', 'auto', 'milestone')),
  label TEXT
);
CREATE TABLE IF NOT EXISTS spec_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  entity_type TEXT NOT NULL CHECK (entity_type IN ('project', 'phase', 'task', 'constraint', 'decision',
                                                   'hook', 'context_node', 'context_edge', 'file_mapping')),
  entity_id TEXT NOT NULL,
  event_type TEXT NOT NULL CHECK (event_type IN ('create', 'update', 'delete', 'restore')),
  field_changed TEXT,
  old_value TEXT,
  new_value TEXT,
  actor TEXT NOT NULL CHECK (actor IN ('user', 'agent', 'system')),
  actor_detail TEXT NOT NULL DEFAULT '',
  snapshot_id INTEGER REFERENCES spec_snapshot(id)
);
CREATE INDEX IF NOT EXISTS idx_event_entity ON spec_event(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_event_timestamp ON spec_event(timestamp);
CREATE INDEX IF NOT EXISTS idx_snapshot_timestamp ON spec_snapshot(timestamp);
)sql";

// Version 2: snapshots kept as shared parts. A row's layout says whether its project_state is
// the document (0: every row of version 1, and every document the snapshot endpoint stores) or
// the list of its parts (1); parts are kept once under the hash of their text.
constexpr const char* kCreateParts = R"sql(
CREATE TABLE IF NOT EXISTS spec_snapshot_part (
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  body TEXT NOT NULL
);
)sql";

Status add_layout_column(Connection& conn) {
  auto present = conn.query_int64("SELECT COUNT(*) FROM pragma_table_info('spec_snapshot') WHERE name = 'layout'");
  if (!present) return fail(present.error());
  if (*present > 0) return {};
  return conn.exec("ALTER TABLE spec_snapshot ADD COLUMN layout INTEGER NOT NULL DEFAULT 0;");
}

}  // namespace

Status initialize_version_db(Connection& conn) {
  // Each step is its own batch; the version number goes last so a failed creation keeps
  // the file's old number.
  for (const char* step : {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys = ON;", kCreateTables, kCreateParts}) {
    if (auto status = conn.exec(step); !status) return status;
  }
  if (auto status = add_layout_column(conn); !status) return status;
  return conn.exec("PRAGMA user_version = 2;");
}

}  // namespace quorvane::db::version_schema
