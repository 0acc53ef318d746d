/*
 * Brings the main database to its current shape. The table constants and the helpers' column lists
 * are joined into one batch, which runs in a single transaction together with the indexes whose
 * text may have changed. Migration steps follow in a fixed order, then the tables created on their
 * own, the seed rows, the version number, triggers and lookup indexes. initialize_db never reads
 * the stored version to decide what to run. The table constants rely on IF NOT EXISTS, so editing
 * one reaches new files only; an existing file needs a migration step for the same change.
 */
#include "db/schema.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "db/backfill_stamp.h"
#include "db/context_graph_change.h"
#include "db/context_graph_version.h"
#include "db/file_mapping_version.h"
#include "db/lookup_indexes.h"
#include "db/migrations.h"
#include "db/taxonomy_seed.h"

namespace quorvane::db::schema {
namespace {

// Tables that the migrations extend come without their appended columns: the ALTERs of the
// migration steps add them on a new file exactly as on an old one.
constexpr std::string_view kProjectTableSql = R"sql(CREATE TABLE IF NOT EXISTS project (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    goal_statement TEXT NOT NULL,
    tech_stack TEXT NOT NULL DEFAULT '{}',
    constraints TEXT NOT NULL DEFAULT '[]',
    non_goals TEXT NOT NULL DEFAULT '[]',
    agent_adapter_id TEXT NOT NULL DEFAULT 'generic-mcp',
    active_task_id TEXT REFERENCES task(id) ON DELETE SET NULL,
    report_hook_enabled INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql";

// The default id is 16 random bytes written as 32 lower-case hex digits. The default times are UTC
// text of fixed width, year first and down to milliseconds, so comparing them as text orders them
// by time. No constraint makes phase_order unique: two phases of one project may hold the same
// number, and a list needs its own tie-break.
constexpr std::string_view kPhaseTableSql = R"sql(CREATE TABLE IF NOT EXISTS phase (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    phase_order INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'active', 'complete', 'skipped')),
    description TEXT NOT NULL DEFAULT '',
    acceptance_criteria TEXT NOT NULL DEFAULT '',
    boundary TEXT NOT NULL DEFAULT '',
    deliverables TEXT NOT NULL DEFAULT '[]',
    dependencies TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql";

// A decision outlives its task: deleting the task only clears task_id, while deleting the project
// removes the row. made_by has no default, so each insert must say which of the two it was;
// agent_name may stay NULL.
constexpr std::string_view kDecisionLogTableSql = R"sql(CREATE TABLE IF NOT EXISTS decision_log (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    task_id TEXT REFERENCES task(id) ON DELETE SET NULL,
    decision TEXT NOT NULL,
    rationale TEXT NOT NULL DEFAULT '',
    alternatives_considered TEXT NOT NULL DEFAULT '',
    made_by TEXT NOT NULL CHECK (made_by IN ('user', 'agent')),
    agent_name TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql";

// scope_name is an empty string rather than NULL when there is none, so a lookup can compare it
// with plain equality and use idx_context_node_scope. Deleting the phase or task a node points to
// clears the link and keeps the node.
constexpr std::string_view kContextNodeTableSql = R"sql(CREATE TABLE IF NOT EXISTS context_node (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    type TEXT NOT NULL CHECK (type IN ('rule', 'spec', 'standard')),
    scope_level TEXT NOT NULL CHECK (scope_level IN ('project', 'domain', 'feature')),
    scope_name TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1,
    phase_id TEXT REFERENCES phase(id) ON DELETE SET NULL,
    task_id TEXT REFERENCES task(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql";

// A mapping goes with its project or with its context node, whichever is deleted first. The UNIQUE
// constraint compares glob_pattern exactly as stored: 'src\a' and 'src/a' can both exist for one
// node, although idx_file_mapping_normalized files them under the same key.
constexpr std::string_view kFileMappingTableSql = R"sql(CREATE TABLE IF NOT EXISTS file_mapping (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    glob_pattern TEXT NOT NULL,
    context_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(project_id, glob_pattern, context_node_id)
);
)sql";

// A NULL project_id marks an entry that belongs to no single project. Uniqueness is left to
// idx_taxonomy_unique, because a UNIQUE constraint in a table takes only columns and SQLite counts
// NULLs as distinct. The index turns NULL into '__global__', so a second global pair ('auth',
// 'login') is refused, while a project may still hold the same pair as its own.
constexpr std::string_view kTaxonomyEntryTableSql = R"sql(CREATE TABLE IF NOT EXISTS taxonomy_entry (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT REFERENCES project(id) ON DELETE CASCADE,
    canonical TEXT NOT NULL,
    synonym TEXT NOT NULL,
    domain TEXT,
    source TEXT NOT NULL DEFAULT 'system' CHECK (source IN ('system', 'user', 'inferred')),
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql";

// Two states are kept apart: classification with its confidence and reasons, and user_action; both
// start as 'pending'. The confidence range includes both ends, so 0.0 and 1.0 pass and 1.01 is
// refused. The matched_ columns are cleared when their record is deleted, but ingested_node_id has
// no REFERENCES clause and keeps its value after the node is gone.
constexpr std::string_view kChangeEventTableSql = R"sql(CREATE TABLE IF NOT EXISTS change_event (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    session_id TEXT,
    timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    source TEXT NOT NULL CHECK (source IN ('file_watch', 'git_commit', 'manual_sync')),
    git_commit_hash TEXT,
    git_author TEXT,
    change_type TEXT NOT NULL CHECK (change_type IN ('file_add', 'file_modify', 'file_delete', 'file_rename', 'symbol_add', 'symbol_remove', 'symbol_modify', 'dependency_add', 'dependency_remove')),
    file_path TEXT NOT NULL,
    old_file_path TEXT,
    diff_summary TEXT,
    diff_stat TEXT,
    classification TEXT NOT NULL DEFAULT 'pending' CHECK (classification IN ('pending', 'expected', 'growth', 'drift', 'unknown')),
    classification_confidence REAL NOT NULL DEFAULT 0.0 CHECK (classification_confidence >= 0.0 AND classification_confidence <= 1.0),
    classification_reasons TEXT NOT NULL DEFAULT '[]',
    matched_node_id TEXT REFERENCES context_node(id) ON DELETE SET NULL,
    matched_task_id TEXT REFERENCES task(id) ON DELETE SET NULL,
    matched_file_mapping_id TEXT REFERENCES file_mapping(id) ON DELETE SET NULL,
    user_action TEXT NOT NULL DEFAULT 'pending' CHECK (user_action IN ('pending', 'accepted', 'dismissed', 'flagged')),
    suggested_placement TEXT,
    ingested_node_id TEXT,
    sync_batch_id TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    reviewed_at TEXT
);
)sql";

// The last_observed_ and folder_ columns may be NULL, so readers must expect a connection without
// them. A table that exists already is left as it is by IF NOT EXISTS, so a further column written
// here needs a step in kMigrations too. Nothing limits a project to one row.
constexpr std::string_view kRepoConnectionTableSql = R"sql(CREATE TABLE IF NOT EXISTS repo_connection (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    last_scanned_at TEXT,
    scan_status TEXT NOT NULL DEFAULT 'idle' CHECK (scan_status IN ('idle', 'scanning', 'reviewing', 'complete')),
    last_observed_head TEXT,
    last_observed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    folder_device INTEGER,
    folder_inode INTEGER
);
)sql";

// The primary key allows one row for each path of a project, so a new observation must update or
// replace the old row instead of adding another. content_hash may be NULL, and code comparing
// files must cope with size and mtime_ms alone.
constexpr std::string_view kFsSnapshotTableSql = R"sql(CREATE TABLE IF NOT EXISTS fs_snapshot (
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime_ms INTEGER NOT NULL,
    content_hash TEXT,
    observed_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (project_id, relative_path)
);
)sql";

// Edges cascade from both ends, so deleting a node takes every edge that touches it. The extractor
// is part of an edge's key: two extractors may each record the same relation between the same two
// nodes, and one can drop its own row without touching the other's. topology_derive_request is
// keyed by the project alone, so a project has at most one waiting request, and a repeated one has
// to update that row.
constexpr std::string_view kTopologyTablesSql = R"sql(CREATE TABLE IF NOT EXISTS topology_node (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    qualifier TEXT,
    source_file TEXT,
    source_line INTEGER,
    attrs_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE (project_id, kind, name, qualifier)
);
CREATE TABLE IF NOT EXISTS topology_edge (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    source_id TEXT NOT NULL REFERENCES topology_node(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL REFERENCES topology_node(id) ON DELETE CASCADE,
    relation TEXT NOT NULL,
    extractor TEXT NOT NULL,
    source_file TEXT,
    source_line INTEGER,
    attrs_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE (project_id, source_id, target_id, relation, extractor)
);
CREATE TABLE IF NOT EXISTS topology_extraction_run (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    trigger TEXT NOT NULL,
    files_processed INTEGER NOT NULL DEFAULT 0,
    nodes_upserted INTEGER NOT NULL DEFAULT 0,
    edges_upserted INTEGER NOT NULL DEFAULT 0,
    nodes_deleted INTEGER NOT NULL DEFAULT 0,
    edges_deleted INTEGER NOT NULL DEFAULT 0,
    errors_json TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS topology_derive_request (
    project_id TEXT PRIMARY KEY REFERENCES project(id) ON DELETE CASCADE,
    trigger TEXT NOT NULL,
    generation INTEGER NOT NULL DEFAULT 1,
    requested_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql";

// A milestone snapshot asked for by a write and not yet stored (see milestone_request.h).
constexpr std::string_view kMilestoneRequestTableSql = R"sql(CREATE TABLE IF NOT EXISTS milestone_snapshot_request (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    log_key TEXT NOT NULL,
    log_value TEXT NOT NULL,
    requested_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
)sql";

// prior_edge_id is cleared when its edge is deleted, so the event stays as a record of the change,
// but it goes when either of its nodes does. derive_run_id has no REFERENCES clause, so an event
// may name a run that has no row. Progress is keyed by the run and deleted with it; next_batch
// starts at 0.
constexpr std::string_view kEdgeDerivationTablesSql = R"sql(CREATE TABLE IF NOT EXISTS edge_change_event (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    derive_run_id TEXT NOT NULL,
    source_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE,
    target_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE,
    relationship TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('add', 'remove')),
    confidence REAL,
    signals_json TEXT NOT NULL DEFAULT '{}',
    prior_edge_id TEXT REFERENCES context_edge(id) ON DELETE SET NULL,
    timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    user_action TEXT NOT NULL DEFAULT 'pending' CHECK (user_action IN ('pending', 'accepted', 'rejected')),
    reviewed_at TEXT,
    reviewer TEXT
);
CREATE TABLE IF NOT EXISTS edge_derive_run (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    trigger TEXT NOT NULL,
    started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    completed_at TEXT,
    edges_added INTEGER NOT NULL DEFAULT 0,
    edges_refreshed INTEGER NOT NULL DEFAULT 0,
    removals_proposed INTEGER NOT NULL DEFAULT 0,
    candidates_below_threshold INTEGER NOT NULL DEFAULT 0,
    signal_stats_json TEXT NOT NULL DEFAULT '{}',
    errors_json TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS edge_derive_progress (
    run_id TEXT PRIMARY KEY REFERENCES edge_derive_run(id) ON DELETE CASCADE,
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    inputs_digest TEXT NOT NULL,
    next_batch INTEGER NOT NULL DEFAULT 0,
    done INTEGER NOT NULL DEFAULT 0
);
)sql";

// A task may have several reports, and task_report_task_id_idx holds them newest first for each
// task. The answers are upper-case and the CHECK is case-sensitive: 'YES' passes and 'yes' is
// refused. Of the text sections only edge_cases may be NULL.
constexpr std::string_view kTaskReportTableSql = R"sql(CREATE TABLE IF NOT EXISTS task_report (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    task_id TEXT NOT NULL REFERENCES task(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    agent_session_hint TEXT NULL,
    definitions TEXT NOT NULL,
    premises TEXT NOT NULL,
    analysis TEXT NOT NULL,
    edge_cases TEXT NULL,
    counterexample TEXT NOT NULL,
    formal_conclusion TEXT NOT NULL,
    answer TEXT NOT NULL CHECK (answer IN ('YES','NO','PARTIAL'))
);
)sql";

// Unlike a REFERENCES clause, CREATE INDEX needs its table and columns to exist, so this text
// comes after the tables in the batch. It also runs before kMigrations: an index here on a column
// that only a later step adds would fail the whole batch on an older file. Such an index belongs
// with the step or after it.
constexpr std::string_view kBatchIndexesSql = R"sql(CREATE INDEX IF NOT EXISTS idx_phase_project ON phase(project_id);
CREATE INDEX IF NOT EXISTS idx_phase_order ON phase(project_id, phase_order);
CREATE INDEX IF NOT EXISTS idx_decision_project ON decision_log(project_id);
CREATE INDEX IF NOT EXISTS idx_decision_task ON decision_log(task_id);
CREATE INDEX IF NOT EXISTS idx_context_node_project ON context_node(project_id);
CREATE INDEX IF NOT EXISTS idx_file_mapping_project ON file_mapping(project_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_taxonomy_unique ON taxonomy_entry(COALESCE(project_id, '__global__'), canonical, synonym);
CREATE INDEX IF NOT EXISTS idx_taxonomy_synonym ON taxonomy_entry(synonym);
CREATE INDEX IF NOT EXISTS idx_taxonomy_canonical ON taxonomy_entry(canonical);
CREATE INDEX IF NOT EXISTS idx_taxonomy_project ON taxonomy_entry(project_id);
CREATE INDEX IF NOT EXISTS idx_change_event_project ON change_event(project_id);
CREATE INDEX IF NOT EXISTS idx_change_event_session ON change_event(session_id);
CREATE INDEX IF NOT EXISTS idx_change_event_classification ON change_event(project_id, classification);
CREATE INDEX IF NOT EXISTS idx_change_event_user_action ON change_event(project_id, user_action);
CREATE INDEX IF NOT EXISTS idx_change_event_batch ON change_event(sync_batch_id);
CREATE INDEX IF NOT EXISTS idx_change_event_file ON change_event(project_id, file_path);
CREATE INDEX IF NOT EXISTS idx_change_event_timestamp ON change_event(timestamp);
CREATE INDEX IF NOT EXISTS idx_repo_connection_project ON repo_connection(project_id);
CREATE INDEX IF NOT EXISTS idx_fs_snapshot_project ON fs_snapshot(project_id);
CREATE INDEX IF NOT EXISTS idx_topology_edge_source ON topology_edge(source_id);
CREATE INDEX IF NOT EXISTS idx_topology_edge_target ON topology_edge(target_id);
CREATE INDEX IF NOT EXISTS idx_topology_extraction_run_project ON topology_extraction_run(project_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_edge_change_event_pending ON edge_change_event(project_id, user_action);
CREATE INDEX IF NOT EXISTS idx_edge_derive_run_project ON edge_derive_run(project_id, started_at);
CREATE INDEX IF NOT EXISTS task_report_task_id_idx ON task_report(task_id, created_at DESC);
)sql";

// Indexes whose definition changed after databases were made with an older one: each is built
// anew whenever the stored definition differs from the one here, and left alone otherwise
// (rebuilding them at every opening would rewrite the file at every start).
//
// The application never gathers planner statistics, so SQLite guesses that the first column of
// any index narrows a search about as much as three columns do. The paging indexes
// (project_id, created_at, id, ...) give the lists' order for free, and a scoped or by-path
// lookup ordered that way was planned on them, walking every node or mapping of the project.
// Ending these two indexes with the same order makes the narrow range the plan on its own.
//
// The file-mapping lookups put exactly this expression in their WHERE clauses (one backslash
// between quotes); SQLite uses the index only for an identical expression.
struct DefinedIndex {
  // Must be the same name as in sql: it is used to look up the stored text and to drop the old
  // index.
  std::string_view name;
  std::string_view table;
  std::array<std::string_view, 5> columns;  // every column the definition names; empty ones unused
  // SQLite stores an index's text without IF NOT EXISTS and without a closing semicolon, so
  // neither may appear here. Otherwise the comparison would never match and the index would be
  // rebuilt at each opening.
  std::string_view sql;
};

// SQL strings have no backslash escapes, so '\' is one backslash, and the raw literal keeps C++
// from reading it as an escape. The stored pattern ' Src\Db ' becomes ' Src/Db ' by REPLACE,
// 'Src/Db' by TRIM and 'src/db' by LOWER. LOWER folds ASCII letters only, unless SQLite is built
// with ICU.
constexpr std::array<DefinedIndex, 2> kDefinedIndexes = {{
    {"idx_context_node_scope", "context_node", {"project_id", "scope_level", "scope_name", "created_at", "id"},
     "CREATE INDEX idx_context_node_scope ON context_node(project_id, scope_level, scope_name, created_at, id)"},
    {"idx_file_mapping_normalized", "file_mapping", {"project_id", "glob_pattern", "created_at", "id"},
     R"sql(CREATE INDEX idx_file_mapping_normalized ON file_mapping(project_id, LOWER(TRIM(REPLACE(glob_pattern, '\', '/'))), created_at, id))sql"},
}};

// Whether the table has every column the index names; a table of a shape older than every
// release keeps the index it has.
Result<bool> has_columns(Connection& conn, const DefinedIndex& index) {
  for (std::string_view column : index.columns) {
    // The file_mapping entry names four columns, so its fifth slot is an empty view and ends the
    // loop; the context_node entry fills all five.
    if (column.empty()) break;
    auto present = conn.query_exists("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", index.table, column);
    if (!present || !*present) return present;
  }
  return true;
}

// Compares each index with the text SQLite holds and replaces it only on a difference. It opens no
// transaction of its own and relies on the caller's: a failed CREATE must also undo the DROP
// before it, or the database would be left without the index.
Status ensure_defined_indexes(Connection& conn) {
  for (const auto& index : kDefinedIndexes) {
    auto complete = has_columns(conn, index);
    if (!complete) return fail(complete.error());
    // Skipping is deliberate: creating the index without one of its columns would be an error, and
    // that would take the caller's whole batch down with it.
    if (!*complete) continue;
    auto stored =
        conn.query_optional_text("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1", index.name);
    if (!stored) return fail(stored.error());
    // A missing index gives an empty optional, which equals no text, so missing and outdated
    // indexes take the same path below. The comparison is exact, and even a changed space causes
    // one rebuild.
    if (*stored == index.sql) continue;
    // An identifier cannot be bound as a parameter, so the name is put into the text; it comes
    // from the constant table above. The old index must go first because its name is still taken.
    if (auto s = conn.exec(fmt::format("DROP INDEX IF EXISTS {};", index.name)); !s) return s;
    if (auto s = conn.exec(index.sql); !s) return s;
  }
  return {};
}

// Like fs_snapshot, it holds one row for each path of a project, but with the time it was
// baselined. A NULL content_hash is allowed here as well.
constexpr std::string_view kDriftBaselineTableSql = R"sql(CREATE TABLE IF NOT EXISTS drift_baseline (
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime_ms INTEGER NOT NULL,
    content_hash TEXT NULL,
    baselined_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (project_id, relative_path)
);
)sql";

// The id has no default here, unlike that of project or phase, so the writer must supply one. The
// same holds for generated_at. The index gives a project's reports newest first.
constexpr std::string_view kDriftReportTableSql = R"sql(CREATE TABLE IF NOT EXISTS drift_report (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    generated_at TEXT NOT NULL,
    trigger_kind TEXT NOT NULL CHECK (trigger_kind IN ('full_scan', 'per_change')),
    entries TEXT NOT NULL,
    diagnostics TEXT NOT NULL,
    coverage TEXT NOT NULL,
    acknowledged INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS drift_report_project_idx ON drift_report(project_id, generated_at DESC);
)sql";

// Without item_text, which the following migration step appends.
constexpr std::string_view kEnforcementProposalTableSql = R"sql(CREATE TABLE IF NOT EXISTS enforcement_proposal (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    target_kind TEXT NOT NULL CHECK (target_kind IN ('constraint','non_goal','phase','decision','spec_doc')),
    target_ref TEXT NOT NULL,
    payload TEXT NOT NULL,
    enforceable INTEGER NOT NULL DEFAULT 1,
    reason TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','accepted','rejected')),
    source TEXT NOT NULL CHECK (source IN ('import','novicoder','manual')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS enforcement_proposal_project_idx ON enforcement_proposal(project_id, status, created_at DESC);
)sql";

// Joins the batch as one text to be run in a single call. Tables come before indexes, but their
// order among themselves is looser: project refers to task, which is created later, and SQLite
// accepts a REFERENCES to a table that does not exist yet. Each piece must end its last statement
// with a semicolon, or it would run into the next.
std::string schema_batch_sql() {
  std::string sql;
  sql += kProjectTableSql;
  sql += kPhaseTableSql;
  // The helper supplies the part after the table name, so the statement and its closing semicolon
  // are put together here.
  sql += "CREATE TABLE IF NOT EXISTS task " + task_columns_sql() + ";\n";
  sql += kDecisionLogTableSql;
  sql += kContextNodeTableSql;
  sql += "CREATE TABLE IF NOT EXISTS context_edge " + context_edge_columns_sql() + ";\n";
  sql += kFileMappingTableSql;
  sql += "CREATE TABLE IF NOT EXISTS hook " + hook_columns_sql() + ";\n";
  sql += kTaxonomyEntryTableSql;
  sql += kChangeEventTableSql;
  sql += kRepoConnectionTableSql;
  sql += kFsSnapshotTableSql;
  sql += "CREATE TABLE IF NOT EXISTS ingestion_item " + ingestion_item_columns_sql(kIngestionItemCategories, true) +
         ";\n";
  sql += "CREATE TABLE IF NOT EXISTS ingestion_gap " + ingestion_gap_columns_sql(kIngestionGapCategories, true) +
         ";\n";
  sql += kTopologyTablesSql;
  sql += kEdgeDerivationTablesSql;
  sql += kMilestoneRequestTableSql;
  sql += kTaskReportTableSql;
  // IF NOT EXISTS keeps a full-text table of an older shape as it is; the migrate_specs_fts_ steps
  // in initialize_db deal with it afterwards.
  sql += "CREATE VIRTUAL TABLE IF NOT EXISTS specs_fts " + std::string(kSpecsFtsModuleSql) + ";\n";
  // From here on only indexes are added, when all the tables they name have been created above.
  sql += kBatchIndexesSql;
  sql += kTaskIndexesSql;
  sql += kHookIndexesSql;
  sql += kContextEdgeIndexesSql;
  sql += kIngestionItemIndexesSql;
  sql += kIngestionGapIndexesSql;
  return sql;
}

}  // namespace

// Runs the steps strictly one after another and returns the first failure. There is no shortcut
// for a file that is already current, so each step must be able to run again on its own result,
// and a new step has to detect that its work is done.
Status initialize_db(Connection& conn) {
  using Step = Status (*)(Connection&);
  // Takes a view, so a temporary string such as the one from schema_batch_sql() is enough: it
  // lives until the call has returned.
  auto exec_sql = [&conn](std::string_view sql) { return conn.exec(sql); };

  if (auto s = exec_sql("PRAGMA journal_mode=WAL;"); !s) return s;
  if (auto s = exec_sql("PRAGMA foreign_keys = ON;"); !s) return s;
  if (auto s = rebuild_task_status(conn); !s) return s;
  {
    // One transaction for the whole batch: a fresh file is created with one sync instead of one
    // per statement, and a failure leaves no half-created schema behind.
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    if (auto s = exec_sql(schema_batch_sql()); !s) return s;
    // Inside the transaction on purpose: the tables have just been created, and the drop and the
    // new build of an index are kept or lost together.
    if (auto s = ensure_defined_indexes(conn); !s) return s;
    // The commit closes the batch before the rebuilds and migrations start, so a failure in one of
    // those leaves the new tables in place.
    if (auto s = tx->commit(); !s) return s;
  }
  if (auto s = rebuild_ingestion_categories(conn); !s) return s;
  if (auto s = drop_unused_topology_indexes(conn); !s) return s;

  // The order matters: the ingestion rebuilds expect neither processed_at nor the scope
  // columns yet, the system-hook cleanup needs system_origin, the token index needs its column.
  static constexpr Step kMigrations[] = {
      migrate_hook_action_free_text,
      migrate_add_ci_category,
      migrate_repo_connection_add_head,
      add_hook_v4_columns_if_missing,
      add_project_kanban_columns_if_missing,
      add_drift_columns_if_missing,
      migrate_add_relationship_category,
      add_ingestion_gap_processed_at_if_missing,
      migrate_context_edge_v2,
      migrate_drop_dead_system_hooks,
      add_mcp_token_if_missing,
      add_ingestion_item_scope_columns_if_missing,
      add_repo_connection_folder_identity_if_missing,
  };
  // The steps run in array order and the first failure ends the opening. The steps before it are
  // not undone here, so the next opening meets a partly migrated file and starts again from the
  // top.
  for (Step step : kMigrations) {
    if (auto s = step(conn); !s) return s;
  }

  // Created after the loop, outside the batch, so none of the steps in kMigrations may count on
  // this table or the two below on a new file.
  if (auto s = exec_sql(kDriftBaselineTableSql); !s) return s;
  if (auto s = add_project_drift_threshold_column_if_missing(conn); !s) return s;
  // The text holds a table and its index without a transaction around them. If the index fails,
  // the table stays, and the next opening adds the index.
  if (auto s = exec_sql(kDriftReportTableSql); !s) return s;
  if (auto s = exec_sql(kEnforcementProposalTableSql); !s) return s;
  // Has to follow the CREATE above: on a new file that statement makes the table without
  // item_text, and this step appends it.
  if (auto s = add_enforcement_item_text_if_missing(conn); !s) return s;
  if (auto s = migrate_specs_fts_porter(conn); !s) return s;
  if (auto s = migrate_specs_fts_project_key(conn); !s) return s;
  // Needs taxonomy_entry from the batch. As it runs at each opening, it meets the entries of
  // earlier openings.
  if (auto s = taxonomy_seed::seed_default_taxonomy(conn); !s) return s;
  // The version goes in before the triggers: a failure creating them leaves a file that
  // already reads as current, and the next opening creates them.
  if (auto s = exec_sql("PRAGMA user_version = " + std::to_string(kMainSchemaVersion) + ";"); !s) return s;
  // Keep specs_fts free of rows for records that no longer exist (cascaded deletes included).
  if (auto s = exec_sql(lookup_indexes::fts_delete_triggers_sql()); !s) return s;
  // By now every migration step has succeeded, so the remaining calls meet tables that have all
  // their migrated columns.
  if (auto s = file_mapping_version::ensure_file_mapping_version(conn); !s) return s;
  if (auto s = context_graph_version::ensure_context_graph_version(conn); !s) return s;

  // ---- Large projects: lookup indexes, the graph change journal, back-fill stamps ----------
  if (auto s = lookup_indexes::ensure_lookup_indexes(conn); !s) return s;
  if (auto s = lookup_indexes::ensure_fts_delete_triggers(conn); !s) return s;
  if (auto s = context_graph_change::ensure_context_graph_change(conn); !s) return s;
  // A failure this late still fails the opening, although the schema version is already stored;
  // the next opening goes through the whole sequence again.
  if (auto s = backfill_stamp::ensure_backfill_stamp(conn); !s) return s;
  // ---- end of large projects ----------------------------------------------------------------
  return {};
}

}  // namespace quorvane::db::schema
