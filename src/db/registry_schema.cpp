#include "db/registry_schema.h"

#include "db/registry_migration.h"

namespace quorvane::db::registry_schema {

namespace {

// IF NOT EXISTS leaves an older table as it is, even when it lacks columns listed here, so a new
// column also needs a step in registry_migration. Deleting a workspace takes its links and context
// nodes along, but project_registry has no such cascade: with foreign keys on, a workspace that an
// entry still names cannot be deleted. The timestamps are fixed-width UTC text, so sorting them as
// text sorts them by time.
constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS account (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE TABLE IF NOT EXISTS workspace (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT DEFAULT '',
  created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  automatic INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS project_registry (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  account_id TEXT NOT NULL REFERENCES account(id),
  active INTEGER NOT NULL DEFAULT 1,
  last_opened TEXT,
  agent_adapter TEXT,
  workspace_id TEXT REFERENCES workspace(id),
  discoverable INTEGER NOT NULL DEFAULT 0,
  created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_registry_account ON project_registry(account_id);
CREATE TABLE IF NOT EXISTS project_link (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspace(id) ON DELETE CASCADE,
  source_project_id TEXT NOT NULL REFERENCES project_registry(id) ON DELETE CASCADE,
  target_project_id TEXT NOT NULL REFERENCES project_registry(id) ON DELETE CASCADE,
  coupling_level TEXT NOT NULL DEFAULT 'awareness'
    CHECK (coupling_level IN ('awareness', 'dependency', 'read', 'governance')),
  direction TEXT NOT NULL DEFAULT 'bi' CHECK (direction IN ('uni', 'bi')),
  created_by TEXT NOT NULL DEFAULT 'user' CHECK (created_by IN ('user', 'agent')),
  created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_project_link_workspace ON project_link(workspace_id);
CREATE TABLE IF NOT EXISTS project_link_shared_node (
  link_id TEXT NOT NULL REFERENCES project_link(id) ON DELETE CASCADE,
  context_node_id TEXT NOT NULL,
  source_project_id TEXT NOT NULL REFERENCES project_registry(id) ON DELETE CASCADE,
  node_name TEXT NOT NULL DEFAULT '',
  node_type TEXT NOT NULL DEFAULT 'rule',
  content TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (link_id, context_node_id)
);
CREATE TABLE IF NOT EXISTS workspace_context_node (
  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  workspace_id TEXT NOT NULL REFERENCES workspace(id) ON DELETE CASCADE,
  kind TEXT NOT NULL DEFAULT 'rule' CHECK (kind IN ('rule', 'spec', 'standard')),
  scope_label TEXT DEFAULT '',
  content TEXT NOT NULL,
  rationale TEXT DEFAULT '',
  created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_workspace_context_node_workspace ON workspace_context_node(workspace_id);
)sql";

}  // namespace

Status initialize_registry_db(Connection& conn) {
  for (const char* step : {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys = ON;", kCreateTables}) {
    if (auto status = conn.exec(step); !status) return status;
  }
  // Needs the tables above, since its sweep queries the link and context node tables too.
  if (auto status = registry_migration::migrate_registry_to_workspaces(conn); !status) return status;
  // The number is written out here, so a change of kRegistrySchemaVersion must be made in this
  // text as well.
  return conn.exec("PRAGMA user_version = 3;");
}

}  // namespace quorvane::db::registry_schema
