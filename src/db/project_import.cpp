#include "db/project_import.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/util.h"

namespace quorvane::db::project_import {

namespace {

constexpr std::string_view kColumns =
    "SELECT id, project_id, path, last_scanned_at, scan_status, last_observed_head, last_observed_at, created_at, "
    "updated_at FROM repo_connection";

QuorvaneError not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("repo_connection not found: {}", id));
}

Result<std::optional<RepoConnection>> read_one(Connection& conn, std::string_view where, std::string_view arg) {
  auto stmt = conn.prepare(fmt::format("{} {}", kColumns, where));
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, arg); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<RepoConnection>{};
  auto record = row_to_repo_connection(*stmt);
  if (!record) return fail(record.error());
  return std::optional<RepoConnection>(std::move(*record));
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const RepoConnection& c) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  out = nlohmann::ordered_json::object();
  out["id"] = c.id;
  out["project_id"] = c.project_id;
  out["path"] = c.path;
  out["last_scanned_at"] = optional(c.last_scanned_at);
  out["scan_status"] = c.scan_status;
  out["last_observed_head"] = optional(c.last_observed_head);
  out["last_observed_at"] = optional(c.last_observed_at);
  out["created_at"] = c.created_at;
  out["updated_at"] = c.updated_at;
}

Result<RepoConnection> row_to_repo_connection(const Statement& row) {
  RepoConnection c;
  Status status;
  if (!(status = take(row.text(0), c.id)) || !(status = take(row.text(1), c.project_id)) ||
      !(status = take(row.text(2), c.path)) || !(status = take(row.optional_text(3), c.last_scanned_at)) ||
      !(status = take(row.text(4), c.scan_status)) || !(status = take(row.optional_text(5), c.last_observed_head)) ||
      !(status = take(row.optional_text(6), c.last_observed_at)) || !(status = take(row.text(7), c.created_at)) ||
      !(status = take(row.text(8), c.updated_at))) {
    return fail(status.error());
  }
  return c;
}

Result<RepoConnection> create_repo_connection(Connection& conn, std::string_view project_id, std::string_view path) {
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto s = conn.execute("INSERT INTO repo_connection (id, project_id, path) VALUES (?1, ?2, ?3)", *id,
                            project_id, path);
      !s) {
    return fail(s.error());
  }
  return get_repo_connection(conn, *id);
}

Result<RepoConnection> get_repo_connection(Connection& conn, std::string_view id) {
  auto found = read_one(conn, "WHERE id = ?1", id);
  if (!found) return fail(found.error());
  if (!*found) return fail(not_found(id));
  return std::move(**found);
}

Result<std::optional<RepoConnection>> get_repo_connection_by_project(Connection& conn, std::string_view project_id) {
  // Connections made within the same millisecond share created_at; the one inserted first wins.
  return read_one(conn, "WHERE project_id = ?1 ORDER BY created_at, rowid LIMIT 1", project_id);
}

Status update_scan_status(Connection& conn, std::string_view id, std::string_view status) {
  if (auto s = conn.execute(
          "UPDATE repo_connection SET scan_status = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
          "WHERE id = ?2",
          status, id);
      !s) {
    return s;
  }
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

Status update_last_scanned(Connection& conn, std::string_view id) {
  if (auto s = conn.execute(
          "UPDATE repo_connection SET last_scanned_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
          "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1",
          id);
      !s) {
    return s;
  }
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

Status update_last_observed_head(Connection& conn, std::string_view project_id, std::string_view head) {
  return conn.execute(
      "UPDATE repo_connection SET last_observed_head = ?1, last_observed_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE project_id = ?2",
      head, project_id);
}

Result<std::optional<std::string>> find_reviewed_content_by_lower_path(Connection& conn, std::string_view project_id,
                                                                       std::string_view lower_path) {
  return conn.query_optional_text(
      "SELECT content FROM ingestion_item WHERE project_id = ?1 AND LOWER(source_path) = ?2 "
      "AND status IN ('accepted', 'edited') LIMIT 1",
      project_id, lower_path);
}

Result<std::optional<std::string>> find_reviewed_content_by_path(Connection& conn, std::string_view project_id,
                                                                 std::string_view path) {
  return conn.query_optional_text(
      "SELECT content FROM ingestion_item WHERE project_id = ?1 AND source_path = ?2 "
      "AND status IN ('accepted', 'edited') LIMIT 1",
      project_id, path);
}

Result<std::vector<std::string>> list_reviewed_instruction_doc_paths(Connection& conn, std::string_view project_id) {
  // The name conditions stay inside their parentheses: without them an OR would reach past the
  // project and status filters to every project's findings.
  return read_rows(
      conn,
      "SELECT source_path FROM ingestion_item WHERE project_id = ?1 AND status IN ('accepted', 'edited') "
      "AND category = 'doc' AND (LOWER(source_path) LIKE '%claude.md' OR LOWER(source_path) LIKE '%agents.md' "
      "OR LOWER(source_path) LIKE '%gemini.md' OR LOWER(source_path) LIKE '%copilot.md') "
      "ORDER BY created_at, rowid",
      [](Statement& row) { return row.text(0); }, project_id);
}

}  // namespace quorvane::db::project_import
