// Repository connections: the tie between a project and its repository root.
//
// A project may hold several connections; the oldest (smallest created_at) is its root, and
// get_repo_connection_by_project is the one way every feature finds it. Functions run single
// statements on the caller's connection; a missing row is Other "repo_connection not found: {id}".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Reads of the project's reviewed findings (status "accepted" or "edited"), the documents the
// project enrichment draws on. Every value is bound; the project filter holds for every branch.
// The content of one such finding whose lower-cased source path equals `lower_path`, or none.
Result<std::optional<std::string>> find_reviewed_content_by_lower_path(Connection& conn, std::string_view project_id,
                                                                       std::string_view lower_path);
// The content of one such finding whose source path equals `path` exactly, or none.
Result<std::optional<std::string>> find_reviewed_content_by_path(Connection& conn, std::string_view project_id,
                                                                 std::string_view path);
// The source paths of such "doc" findings whose lower-cased path ends in claude.md, agents.md,
// gemini.md or copilot.md, oldest first.
Result<std::vector<std::string>> list_reviewed_instruction_doc_paths(Connection& conn, std::string_view project_id);

}  // namespace quorvane::db::project_import
