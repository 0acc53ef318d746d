/*
 * Builds table definitions as SQL text and brings older databases up to them in small steps. Steps
 * look at the stored CREATE text or the column list first and return early when their change is
 * already there, which lets them run again on an upgraded database. New columns go in with ALTER
 * TABLE; a changed CHECK needs a new table, a copy of the rows, a drop and a rename, because
 * SQLite cannot alter a constraint in place. Tables that others reference are rebuilt with foreign
 * keys off, so those steps must start outside a transaction.
 */
#include "db/migrations.h"

#include <cctype>
#include <set>
#include <vector>

#include "db/search.h"
#include "db/sqlite.h"
#include "db/util.h"

namespace quorvane::db::schema {

// ---- Table definitions shared with the schema batch ----

std::string task_columns_sql() {
  // The text begins at the opening parenthesis so that the caller can put any table name in front,
  // as the rebuild does with task_new. Default ids are 32 lowercase hex digits. Default times are
  // UTC with milliseconds and fixed width, so comparing them as text orders them by time.
  return R"sql((
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    phase_id TEXT NOT NULL REFERENCES phase(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'backlog' CHECK (status IN ('backlog', 'pending', 'in_progress', 'review', 'done')),
    spec TEXT NOT NULL DEFAULT '',
    constraints TEXT NOT NULL DEFAULT '[]',
    acceptance_criteria TEXT NOT NULL DEFAULT '',
    context_dependencies TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
))sql";
}

std::string hook_columns_sql() {
  // system_origin and install_targets are left out because add_hook_v4_columns_if_missing appends
  // them later. The action rebuild copies rows by position into this shape, so adding or moving a
  // column here would break that copy.
  return R"sql((
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    trigger_event TEXT NOT NULL,
    tool_filter TEXT,
    action TEXT NOT NULL DEFAULT 'warn',
    drift_threshold TEXT NOT NULL DEFAULT 'medium' CHECK (drift_threshold IN ('low', 'medium', 'high')),
    fail_mode TEXT NOT NULL DEFAULT 'open' CHECK (fail_mode IN ('open', 'closed')),
    priority INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
))sql";
}

std::string context_edge_columns_sql() {
  // The UNIQUE rule counts direction and relationship: A to B and B to A are different edges, and
  // two nodes may be linked once for each relationship. A null confidence is allowed; otherwise it
  // must lie between 0 and 1 inclusive.
  return R"sql((
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    source_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE,
    target_node_id TEXT NOT NULL REFERENCES context_node(id) ON DELETE CASCADE,
    relationship TEXT NOT NULL CHECK (relationship IN ('depends_on', 'conflicts_with', 'supersedes', 'related_to')),
    origin TEXT NOT NULL DEFAULT 'manual' CHECK (origin IN ('manual', 'auto', 'novicoder')),
    confidence REAL CHECK (confidence IS NULL OR (confidence >= 0.0 AND confidence <= 1.0)),
    last_verified_at TEXT,
    signals_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE(source_node_id, target_node_id, relationship)
))sql";
}

// The categories are pasted verbatim into the IN list, so they must already be quoted SQL literals
// separated by commas, such as 'route', 'ci'. with_scope lets a rebuild give the new table the
// scope columns only when the old one had them.
std::string ingestion_item_columns_sql(std::string_view categories, bool with_scope) {
  std::string sql = R"sql((
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    scan_id TEXT NOT NULL,
    pass INTEGER NOT NULL CHECK (pass IN (1, 2)),
    category TEXT NOT NULL CHECK (category IN ()sql";
  sql += categories;
  // The first piece ends inside the open IN list; the two parentheses at the start of this one
  // close the list and the CHECK.
  sql += R"sql()),
    source_path TEXT NOT NULL,
    title TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '{}',
    confidence REAL NOT NULL DEFAULT 1.0 CHECK (confidence >= 0.0 AND confidence <= 1.0),
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'accepted', 'rejected', 'edited')),
    change_type TEXT NOT NULL DEFAULT 'new' CHECK (change_type IN ('new', 'unchanged', 'updated', 'orphaned')),
)sql";
  if (with_scope) {
    sql += R"sql(    scope_level TEXT NOT NULL DEFAULT 'project',
    scope_name TEXT NOT NULL DEFAULT '',
)sql";
  }
  sql += R"sql(    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
))sql";
  return sql;
}

// Built like the item table, with its own category list. processed_at is nullable and has no
// default, so rows inserted without it hold NULL.
std::string ingestion_gap_columns_sql(std::string_view categories, bool with_processed_at) {
  std::string sql = R"sql((
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    project_id TEXT NOT NULL REFERENCES project(id) ON DELETE CASCADE,
    scan_id TEXT NOT NULL,
    category TEXT NOT NULL CHECK (category IN ()sql";
  sql += categories;
  sql += R"sql()),
    description TEXT NOT NULL,
    suggested_sources TEXT NOT NULL DEFAULT '[]',
    selected INTEGER NOT NULL DEFAULT 0,
)sql";
  if (with_processed_at) sql += "    processed_at TEXT,\n";
  sql += R"sql(    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
))sql";
  return sql;
}

namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// The stored CREATE text of a table; none when the table does not exist.
Result<std::optional<std::string>> table_sql(Connection& conn, std::string_view table) {
  // SQLite keeps the CREATE text much as it was written, so callers can search it for constraint
  // literals; spacing and quotes must match exactly. Virtual tables are listed with type 'table'
  // too, which is how specs_fts is found here.
  return conn.query_optional_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
}

// The stored CREATE text of a table that must exist.
Result<std::string> required_table_sql(Connection& conn, std::string_view table) {
  auto sql = table_sql(conn, table);
  if (!sql) return fail(sql.error());
  // A missing table is turned into the error of a query that found no row, so callers need to
  // handle only a failure or a text.
  if (!*sql) return fail(QuorvaneError::database("Query returned no rows", SQLITE_DONE));
  return std::move(**sql);
}

Result<bool> table_exists(Connection& conn, std::string_view table) {
  return conn.query_exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
}

// A table that does not exist has no columns, so the answer is false rather than an error; an
// ALTER that follows then fails.
Result<bool> has_column(Connection& conn, std::string_view table, std::string_view column) {
  return conn.query_exists("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", table, column);
}

Result<std::set<std::string>> column_set(Connection& conn, std::string_view table) {
  auto columns = table_columns(conn, table);
  if (!columns) return fail(columns.error());
  return std::set<std::string>(columns->begin(), columns->end());
}

// The first column of every row, as text.
Result<std::vector<std::string>> read_ids(Connection& conn, std::string_view sql) {
  // The whole result is gathered before returning, so callers can change the same table without a
  // read still stepping through it.
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return ids;
    auto id = stmt->text(0);
    if (!id) return fail(id.error());
    ids.push_back(std::move(*id));
  }
}

// Adds a column unless the table already has it. Each ALTER stands alone, so a column added
// before a later failure stays and the next run adds only what is still missing.
Status add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                             std::string_view alter_sql) {
  auto present = has_column(conn, table, column);
  if (!present) return fail(present.error());
  if (*present) return {};
  return conn.exec(alter_sql);
}

// A failing statement returns before the commit, so the batch is never committed in part.
Status exec_in_transaction(Connection& conn, std::string_view sql) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  if (auto status = conn.exec(sql); !status) return status;
  return tx->commit();
}

// True when a row of `table`, or of a table whose foreign keys point to it, references a row
// that does not exist. Rows elsewhere are not the rebuild's doing and are left to their owners:
// an old orphan in an unrelated table must not fail every start in the rebuilt table's name.
Result<bool> dangles_around(Connection& conn, std::string_view table) {
  // The names are compared in lower case because a REFERENCES clause keeps the spelling it was
  // written with. DISTINCT matters for tables with two keys to the same target, as context_edge
  // has to context_node. The table itself is left out here because it already stands first in the
  // scope.
  auto stmt = conn.prepare(
      "SELECT DISTINCT m.name FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS f "
      "WHERE m.type = 'table' AND lower(f.\"table\") = lower(?1) AND m.name <> ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(table); !bound) return fail(bound.error());
  std::vector<std::string> scope{std::string(table)};
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto name = stmt->text(0);
    if (!name) return fail(name.error());
    scope.push_back(std::move(*name));
  }
  for (const auto& name : scope) {
    // The check lists rows of the named table whose parent is missing, so it has to run on the
    // referencing tables as well. For task that includes project, whose active_task_id points to
    // it.
    auto dangling = conn.query_exists("SELECT 1 FROM pragma_foreign_key_check(?1) LIMIT 1", name);
    if (!dangling) return fail(dangling.error());
    if (*dangling) return true;
  }
  return false;
}

// Runs a rebuild of `table`, which other tables point to. With enforcement on, dropping the old
// table would delete or null every row that references it, so enforcement is off for the
// rebuild (the pragma has no effect inside a transaction, hence outside it) and the result is
// kept only when nothing dangles afterwards in the rebuilt table or the tables that point to it.
Status rebuild_without_foreign_keys(Connection& conn, std::string_view table, std::string_view rebuild_sql,
                                    std::string_view dangling_message) {
  if (auto status = conn.exec("PRAGMA foreign_keys = OFF;"); !status) return status;
  auto rebuilt = [&]() -> Status {
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    if (auto status = conn.exec(rebuild_sql); !status) return status;
    // The check runs before the commit, while the rebuild can still be given up. It cannot tell
    // old damage from new: a row in these tables that was already orphaned stops the rebuild as
    // well.
    auto dangling = dangles_around(conn, table);
    if (!dangling) return fail(dangling.error());
    if (*dangling) return fail_other(std::string(dangling_message));
    return tx->commit();
  }();
  // If enforcement cannot be restored, that error is returned in place of the rebuild's own
  // result.
  if (auto status = conn.exec("PRAGMA foreign_keys = ON;"); !status) return status;
  return rebuilt;
}

// Rebuilds both import tables with the given category lists. Rows are copied by name;
// scope columns and processed_at are kept when the old tables already have them.
Status rebuild_ingestion_tables(Connection& conn, std::string_view item_categories,
                                std::string_view gap_categories) {
  auto item_columns = column_set(conn, "ingestion_item");
  if (!item_columns) return fail(item_columns.error());
  auto gap_columns = column_set(conn, "ingestion_gap");
  if (!gap_columns) return fail(gap_columns.error());

  // The scope columns are treated as a pair. When the old table lacks either, the new one is made
  // without both, and add_ingestion_item_scope_columns_if_missing can add them afterwards.
  bool item_scope = item_columns->contains("scope_level") && item_columns->contains("scope_name");
  std::vector<std::string> item_copy = {"id",         "project_id", "scan_id",    "pass",
                                        "category",   "source_path", "title",     "content",
                                        "confidence", "status",      "change_type"};
  if (item_scope) item_copy.insert(item_copy.end(), {"scope_level", "scope_name"});
  item_copy.insert(item_copy.end(), {"created_at", "updated_at"});

  bool gap_processed = gap_columns->contains("processed_at");
  std::vector<std::string> gap_copy = {"id",          "project_id",        "scan_id",
                                       "category",    "description",       "suggested_sources",
                                       "selected"};
  if (gap_processed) gap_copy.push_back("processed_at");
  gap_copy.insert(gap_copy.end(), {"created_at", "updated_at"});

  // The same list is used for the INSERT and the SELECT, so values pair up by name even where an
  // ALTER put a column at the end of the old table.
  std::string item_list = join(item_copy);
  std::string gap_list = join(gap_copy);
  std::string sql;
  sql += "CREATE TABLE ingestion_item_new " + ingestion_item_columns_sql(item_categories, item_scope) + ";\n";
  sql += "INSERT INTO ingestion_item_new (" + item_list + ") SELECT " + item_list + " FROM ingestion_item;\n";
  sql += "DROP TABLE ingestion_item;\n";
  sql += "ALTER TABLE ingestion_item_new RENAME TO ingestion_item;\n";
  // Dropping the old table removed its indexes, so they are created again here, after the rename
  // has given the new table its final name.
  sql += kIngestionItemIndexesSql;
  sql += "CREATE TABLE ingestion_gap_new " + ingestion_gap_columns_sql(gap_categories, gap_processed) + ";\n";
  sql += "INSERT INTO ingestion_gap_new (" + gap_list + ") SELECT " + gap_list + " FROM ingestion_gap;\n";
  sql += "DROP TABLE ingestion_gap;\n";
  sql += "ALTER TABLE ingestion_gap_new RENAME TO ingestion_gap;\n";
  sql += kIngestionGapIndexesSql;
  // Both tables change in one transaction because rebuild_ingestion_unless looks only at the item
  // table. If that one were committed alone, the gap table would keep its old categories for good.
  return exec_in_transaction(conn, sql);
}

Status rebuild_ingestion_unless(Connection& conn, std::string_view marker, std::string_view item_categories,
                                std::string_view gap_categories) {
  // The marker must be a piece of text that the given item list contains; otherwise the step would
  // not recognise its own result and would rebuild on each run.
  auto sql = required_table_sql(conn, "ingestion_item");
  if (!sql) return fail(sql.error());
  if (contains(*sql, marker)) return {};
  return rebuild_ingestion_tables(conn, item_categories, gap_categories);
}

}  // namespace

// ---- Rebuilds written into the schema step ----

Status rebuild_task_status(Connection& conn) {
  auto present = table_exists(conn, "task");
  if (!present || !*present) return {};
  auto stored = table_sql(conn, "task");
  std::string text = stored && *stored ? **stored : std::string();
  // The quotes belong to the search, so only whole status literals count. A table that knows
  // 'backlog' and 'review' but still allows 'complete' is rebuilt too.
  bool current = contains(text, "'backlog'") && contains(text, "'review'") && !contains(text, "'complete'");
  if (current) return {};

  // Retired statuses are translated during the copy: complete becomes done, blocked becomes
  // pending and skipped becomes backlog. Other values pass unchanged, and one outside the new
  // CHECK makes the insert fail and with it the whole rebuild. The created and updated times are
  // carried over, so the migration does not make tasks look freshly edited.
  std::string sql = "CREATE TABLE task_new " + task_columns_sql() + ";\n" + R"sql(
INSERT INTO task_new (id, phase_id, name, status, spec, constraints, acceptance_criteria,
                      context_dependencies, created_at, updated_at)
SELECT id, phase_id, name,
       CASE status WHEN 'complete' THEN 'done' WHEN 'blocked' THEN 'pending'
                   WHEN 'skipped' THEN 'backlog' ELSE status END,
       spec, constraints, acceptance_criteria, context_dependencies, created_at, updated_at
FROM task;
DROP TABLE task;
ALTER TABLE task_new RENAME TO task;
)sql" + std::string(kTaskIndexesSql);
  // With enforcement on, the drop would clear each project's active_task_id through its ON DELETE
  // SET NULL.
  return rebuild_without_foreign_keys(conn, "task", sql, "task status migration left dangling foreign keys");
}

Status rebuild_ingestion_categories(Connection& conn) {
  // The marker spans four neighbouring categories, so their order and spacing in the list matter
  // as much as their presence.
  return rebuild_ingestion_unless(conn, "'schema', 'structure', 'environment', 'route'",
                                  kIngestionItemCategoriesRoute, kIngestionGapCategoriesRoute);
}

// ---- Migration steps, in the order the schema step runs them ----

Status migrate_hook_action_free_text(Connection& conn) {
  auto stored = required_table_sql(conn, "hook");
  if (!stored) return fail(stored.error());
  // The old three-value CHECK is itself the marker: once the table is rebuilt without it, later
  // runs stop here.
  if (!contains(*stored, "action IN ('allow', 'warn', 'block')")) return {};
  // SELECT * copies by position, so the old table must have exactly the eleven columns of
  // hook_columns_sql in the same order. This step therefore has to run before
  // add_hook_v4_columns_if_missing.
  std::string sql = "CREATE TABLE hook_new " + hook_columns_sql() + ";\n" +
                    "INSERT INTO hook_new SELECT * FROM hook;\n"
                    "DROP TABLE hook;\n"
                    "ALTER TABLE hook_new RENAME TO hook;\n" +
                    std::string(kHookIndexesSql);
  return exec_in_transaction(conn, sql);
}

Status migrate_add_ci_category(Connection& conn) {
  // The category lists of later steps must still contain this marker. If the relationship list
  // lacked it, this step would rebuild the tables with the narrower list on the next run.
  return rebuild_ingestion_unless(conn, "'route', 'ci'", kIngestionItemCategoriesCi, kIngestionGapCategoriesCi);
}

Status migrate_repo_connection_add_head(Connection& conn) {
  // The columns are read once and each is added on its own, so a run that stopped between the two
  // adds only the second. Existing rows hold NULL in both.
  auto columns = column_set(conn, "repo_connection");
  if (!columns) return fail(columns.error());
  if (!columns->contains("last_observed_head")) {
    if (auto status = conn.exec("ALTER TABLE repo_connection ADD COLUMN last_observed_head TEXT;"); !status) {
      return status;
    }
  }
  if (!columns->contains("last_observed_at")) {
    return conn.exec("ALTER TABLE repo_connection ADD COLUMN last_observed_at TEXT;");
  }
  return {};
}

Status add_hook_v4_columns_if_missing(Connection& conn) {
  // SQLite accepts a new NOT NULL column only with a non-null default. Existing hooks thus become
  // non-system ones.
  if (auto status = add_column_if_missing(conn, "hook", "system_origin",
                                          "ALTER TABLE hook ADD COLUMN system_origin INTEGER NOT NULL DEFAULT 0;");
      !status) {
    return status;
  }
  // The default is the text '[]' because the hook store parses this column as a JSON array; an
  // empty string would make every read of the row fail.
  return add_column_if_missing(conn, "hook", "install_targets",
                               "ALTER TABLE hook ADD COLUMN install_targets TEXT NOT NULL DEFAULT '[]';");
}

Status add_project_kanban_columns_if_missing(Connection& conn) {
  // With foreign keys on, SQLite lets a REFERENCES column be added only if its default is NULL, so
  // existing projects start without an active task.
  if (auto status = add_column_if_missing(
          conn, "project", "active_task_id",
          "ALTER TABLE project ADD COLUMN active_task_id TEXT REFERENCES task(id) ON DELETE SET NULL;");
      !status) {
    return status;
  }
  return add_column_if_missing(conn, "project", "report_hook_enabled",
                               "ALTER TABLE project ADD COLUMN report_hook_enabled INTEGER NOT NULL DEFAULT 0;");
}

Status add_drift_columns_if_missing(Connection& conn) {
  // Both columns default to the text of an empty JSON array.
  if (auto status = add_column_if_missing(conn, "decision_log", "forbids",
                                          "ALTER TABLE decision_log ADD COLUMN forbids TEXT NOT NULL DEFAULT '[]';");
      !status) {
    return status;
  }
  return add_column_if_missing(conn, "phase", "path_globs",
                               "ALTER TABLE phase ADD COLUMN path_globs TEXT NOT NULL DEFAULT '[]';");
}

Status migrate_add_relationship_category(Connection& conn) {
  // Matches on the one new literal, so its place in the list does not matter here.
  return rebuild_ingestion_unless(conn, "'relationship'", kIngestionItemCategories, kIngestionGapCategories);
}

Status add_ingestion_gap_processed_at_if_missing(Connection& conn) {
  // Works before or after a category rebuild, because rebuild_ingestion_tables carries the column
  // over when the table has it.
  auto columns = column_set(conn, "ingestion_gap");
  if (!columns) return fail(columns.error());
  if (columns->contains("processed_at")) return {};
  return conn.exec("ALTER TABLE ingestion_gap ADD COLUMN processed_at TEXT;");
}

Status migrate_context_edge_v2(Connection& conn) {
  auto stored = table_sql(conn, "context_edge");
  if (!stored) return fail(stored.error());
  if (!*stored) return {};
  // Both marks are required: a table may have gained the origin column while its relationship
  // CHECK still lacks 'related_to', and only a rebuild can change that CHECK.
  if (contains(**stored, "origin TEXT") && contains(**stored, "'related_to'")) return {};

  // Values an old table already carries are kept; the rest take the new defaults.
  auto columns = column_set(conn, "context_edge");
  if (!columns) return fail(columns.error());
  // The new origin and signals_json columns are NOT NULL, so nulls in an old column are replaced
  // during the copy; confidence and last_verified_at may stay null. A table with none of the four
  // selects 'manual', NULL, NULL and '{}' for each row.
  std::string origin = columns->contains("origin") ? "COALESCE(origin, 'manual')" : "'manual'";
  std::string confidence = columns->contains("confidence") ? "confidence" : "NULL";
  std::string verified = columns->contains("last_verified_at") ? "last_verified_at" : "NULL";
  std::string signals = columns->contains("signals_json") ? "COALESCE(signals_json, '{}')" : "'{}'";

  std::string sql = "CREATE TABLE context_edge_new " + context_edge_columns_sql() + ";\n" +
                    "INSERT INTO context_edge_new (id, source_node_id, target_node_id, relationship, origin,\n"
                    "                              confidence, last_verified_at, signals_json, created_at)\n"
                    "SELECT id, source_node_id, target_node_id, relationship, " +
                    origin + ", " + confidence + ", " + verified + ", " + signals +
                    ", created_at FROM context_edge;\n"
                    "DROP TABLE context_edge;\n"
                    "ALTER TABLE context_edge_new RENAME TO context_edge;\n" +
                    std::string(kContextEdgeIndexesSql);
  // The check covers the edges' own endpoints, so an edge whose source or target node is gone
  // makes the step fail and leaves the old table in place.
  return rebuild_without_foreign_keys(conn, "context_edge", sql, "context edge migration left dangling foreign keys");
}

Status migrate_drop_dead_system_hooks(Connection& conn) {
  auto present = table_exists(conn, "hook");
  if (!present || !*present) return {};
  // A hook table that has not yet gained system_origin would make the DELETE fail, so the step
  // passes over it.
  auto column = conn.query_exists("SELECT 1 FROM pragma_table_info('hook') WHERE name = 'system_origin'");
  if (!column) return fail(column.error());
  if (!*column) return {};
  // Both conditions are needed: a hook of the same name with system_origin 0 is kept.
  return conn.exec("DELETE FROM hook WHERE system_origin = 1 AND name = 'quorvane-context-injection'");
}

Status add_mcp_token_if_missing(Connection& conn) {
  auto present = conn.query_exists("SELECT 1 FROM pragma_table_info('project') WHERE name = 'mcp_token'");
  if (!present) return fail(present.error());
  // Existing projects all start with the empty token. The index skips empty values, so they do not
  // collide before real tokens are filled in.
  if (!*present) {
    // Column and index go in together: a column without its unique index would never get one.
    if (auto status = exec_in_transaction(conn,
                                          "ALTER TABLE project ADD COLUMN mcp_token TEXT NOT NULL DEFAULT '';\n"
                                          "CREATE UNIQUE INDEX IF NOT EXISTS idx_project_mcp_token "
                                          "ON project(mcp_token) WHERE mcp_token != '';");
        !status) {
      return status;
    }
  }

  // This runs even when the column was already there, so projects still holding an empty token are
  // picked up by the next run.
  auto ids = read_ids(conn, "SELECT id FROM project WHERE mcp_token = ''");
  if (!ids) return fail(ids.error());
  if (ids->empty()) return {};

  // All tokens are committed together; if one cannot be made or written, none of this batch is
  // kept.
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto update = conn.prepare("UPDATE project SET mcp_token = ?1 WHERE id = ?2");
  if (!update) return fail(update.error());
  for (const auto& id : *ids) {
    auto token = util::random_token_hex(32);
    if (!token) return fail(token.error());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before each bind. On the first pass it has nothing to undo.
    update->reset();
    if (auto bound = update->bind_all(*token, id); !bound) return bound;
    if (auto status = update->run(); !status) return status;
  }
  return tx->commit();
}

Status add_repo_connection_folder_identity_if_missing(Connection& conn) {
  // Both columns are nullable, so connections stored earlier hold NULL until values are written.
  if (auto status = add_column_if_missing(conn, "repo_connection", "folder_device",
                                          "ALTER TABLE repo_connection ADD COLUMN folder_device INTEGER;");
      !status) {
    return status;
  }
  return add_column_if_missing(conn, "repo_connection", "folder_inode",
                               "ALTER TABLE repo_connection ADD COLUMN folder_inode INTEGER;");
}

Status add_ingestion_item_scope_columns_if_missing(Connection& conn) {
  // Existing items receive the level 'project' and an empty name, the same defaults that
  // ingestion_item_columns_sql uses, so altered and rebuilt tables agree.
  auto columns = column_set(conn, "ingestion_item");
  if (!columns) return fail(columns.error());
  if (!columns->contains("scope_level")) {
    if (auto status =
            conn.exec("ALTER TABLE ingestion_item ADD COLUMN scope_level TEXT NOT NULL DEFAULT 'project';");
        !status) {
      return status;
    }
  }
  if (!columns->contains("scope_name")) {
    return conn.exec("ALTER TABLE ingestion_item ADD COLUMN scope_name TEXT NOT NULL DEFAULT '';");
  }
  return {};
}

Status add_project_drift_threshold_column_if_missing(Connection& conn) {
  // The default is one of the values the CHECK allows, so existing projects satisfy the new
  // constraint.
  return add_column_if_missing(conn, "project", "drift_threshold",
                               "ALTER TABLE project ADD COLUMN drift_threshold TEXT NOT NULL DEFAULT 'medium' "
                               "CHECK (drift_threshold IN ('low', 'medium', 'high'));");
}

Status add_enforcement_item_text_if_missing(Connection& conn) {
  // Existing proposals receive an empty text rather than null, since the column is NOT NULL.
  return add_column_if_missing(conn, "enforcement_proposal", "item_text",
                               "ALTER TABLE enforcement_proposal ADD COLUMN item_text TEXT NOT NULL DEFAULT '';");
}

Status migrate_specs_fts_porter(Connection& conn) {
  auto stored = table_sql(conn, "specs_fts");
  if (!stored) return fail(stored.error());
  if (!*stored) return {};
  // The tokenizer is fixed when a full-text table is created, so an index without porter stemming
  // has to be made again and refilled. The stored text is lower-cased first because the option may
  // have been written in any case.
  if (contains(lower_ascii(**stored), "porter")) return {};

  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  // Drop, creation and refill share one transaction, so a failure while reindexing leaves the old
  // index in use rather than an empty one.
  if (auto status = conn.exec("DROP TABLE specs_fts;"); !status) return status;
  if (auto status = conn.exec("CREATE VIRTUAL TABLE specs_fts " + std::string(kSpecsFtsModuleSql)); !status) return status;

  auto projects = table_exists(conn, "project");
  if (!projects) return fail(projects.error());
  // Without a project table there is nothing to index, and the new index simply stays empty.
  if (*projects) {
    auto ids = read_ids(conn, "SELECT id FROM project");
    if (!ids) return fail(ids.error());
    for (const auto& id : *ids) {
      if (auto status = search::reindex_project(conn, id); !status) return status;
    }
  }
  return tx->commit();
}

Status migrate_specs_fts_project_key(Connection& conn) {
  auto stored = table_sql(conn, "specs_fts");
  if (!stored) return fail(stored.error());
  if (!*stored) return {};
  // The porter step creates its table from the same module text, so a database that has just
  // passed through it already has this column and needs no second rebuild.
  if (contains(lower_ascii(**stored), "project_key")) return {};

  // The rows wait in a temporary table while the index is made again under the same name, so
  // the delete triggers written against specs_fts keep working. Keeping the rowids keeps the
  // order of equally ranked hits.
  const std::string key = search::project_key_sql(search::row_project_id_sql());
  // The project key is computed for each row while the old index still exists. The temporary table
  // is dropped at the end, so its name is free if the step runs again on the same connection.
  std::string sql = "CREATE TEMP TABLE specs_fts_rows AS SELECT rowid AS row_id, entity_type, entity_id, name, "
                    "content, " + key + " AS project_key FROM specs_fts;\n"
                    "DROP TABLE specs_fts;\n"
                    "CREATE VIRTUAL TABLE specs_fts " + std::string(kSpecsFtsModuleSql) + ";\n"
                    "INSERT INTO specs_fts (rowid, entity_type, entity_id, name, content, project_key) "
                    "SELECT row_id, entity_type, entity_id, name, content, project_key FROM temp.specs_fts_rows "
                    "ORDER BY row_id;\n"
                    "DROP TABLE temp.specs_fts_rows;\n";
  return exec_in_transaction(conn, sql);
}

Status drop_unused_topology_indexes(Connection& conn) {
  // IF EXISTS makes a missing index no error, so the batch can be repeated and also works where
  // only some of the indexes were ever created.
  return conn.exec(
      "DROP INDEX IF EXISTS idx_topology_node_project;\n"
      "DROP INDEX IF EXISTS idx_topology_node_kind;\n"
      "DROP INDEX IF EXISTS idx_topology_node_file;\n"
      "DROP INDEX IF EXISTS idx_topology_edge_project;\n"
      "DROP INDEX IF EXISTS idx_topology_edge_extractor;\n");
}

}  // namespace quorvane::db::schema
