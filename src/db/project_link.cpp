/*
 * Stores and reads links between projects, with one SELECT text and one row mapper behind every
 * read. The single-link read turns an empty result into the not-found error, and create and update
 * both end in it, so they answer the row as the table now holds it. Update and delete span more
 * than one step, and no transaction is opened here to join them.
 */
#include "db/project_link.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/util.h"

namespace quorvane::db::project_link {

namespace {

// The column order is a contract with row_to_project_link, which reads by position; change both
// together.
constexpr std::string_view kLinkColumns =
    "SELECT id, workspace_id, source_project_id, target_project_id, coupling_level, direction, created_by, "
    "created_at FROM project_link";

QuorvaneError link_not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("project link not found: {}", id));
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ProjectLink& link) {
  // Starting from a fresh object drops whatever the caller's value held, and the ordered type
  // keeps the keys in the order assigned here.
  out = nlohmann::ordered_json::object();
  out["id"] = link.id;
  out["workspace_id"] = link.workspace_id;
  out["source_project_id"] = link.source_project_id;
  out["target_project_id"] = link.target_project_id;
  out["coupling_level"] = link.coupling_level;
  out["direction"] = link.direction;
  out["created_by"] = link.created_by;
  out["created_at"] = link.created_at;
}

Result<ProjectLink> row_to_project_link(const Statement& row) {
  ProjectLink l;
  Status s;
  // The chain stops at the first column that fails to read, leaving its error in s for the return
  // below.
  if (!(s = take(row.text(0), l.id)) || !(s = take(row.text(1), l.workspace_id)) ||
      !(s = take(row.text(2), l.source_project_id)) || !(s = take(row.text(3), l.target_project_id)) ||
      !(s = take(row.text(4), l.coupling_level)) || !(s = take(row.text(5), l.direction)) ||
      !(s = take(row.text(6), l.created_by)) || !(s = take(row.text(7), l.created_at))) {
    return fail(s.error());
  }
  return l;
}

Result<ProjectLink> get_project_link(Connection& conn, std::string_view id) {
  auto rows = read_rows(conn, fmt::format("{} WHERE id = ?1", kLinkColumns), row_to_project_link, id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(link_not_found(id));
  return std::move(rows->front());
}

Result<std::vector<ProjectLink>> list_project_links(Connection& conn, std::string_view workspace_id) {
  return read_rows(conn, fmt::format("{} WHERE workspace_id = ?1 ORDER BY created_at, id", kLinkColumns),
                   row_to_project_link, workspace_id);
}

Result<std::vector<ProjectLink>> list_links_for_project(Connection& conn, std::string_view project_id) {
  return read_rows(conn,
                   fmt::format("{} WHERE source_project_id = ?1 OR target_project_id = ?1 ORDER BY created_at, id",
                               kLinkColumns),
                   row_to_project_link, project_id);
}

Result<ProjectLink> create_project_link(Connection& conn, std::string_view workspace_id,
                                        std::string_view source_project_id, std::string_view target_project_id,
                                        std::string_view coupling_level, std::string_view direction,
                                        std::string_view created_by) {
  // The id is made before the insert because it is also the key for reading the row back.
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto inserted = conn.execute(
          "INSERT INTO project_link (id, workspace_id, source_project_id, target_project_id, coupling_level, "
          "direction, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          *id, workspace_id, source_project_id, target_project_id, coupling_level, direction, created_by);
      !inserted) {
    return fail(inserted.error());
  }
  // created_at is not among the inserted columns, so the full link is known only by reading it
  // back.
  return get_project_link(conn, *id);
}

Result<ProjectLink> update_project_link(Connection& conn, std::string_view id,
                                        const std::optional<std::string>& coupling_level,
                                        const std::optional<std::string>& direction) {
  // This read supplies the fallback values and also reports an unknown id, which the UPDATE alone
  // would pass over without an error.
  auto current = get_project_link(conn, id);
  if (!current) return current;
  // Both columns are written each time: with "read" and "uni" stored, a call giving only direction
  // "bi" writes "read" and "bi".
  if (auto updated = conn.execute("UPDATE project_link SET coupling_level = ?1, direction = ?2 WHERE id = ?3",
                                  coupling_level.value_or(current->coupling_level),
                                  direction.value_or(current->direction), id);
      !updated) {
    return fail(updated.error());
  }
  return get_project_link(conn, id);
}

Status delete_project_link(Connection& conn, std::string_view id) {
  if (auto deleted = conn.execute("DELETE FROM project_link WHERE id = ?1", id); !deleted) return deleted;
  // A DELETE that matches nothing still succeeds, so the row count tells an unknown id apart; it
  // must be read before another statement changes it.
  if (conn.changes() == 0) return fail(link_not_found(id));
  return {};
}

}  // namespace quorvane::db::project_link
