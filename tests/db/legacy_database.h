// A main database as an old release left it (schema version 9), with every old shape at once,
// for the tests that run the whole migration chain through the opening.
#pragma once

#include <string_view>

namespace quorvane::testing {

// Builds an old database in one exec call, which must run outside a transaction because it
// switches the journal mode. Tables come first, then rows with parents ahead of children, then
// user_version 9, which marks the file as due for migration. Statuses such as complete and
// blocked, and CHECK lists without newer values, give the rebuilds work. The rows point to one
// another so that a lost reference shows: decision d names t1, node n1 names t2, and event ece
// names edge e1. Two projects without tokens allow a check that tokens differ.
inline constexpr std::string_view kLegacyMainDatabase = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE project (id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))), name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '', goal_statement TEXT NOT NULL, tech_stack TEXT NOT NULL DEFAULT '{}',
    constraints TEXT NOT NULL DEFAULT '[]', non_goals TEXT NOT NULL DEFAULT '[]',
    agent_adapter_id TEXT NOT NULL DEFAULT 'generic-mcp',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));
CREATE TABLE phase (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    name TEXT NOT NULL, phase_order INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'pending',
    description TEXT NOT NULL DEFAULT '', acceptance_criteria TEXT NOT NULL DEFAULT '',
    boundary TEXT NOT NULL DEFAULT '', deliverables TEXT NOT NULL DEFAULT '[]',
    dependencies TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT '');
CREATE TABLE task (id TEXT PRIMARY KEY, phase_id TEXT NOT NULL REFERENCES phase(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'in_progress', 'complete', 'blocked', 'skipped')),
    spec TEXT NOT NULL DEFAULT '', constraints TEXT NOT NULL DEFAULT '[]', acceptance_criteria TEXT NOT NULL DEFAULT '',
    context_dependencies TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE INDEX idx_task_phase ON task(phase_id);
CREATE TABLE decision_log (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    task_id TEXT REFERENCES task(id) ON DELETE SET NULL, decision TEXT NOT NULL, rationale TEXT NOT NULL DEFAULT '',
    alternatives_considered TEXT NOT NULL DEFAULT '', made_by TEXT NOT NULL, agent_name TEXT,
    created_at TEXT NOT NULL DEFAULT '');
CREATE TABLE context_node (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    name TEXT NOT NULL, type TEXT NOT NULL, scope_level TEXT NOT NULL, scope_name TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1,
    phase_id TEXT REFERENCES phase(id) ON DELETE SET NULL, task_id TEXT REFERENCES task(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT '');
CREATE TABLE context_edge (id TEXT PRIMARY KEY,
    source_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE,
    target_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE,
    relationship TEXT NOT NULL CHECK (relationship IN ('depends_on', 'conflicts_with', 'supersedes')),
    created_at TEXT NOT NULL, UNIQUE(source_node_id, target_node_id, relationship));
CREATE TABLE edge_change_event (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    derive_run_id TEXT NOT NULL, source_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE,
    target_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE, relationship TEXT NOT NULL,
    action TEXT NOT NULL, confidence REAL, signals_json TEXT NOT NULL DEFAULT '{}',
    prior_edge_id TEXT REFERENCES context_edge(id) ON DELETE SET NULL, timestamp TEXT NOT NULL DEFAULT '',
    user_action TEXT NOT NULL DEFAULT 'pending', reviewed_at TEXT, reviewer TEXT);
CREATE TABLE hook (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    name TEXT NOT NULL, trigger_event TEXT NOT NULL, tool_filter TEXT,
    action TEXT NOT NULL DEFAULT 'warn' CHECK (action IN ('allow', 'warn', 'block')),
    drift_threshold TEXT NOT NULL DEFAULT 'medium', fail_mode TEXT NOT NULL DEFAULT 'open',
    priority INTEGER NOT NULL DEFAULT 0, active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT '');
CREATE TABLE repo_connection (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    path TEXT NOT NULL, last_scanned_at TEXT, scan_status TEXT NOT NULL DEFAULT 'idle',
    created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT '');
CREATE TABLE ingestion_item (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    scan_id TEXT NOT NULL, pass INTEGER NOT NULL,
    category TEXT NOT NULL CHECK (category IN ('tech_stack', 'doc', 'architecture', 'spec', 'file_mapping', 'config', 'entry_point', 'orphaned')),
    source_path TEXT NOT NULL, title TEXT NOT NULL, content TEXT NOT NULL DEFAULT '{}',
    confidence REAL NOT NULL DEFAULT 1.0, status TEXT NOT NULL DEFAULT 'pending',
    change_type TEXT NOT NULL DEFAULT 'new', created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT '');
CREATE TABLE ingestion_gap (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    scan_id TEXT NOT NULL,
    category TEXT NOT NULL CHECK (category IN ('tech_stack', 'doc', 'architecture', 'spec', 'file_mapping', 'config', 'entry_point')),
    description TEXT NOT NULL, suggested_sources TEXT NOT NULL DEFAULT '[]', selected INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT '');
CREATE VIRTUAL TABLE specs_fts USING fts5(entity_type, entity_id, name, content);

INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g'), ('p2', 'Two', 'g');
INSERT INTO phase (id, project_id, name, phase_order) VALUES ('ph', 'p1', 'ph', 1);
INSERT INTO task (id, phase_id, name, status, created_at, updated_at) VALUES
    ('t1', 'ph', 'a', 'complete', '2023-01-01T00:00:01.000Z', '2023-01-02T00:00:01.000Z'),
    ('t2', 'ph', 'b', 'blocked', '2023-01-01T00:00:02.000Z', '2023-01-02T00:00:02.000Z');
INSERT INTO decision_log (id, project_id, task_id, decision, made_by) VALUES ('d', 'p1', 't1', 'x', 'user');
INSERT INTO context_node (id, project_id, name, type, scope_level, content, task_id) VALUES
    ('n1', 'p1', 'n1', 'rule', 'project', 'c', 't2'), ('n2', 'p1', 'n2', 'spec', 'project', 'c', NULL);
INSERT INTO context_edge VALUES ('e1', 'n1', 'n2', 'depends_on', '2023-01-03T00:00:00.000Z');
INSERT INTO edge_change_event (id, project_id, derive_run_id, source_node_id, target_node_id, relationship, action,
    prior_edge_id) VALUES ('ece', 'p1', 'r', 'n1', 'n2', 'depends_on', 'remove', 'e1');
INSERT INTO hook (id, project_id, name, trigger_event, action) VALUES ('h', 'p1', 'guard', 'pre_tool_use', 'block');
INSERT INTO repo_connection (id, project_id, path) VALUES ('rc', 'p1', '/repo');
INSERT INTO ingestion_item (id, project_id, scan_id, pass, category, source_path, title)
    VALUES ('i', 'p1', 's', 1, 'orphaned', 'a', 'A');
INSERT INTO ingestion_gap (id, project_id, scan_id, category, description) VALUES ('g', 'p1', 's', 'doc', 'D');
PRAGMA user_version = 9;
)sql";

}  // namespace quorvane::testing
