/*
 * Adds the workspace columns a registry file lacks, gives each project without a workspace its
 * own, and deletes automatic workspaces that nothing refers to. The migration runs these steps in
 * that order inside one transaction, because the later two use columns the first may have just
 * added. Those two can also be called alone; they open no transaction, so the caller must hold one
 * to make them atomic with its own writes.
 */
#include "db/registry_migration.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "db/util.h"

namespace quorvane::db::registry_migration {

namespace {

// The statements are joined into one batch, so each needs its closing semicolon.
constexpr const char* kAddWorkspaceId =
    "ALTER TABLE project_registry ADD COLUMN workspace_id TEXT REFERENCES workspace(id);";
constexpr const char* kAddDiscoverable =
    "ALTER TABLE project_registry ADD COLUMN discoverable INTEGER NOT NULL DEFAULT 0;";
// Workspaces already in the file get 0 and so are spared by the sweep, which deletes only those
// marked 1.
constexpr const char* kAddAutomatic = "ALTER TABLE workspace ADD COLUMN automatic INTEGER NOT NULL DEFAULT 0;";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Status add_missing_columns(Connection& conn) {
  auto columns = table_columns(conn, "project_registry");
  if (!columns) return fail(columns.error());
  // Each column is added only when it is missing, so no shape of an older file can make the
  // batch fail on a duplicate column.
  std::string batch;
  if (!contains(*columns, "workspace_id")) batch += kAddWorkspaceId;
  if (!contains(*columns, "discoverable")) batch += kAddDiscoverable;
  auto workspace_columns = table_columns(conn, "workspace");
  if (!workspace_columns) return fail(workspace_columns.error());
  if (!contains(*workspace_columns, "automatic")) batch += kAddAutomatic;
  if (batch.empty()) return {};
  return conn.exec(batch);
}

// Collects the whole list before the caller writes, so the UPDATEs do not change the table while
// this SELECT is still stepping through it.
Result<std::vector<std::pair<std::string, std::string>>> projects_without_workspace(Connection& conn) {
  auto stmt = conn.prepare("SELECT id, name FROM project_registry WHERE workspace_id IS NULL OR workspace_id = ''");
  if (!stmt) return fail(stmt.error());
  std::vector<std::pair<std::string, std::string>> projects;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return projects;
    auto id = stmt->text(0);
    if (!id) return fail(id.error());
    auto name = stmt->text(1);
    if (!name) return fail(name.error());
    projects.emplace_back(std::move(*id), std::move(*name));
  }
}

}  // namespace

Status migrate_registry_to_workspaces(Connection& conn) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());

  if (auto status = add_missing_columns(conn); !status) return status;

  auto projects = projects_without_workspace(conn);
  if (!projects) return fail(projects.error());
  for (const auto& [project_id, project_name] : *projects) {
    if (auto status = give_own_workspace(conn, project_id, project_name); !status) return status;
  }
  // Runs after the back-fill, whose new workspaces are already named by their projects and
  // therefore stay.
  if (auto swept = remove_memberless_automatic_workspaces(conn); !swept) return swept;
  return tx->commit();
}

// The workspace is inserted first because the entry's workspace_id references it. If no entry has
// this project id, the UPDATE matches nothing and the new workspace stays memberless until the
// next sweep.
Status give_own_workspace(Connection& conn, std::string_view project_id, std::string_view project_name) {
  auto workspace_id = util::generate_id(conn);
  if (!workspace_id) return fail(workspace_id.error());
  if (auto status =
          conn.execute("INSERT INTO workspace (id, name, description, automatic) VALUES (?1, ?2, '', 1)", *workspace_id,
                       project_name);
      !status) {
    return status;
  }
  return conn.execute("UPDATE project_registry SET workspace_id = ?1 WHERE id = ?2", *workspace_id, project_id);
}

Status remove_memberless_automatic_workspaces(Connection& conn) {
  // All three tests must find nothing: a workspace whose only project moved away but which still
  // holds one context node is kept.
  return conn.exec(
      "DELETE FROM workspace WHERE automatic = 1 "
      "AND NOT EXISTS (SELECT 1 FROM project_registry r WHERE r.workspace_id = workspace.id) "
      "AND NOT EXISTS (SELECT 1 FROM workspace_context_node n WHERE n.workspace_id = workspace.id) "
      "AND NOT EXISTS (SELECT 1 FROM project_link l WHERE l.workspace_id = workspace.id)");
}

}  // namespace quorvane::db::registry_migration
