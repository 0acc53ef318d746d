// Project links (registry table `project_link`): a link joins two registered projects inside a
// workspace with a coupling level ("awareness", "dependency", "read", "governance"), a direction
// ("uni": source to target only; "bi": both ways) and its maker ("user" or "agent").
//
// The functions check nothing themselves: the table refuses values outside their sets, a
// workspace that does not exist and unregistered projects (a Database error, nothing stored).
// The same two projects may be linked any number of times, and a project to itself. A missing
// link is the not-found error "project link not found: {id}". Lists are oldest first, ties by
// id. Deleting a link deletes the shared nodes over it. Functions run on the caller's locked
// registry connection, without a transaction of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::project_link {

// requires: registry lock.

struct ProjectLink {
  std::string id;
  std::string workspace_id;
  std::string source_project_id;
  std::string target_project_id;
  std::string coupling_level;
  std::string direction;
  std::string created_by;
  std::string created_at;

  bool operator==(const ProjectLink&) const = default;
};

// The eight keys in field order, all strings.
void to_json(nlohmann::ordered_json& out, const ProjectLink& link);

// Maps a row of the eight columns in field order.
Result<ProjectLink> row_to_project_link(const Statement& row);

Result<ProjectLink> get_project_link(Connection& conn, std::string_view id);
// The workspace's links.
Result<std::vector<ProjectLink>> list_project_links(Connection& conn, std::string_view workspace_id);
// Every link in which the project is source or target (a self-link once).
Result<std::vector<ProjectLink>> list_links_for_project(Connection& conn, std::string_view project_id);
// Every value is stored as given; callers fill in the defaults.
Result<ProjectLink> create_project_link(Connection& conn, std::string_view workspace_id,
                                        std::string_view source_project_id, std::string_view target_project_id,
                                        std::string_view coupling_level, std::string_view direction,
                                        std::string_view created_by);
// Absent values keep the stored ones.
Result<ProjectLink> update_project_link(Connection& conn, std::string_view id,
                                        const std::optional<std::string>& coupling_level,
                                        const std::optional<std::string>& direction);
Status delete_project_link(Connection& conn, std::string_view id);

}  // namespace quorvane::db::project_link
