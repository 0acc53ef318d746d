/*
 * Reads and writes workspace rows and moves projects between them by rewriting
 * `project_registry.workspace_id`. Workspace rows are read through one column list and one row
 * mapper, and a successful create or update answers with a fresh read, so the caller sees the
 * stored row rather than its own input. A change of membership also sweeps automatic workspaces
 * left empty, inside the same savepoint or transaction as the change.
 */
#include "db/workspace.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/registry_migration.h"
#include "db/savepoint.h"
#include "db/util.h"

namespace quorvane::db::workspace {

namespace {

// Stops after the table name so that callers can append WHERE or ORDER BY. The column order is
// tied to the positions row_to_workspace reads; change both together.
constexpr std::string_view kWorkspaceColumns = "SELECT id, name, description, created_at, updated_at FROM workspace";

QuorvaneError workspace_not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("workspace not found: {}", id));
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Workspace& workspace) {
  out = nlohmann::ordered_json::object();
  out["id"] = workspace.id;
  out["name"] = workspace.name;
  out["description"] = workspace.description;
  out["created_at"] = workspace.created_at;
  out["updated_at"] = workspace.updated_at;
}

Result<Workspace> row_to_workspace(const Statement& row) {
  // The || chain stops at the first column that fails to read, and `s` then still holds that
  // column's error for the return below.
  Workspace w;
  Status s;
  if (!(s = take(row.text(0), w.id)) || !(s = take(row.text(1), w.name)) || !(s = take(row.text(2), w.description)) ||
      !(s = take(row.text(3), w.created_at)) || !(s = take(row.text(4), w.updated_at))) {
    return fail(s.error());
  }
  return w;
}

Result<Workspace> get_workspace(Connection& conn, std::string_view id) {
  auto rows = read_rows(conn, fmt::format("{} WHERE id = ?1", kWorkspaceColumns), row_to_workspace, id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(workspace_not_found(id));
  return std::move(rows->front());
}

Result<std::vector<Workspace>> list_workspaces(Connection& conn) {
  return read_rows(conn, fmt::format("{} ORDER BY created_at, id", kWorkspaceColumns), row_to_workspace);
}

// The insert names neither time column, so the read-back is what supplies them to the caller.
Result<Workspace> create_workspace(Connection& conn, std::string_view name, std::string_view description) {
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto inserted =
          conn.execute("INSERT INTO workspace (id, name, description) VALUES (?1, ?2, ?3)", *id, name, description);
      !inserted) {
    return fail(inserted.error());
  }
  return get_workspace(conn, *id);
}

Result<Workspace> update_workspace(Connection& conn, std::string_view id, const std::optional<std::string>& name,
                                   const std::optional<std::string>& description) {
  auto current = get_workspace(conn, id);
  if (!current) return current;
  // Both columns are written each time. With no name and description "x", the stored name goes
  // back unchanged beside "x"; an empty string counts as given and clears the value. `automatic =
  // 0` is set even when both are absent.
  if (auto updated = conn.execute(
          "UPDATE workspace SET name = ?1, description = ?2, automatic = 0, "
          "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?3",
          name.value_or(current->name), description.value_or(current->description), id);
      !updated) {
    return fail(updated.error());
  }
  return get_workspace(conn, id);
}

Status delete_workspace(Connection& conn, std::string_view id) {
  // An id that names no workspace counts 0 members, passes this check and is reported as not found
  // after the delete.
  auto members = conn.query_int64("SELECT COUNT(*) FROM project_registry WHERE workspace_id = ?1", id);
  if (!members) return fail(members.error());
  if (*members > 0) {
    return fail(QuorvaneError::internal(
        fmt::format("cannot delete workspace with {} project(s) \u2014 remove projects first", *members)));
  }
  if (auto deleted = conn.execute("DELETE FROM workspace WHERE id = ?1", id); !deleted) return deleted;
  if (conn.changes() == 0) return fail(workspace_not_found(id));
  return {};
}

Result<registry::ProjectRegistry> add_workspace_project(Connection& conn, std::string_view workspace_id,
                                                        std::string_view project_id) {
  if (auto workspace = get_workspace(conn, workspace_id); !workspace) return fail(workspace.error());
  auto entry = registry::get_registry_entry(conn, project_id);
  if (!entry) return entry;
  // Already a member: answer the entry as read, with no write and no sweep.
  if (entry->workspace_id == workspace_id) return entry;
  // The move and the sweep stand or fall together. The sweep has to come second, because the old
  // workspace only loses this member once the update has run.
  auto moved = savepoint::in_savepoint(conn, "workspace_move", [&]() -> Status {
    if (auto s = conn.execute("UPDATE project_registry SET workspace_id = ?1 WHERE id = ?2", workspace_id, project_id);
        !s) {
      return s;
    }
    return registry_migration::remove_memberless_automatic_workspaces(conn);
  });
  if (!moved) return fail(moved.error());
  return registry::get_registry_entry(conn, project_id);
}

Status remove_workspace_project(Connection& conn, std::string_view workspace_id, std::string_view project_id) {
  auto entry = registry::get_registry_entry(conn, project_id);
  if (!entry) return fail(entry.error());
  if (entry->workspace_id != workspace_id) {
    return fail(QuorvaneError::not_found(
        fmt::format("project {} is not a member of workspace {}", project_id, workspace_id)));
  }
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  // The project is given its new workspace before the sweep; until then its entry still names the
  // old one, which would not count as memberless.
  if (auto own = registry_migration::give_own_workspace(conn, project_id, entry->name); !own) return own;
  if (auto swept = registry_migration::remove_memberless_automatic_workspaces(conn); !swept) return swept;
  return tx->commit();
}

}  // namespace quorvane::db::workspace
