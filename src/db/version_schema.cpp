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

}  // namespace

Status initialize_version_db(Connection& conn) {
  // Each step is its own batch; the version number goes last so a failed creation keeps
  // the file's old number.
  for (const char* step : {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys = ON;", kCreateTables,
                           "PRAGMA user_version = 1;"}) {
    if (auto status = conn.exec(step); !status) return status;
  }
  return {};
}

}  // namespace quorvane::db::version_schema
