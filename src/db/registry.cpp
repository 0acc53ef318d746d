/*
 * Reads and writes `project_registry` rows on a connection the caller supplies, and resolves where
 * the database file lives. The full-row queries share one column list, and row_to_project_registry
 * maps their rows by position, so list and mapper must change together. Registering runs in one
 * transaction and removing in a savepoint, because both also change workspaces through
 * registry_migration.
 */
#include "db/registry.h"

#include "core/home_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/registry_migration.h"
#include "db/savepoint.h"

namespace quorvane::db::registry {

namespace {

// The mapper reads these by index: id is 0, active 4, discoverable 8, created_at 9. A column
// inserted in the middle shifts every index after it.
constexpr std::string_view kColumns =
    "id, name, path, account_id, active, last_opened, agent_adapter, workspace_id, discoverable, created_at";

std::string select_by_id() { return fmt::format("SELECT {} FROM project_registry WHERE id = ?1", kColumns); }
std::string select_by_workspace() {
  return fmt::format("SELECT {} FROM project_registry WHERE workspace_id = ?1 ORDER BY created_at, id", kColumns);
}

// Sets the entry's name when the project is registered; false when it is not.
Result<bool> rename_if_registered(Connection& conn, const ProjectName& project) {
  auto registered = conn.query_exists("SELECT 1 FROM project_registry WHERE id = ?1", project.id);
  // A failed query and a plain "not registered" both leave here; the caller tells them apart.
  if (!registered || !*registered) return registered;
  auto stored = conn.query_optional_text("SELECT name FROM project_registry WHERE id = ?1", project.id);
  if (!stored) return fail(stored.error());
  // An unchanged name skips the UPDATE, so registering the same projects again rewrites none of
  // their rows.
  if (*stored == project.name) return true;
  if (auto status = conn.execute("UPDATE project_registry SET name = ?1 WHERE id = ?2", project.name, project.id);
      !status) {
    return fail(status.error());
  }
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ProjectRegistry& entry) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["account_id"] = entry.account_id;
  out["active"] = entry.active;
  out["last_opened"] = optional(entry.last_opened);
  out["agent_adapter"] = optional(entry.agent_adapter);
  out["workspace_id"] = optional(entry.workspace_id);
  out["discoverable"] = entry.discoverable;
  out["created_at"] = entry.created_at;
}

Result<std::filesystem::path> registry_db_path() {
  auto dir = core::home_dir::ensure_home_quorvane_dir();
  if (!dir) return fail(dir.error());
  return *dir / "registry.db";
}

Result<ProjectRegistry> get_registry_entry(Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(select_by_id());
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return fail(bound.error());
  // id is the primary key, so a single step gives either the only matching row or none.
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(QuorvaneError::not_found(fmt::format("registry entry not found: {}", id)));
  return row_to_project_registry(*stmt);
}

Result<ProjectRegistry> update_registry_entry(Connection& conn, std::string_view id,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& path, std::optional<bool> active,
                                              const std::optional<std::string>& last_opened,
                                              const std::optional<std::string>& agent_adapter) {
  // Read first for two reasons: the stored values fill in for absent arguments, and an unknown id
  // fails here as not found, where the UPDATE alone would match no row and still succeed.
  auto current = get_registry_entry(conn, id);
  if (!current) return fail(current.error());
  // All five columns are written each time. Given only `active` = false, the stored name, path,
  // last_opened and agent_adapter are written back unchanged. An empty string counts as given and
  // replaces the stored value.
  auto status = conn.execute(
      "UPDATE project_registry SET name = ?1, path = ?2, active = ?3, last_opened = ?4, agent_adapter = ?5 "
      "WHERE id = ?6",
      name.value_or(current->name), path.value_or(current->path), active.value_or(current->active),
      last_opened ? last_opened : current->last_opened, agent_adapter ? agent_adapter : current->agent_adapter, id);
  if (!status) return fail(status.error());
  return get_registry_entry(conn, id);
}

Result<std::vector<ProjectRegistry>> list_registry_entries_by_workspace(Connection& conn,
                                                                        std::string_view workspace_id) {
  auto stmt = conn.prepare(select_by_workspace());
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, workspace_id); !bound) return fail(bound.error());
  std::vector<ProjectRegistry> entries;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // No further row ends the list, so a workspace without entries gives an empty vector and not
    // an error.
    if (!*row) return entries;
    auto entry = row_to_project_registry(*stmt);
    // One row that cannot be mapped fails the whole call; the entries gathered so far are dropped.
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
}

Result<std::vector<RegisteredFolder>> list_registered_folders(Connection& conn) {
  // The path filter leaves out entries that register_projects added and that have no folder yet.
  return read_rows(conn, "SELECT id, path FROM project_registry WHERE path <> '' ORDER BY id",
                   [](const Statement& row) -> Result<RegisteredFolder> {
                     RegisteredFolder folder;
                     if (auto s = take(row.text(0), folder.id); !s) return fail(s.error());
                     if (auto s = take(row.text(1), folder.path); !s) return fail(s.error());
                     return folder;
                   });
}

Result<bool> verify_project_ownership(Connection& conn, std::string_view project_id, std::string_view account_id) {
  // The count is 0 or 1 because id is unique. An unknown project and a project of another account
  // both answer false.
  auto count = conn.query_int64("SELECT COUNT(*) FROM project_registry WHERE id = ?1 AND account_id = ?2",
                                project_id, account_id);
  if (!count) return fail(count.error());
  return *count > 0;
}

Result<std::size_t> register_projects(Connection& conn, const std::vector<ProjectName>& projects) {
  // Leaves before the transaction, so an empty list takes no write lock and does not create the
  // local account.
  if (projects.empty()) return std::size_t{0};
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  // A write first: the transaction takes the write lock before it reads anything, so another
  // connection's write in between cannot make the later writes fail.
  if (auto status = conn.execute("INSERT OR IGNORE INTO account (id, email) VALUES (?1, '')", kLocalAccountId);
      !status) {
    return fail(status.error());
  }
  std::size_t added = 0;
  // Each pass sees the rows of earlier passes. If the list holds the same new id twice, named "A"
  // and then "B", the first pass inserts it and the second only renames it: one entry is added,
  // its name is "B" and its workspace is still named "A".
  for (const auto& project : projects) {
    auto registered = rename_if_registered(conn, project);
    if (!registered) return fail(registered.error());
    if (*registered) continue;
    if (auto status = conn.execute(
            "INSERT INTO project_registry (id, name, path, account_id) VALUES (?1, ?2, '', ?3)", project.id,
            project.name, kLocalAccountId);
        !status) {
      return fail(status.error());
    }
    // Must follow the INSERT, since it ends with an UPDATE of this project's row, which would
    // match nothing before the row exists.
    if (auto status = registry_migration::give_own_workspace(conn, project.id, project.name); !status) {
      return fail(status.error());
    }
    // Projects that were already registered took the `continue` above, so renames are not counted.
    ++added;
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return added;
}

Status remove_registry_entry(Connection& conn, std::string_view id) {
  // The savepoint ties the deletion and the sweep together, and unlike BEGIN it can also be used
  // inside a transaction that is already open.
  return savepoint::in_savepoint(conn, "registry_remove", [&]() -> Status {
    // Deleted before the sweep, which spares a workspace as long as an entry or a link names it.
    if (auto removed = conn.execute("DELETE FROM project_registry WHERE id = ?1", id); !removed) return removed;
    return registry_migration::remove_memberless_automatic_workspaces(conn);
  });
}

// Requires a statement whose last step gave a row.
Result<ProjectRegistry> row_to_project_registry(const Statement& row) {
  ProjectRegistry entry;
  struct RequiredText {
    int column;
    std::string* field;
  };
  // Pairs each column index with the field it fills, so one loop handles every required text and
  // the first failure ends the mapping.
  for (auto [column, field] : {RequiredText{0, &entry.id}, RequiredText{1, &entry.name}, RequiredText{2, &entry.path},
                               RequiredText{3, &entry.account_id}, RequiredText{9, &entry.created_at}}) {
    auto value = row.text(column);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }
  struct OptionalText {
    int column;
    std::optional<std::string>* field;
  };
  for (auto [column, field] : {OptionalText{5, &entry.last_opened}, OptionalText{6, &entry.agent_adapter},
                               OptionalText{7, &entry.workspace_id}}) {
    auto value = row.optional_text(column);
    if (!value) return fail(value.error());
    *field = std::move(*value);
  }
  auto active = row.boolean(4);
  if (!active) return fail(active.error());
  entry.active = *active;
  // A discoverable value that is not an integer reads as false rather than failing the row.
  auto discoverable = row.int64(8);
  // Any integer other than 0 is true, so a stored 2 reads as true.
  entry.discoverable = discoverable && *discoverable != 0;
  return entry;
}

}  // namespace quorvane::db::registry
