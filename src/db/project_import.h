// Repository connections: the tie between a project and its repository root.
//
// A project may hold several connections; the oldest (smallest created_at) is its root, and
// get_repo_connection_by_project is the one way every feature finds it. Functions run single
// statements on the caller's connection; a missing row is Other "repo_connection not found: {id}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::project_import {

struct RepoConnection {
  std::string id;
  std::string project_id;
  std::string path;
  std::optional<std::string> last_scanned_at;
  std::string scan_status;
  std::optional<std::string> last_observed_head;
  std::optional<std::string> last_observed_at;
  std::string created_at;
  std::string updated_at;

  bool operator==(const RepoConnection&) const = default;
};

// All nine keys in field order; absent values as null.
void to_json(nlohmann::ordered_json& out, const RepoConnection& connection);

Result<RepoConnection> row_to_repo_connection(const Statement& row);

Result<RepoConnection> create_repo_connection(Connection& conn, std::string_view project_id, std::string_view path);
Result<RepoConnection> get_repo_connection(Connection& conn, std::string_view id);
// The project's oldest connection, or none.
Result<std::optional<RepoConnection>> get_repo_connection_by_project(Connection& conn, std::string_view project_id);
Status update_scan_status(Connection& conn, std::string_view id, std::string_view status);
Status update_last_scanned(Connection& conn, std::string_view id);
// Advances the git cursor on every connection of the project; none is a silent success.
Status update_last_observed_head(Connection& conn, std::string_view project_id, std::string_view head);

}  // namespace quorvane::db::project_import
