#include "db/version_schema.h"

#include <fmt/format.h>

#include <string_view>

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

Status add_column(Connection& conn, std::string_view table, std::string_view column, std::string_view definition) {
  auto present = conn.query_int64(
      fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = '{}'", table, column));
  if (!present) return fail(present.error());
  if (*present > 0) return {};
  return conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column, definition));
}

// Every step after the journal mode, and the version number last, in one transaction: a file
// is either as it was or wholly at the new version, whatever stops the opening.
Status migrate(Connection& conn) {
  for (const char* step : {kCreateTables, kCreateParts}) {
    if (auto status = conn.exec(step); !status) return status;
  }
  // Version 2: a row's layout (see kCreateParts).
  if (auto status = add_column(conn, "spec_snapshot", "layout", "INTEGER NOT NULL DEFAULT 0"); !status) return status;
  // Version 3: how a part's stored bytes hold its body: 0 the body as it is (every part kept
  // before), 1 compressed.
  if (auto status = add_column(conn, "spec_snapshot_part", "encoding", "INTEGER NOT NULL DEFAULT 0"); !status) {
    return status;
  }
  return conn.exec(fmt::format("PRAGMA user_version = {};", kVersionSchemaVersion));
}

}  // namespace

Status initialize_version_db(Connection& conn) {
  // The journal mode and foreign keys cannot change inside a transaction.
  for (const char* step : {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys = ON;"}) {
    if (auto status = conn.exec(step); !status) return status;
  }
  if (auto status = conn.exec("BEGIN IMMEDIATE;"); !status) return status;
  if (auto status = migrate(conn); !status) {
    (void)conn.exec("ROLLBACK;");
    return status;
  }
  return conn.exec("COMMIT;");
}

}  // namespace quorvane::db::version_schema
