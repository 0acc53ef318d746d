// In-place migrations of the main database, run by initialize_db on every opening.
//
// There is no migration table: each step looks at the database itself (the stored CREATE text
// in sqlite_master, or the column list) and changes it only when it finds the old shape, so a
// current database passes through every step untouched. A rebuild (new table "<name>_new",
// rows copied, old table dropped, new one renamed, indexes made again) runs inside one
// transaction and is either complete or absent. Rebuilds of tables that other tables point to
// (task, context_edge) run with foreign-key enforcement off, so dropping the old table neither
// cascades nor nulls references, and are kept only when PRAGMA foreign_key_check finds nothing
// dangling; enforcement is switched back on whatever happened. Every step returns the first
// failure; SQLite failures are Database errors.
//
// The table definitions below are shared by the schema batch and the rebuilds: each returns the
// parenthesised column list to follow "CREATE TABLE <name> ".
#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::schema {

// requires: main lock (the opening's own connection, before it is shared).

// Category lists of the import findings, current and as older databases had them.
inline constexpr std::string_view kIngestionItemCategoriesRoute =
    "'tech_stack', 'doc', 'architecture', 'spec', 'file_mapping', 'config', 'entry_point', 'orphaned', "
    "'schema', 'structure', 'environment', 'route'";
inline constexpr std::string_view kIngestionItemCategoriesCi =
    "'tech_stack', 'doc', 'architecture', 'spec', 'file_mapping', 'config', 'entry_point', 'orphaned', "
    "'schema', 'structure', 'environment', 'route', 'ci'";
inline constexpr std::string_view kIngestionItemCategories =
    "'tech_stack', 'doc', 'architecture', 'spec', 'file_mapping', 'config', 'entry_point', 'orphaned', "
    "'schema', 'structure', 'environment', 'route', 'ci', 'relationship'";
inline constexpr std::string_view kIngestionGapCategoriesRoute =
    "'tech_stack', 'doc', 'architecture', 'spec', 'file_mapping', 'config', 'entry_point', "
    "'schema', 'structure', 'environment', 'route'";
inline constexpr std::string_view kIngestionGapCategoriesCi =
    "'tech_stack', 'doc', 'architecture', 'spec', 'file_mapping', 'config', 'entry_point', "
    "'schema', 'structure', 'environment', 'route', 'ci'";
inline constexpr std::string_view kIngestionGapCategories =
    "'tech_stack', 'doc', 'architecture', 'spec', 'file_mapping', 'config', 'entry_point', "
    "'schema', 'structure', 'environment', 'route', 'ci', 'relationship'";

std::string task_columns_sql();
// Without the appended columns system_origin and install_targets.
std::string hook_columns_sql();
std::string context_edge_columns_sql();
// `with_scope` adds scope_level and scope_name (before created_at).
std::string ingestion_item_columns_sql(std::string_view categories, bool with_scope);
// `with_processed_at` adds processed_at (before created_at).
std::string ingestion_gap_columns_sql(std::string_view categories, bool with_processed_at);
// The indexes of the tables that rebuilds recreate (dropping a table drops its indexes).
inline constexpr std::string_view kTaskIndexesSql =
    "CREATE INDEX IF NOT EXISTS idx_task_phase ON task(phase_id);\n";
inline constexpr std::string_view kHookIndexesSql =
    "CREATE INDEX IF NOT EXISTS idx_hook_project ON hook(project_id);\n";
inline constexpr std::string_view kContextEdgeIndexesSql =
    "CREATE INDEX IF NOT EXISTS idx_context_edge_source ON context_edge(source_node_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_context_edge_target ON context_edge(target_node_id);\n";
inline constexpr std::string_view kIngestionItemIndexesSql =
    "CREATE INDEX IF NOT EXISTS idx_ingestion_item_project ON ingestion_item(project_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_ingestion_item_scan ON ingestion_item(scan_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_ingestion_item_status ON ingestion_item(scan_id, status);\n";
inline constexpr std::string_view kIngestionGapIndexesSql =
    "CREATE INDEX IF NOT EXISTS idx_ingestion_gap_scan ON ingestion_gap(scan_id);\n";

// What follows "CREATE VIRTUAL TABLE specs_fts ".
inline constexpr std::string_view kSpecsFtsModuleSql =
    "USING fts5(entity_type, entity_id, name, content, project_key, tokenize = 'porter unicode61')";

// Before the schema batch: a task table whose status list lacks 'backlog' or 'review', or
// still names 'complete', is rebuilt with complete -> done, blocked -> pending,
// skipped -> backlog; ids, timestamps and rows pointing to tasks are kept. Fails with
// "task status migration left dangling foreign keys" (Other) when the check finds any.
Status rebuild_task_status(Connection& conn);
// After the schema batch: widens the ingestion category lists up to 'route'.
Status rebuild_ingestion_categories(Connection& conn);

Status migrate_hook_action_free_text(Connection& conn);
Status migrate_add_ci_category(Connection& conn);
Status migrate_repo_connection_add_head(Connection& conn);
Status add_hook_v4_columns_if_missing(Connection& conn);
Status add_project_kanban_columns_if_missing(Connection& conn);
Status add_drift_columns_if_missing(Connection& conn);
Status migrate_add_relationship_category(Connection& conn);
Status add_ingestion_gap_processed_at_if_missing(Connection& conn);
// Gives an old context_edge origin, confidence, last_verified_at and signals_json (values
// already present are carried over). Fails with "context edge migration left dangling foreign
// keys" (Other) when the check finds any.
Status migrate_context_edge_v2(Connection& conn);
Status migrate_drop_dead_system_hooks(Connection& conn);
// Adds mcp_token with its unique partial index, then issues a fresh 64-hex token to every
// project whose token is empty (on every run).
Status add_mcp_token_if_missing(Connection& conn);
Status add_ingestion_item_scope_columns_if_missing(Connection& conn);
// Gives repo_connection folder_device and folder_inode (null: the folder's identity was never recorded).
Status add_repo_connection_folder_identity_if_missing(Connection& conn);
Status add_project_drift_threshold_column_if_missing(Connection& conn);
Status add_enforcement_item_text_if_missing(Connection& conn);
// Replaces a specs_fts without the porter tokenizer and reindexes every project.
Status migrate_specs_fts_porter(Connection& conn);
// Gives a specs_fts without the project_key column that column: every row is carried over with
// its rowid and texts, its key filled from its record's project (none when the record is gone),
// in one transaction.
Status migrate_specs_fts_project_key(Connection& conn);
// Drops the topology indexes that no read uses and every derivation had to keep up: those on a
// leading part of the tables' unique keys (project; project and kind) and those on the node's
// file and the edge's extractor. The unique keys, the ids and the edge ends stay indexed.
Status drop_unused_topology_indexes(Connection& conn);

}  // namespace quorvane::db::schema
