// The project record and its storage: one row of the main database's `project` table.
//
// Every function runs on an open main-database connection that the caller holds locked, and
// opens no transaction of its own. A missing project is the not-found error
// "project not found: {id}"; creating a project under a name another project holds is the
// conflict "project name already in use: {name}" (the name is compared exactly and only on
// creation). Lists order by created_at and then id; the paginated list takes a cursor
// "<created_at>|<id>" (a bare created_at still works) and returns up to limit + 1 rows, newest
// first. MCP tokens are 64 lowercase hex characters from the operating system's random source.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::project {

// requires: main lock; main read for the reads.

struct Project {
  std::string id;
  std::string name;
  std::string description;
  std::string goal_statement;
  std::string tech_stack;   // JSON text, "{}" by default
  std::string constraints;  // JSON text of a list, "[]" by default
  std::string non_goals;    // JSON text of a list, "[]" by default
  std::string agent_adapter_id;
  std::optional<std::string> active_task_id;
  bool report_hook_enabled = false;
  std::string created_at;
  std::string updated_at;
  std::string mcp_token;

  bool operator==(const Project&) const = default;
};

// The thirteen keys in field order; active_task_id null when absent; the three JSON-text
// fields as strings.
void to_json(nlohmann::ordered_json& out, const Project& project);

// Reads a record written by to_json (a snapshot's projects). Eleven keys are required;
// active_task_id may be absent or null, report_hook_enabled absent (false) but not null.
// Unknown keys are skipped; a value of the wrong type fails naming its key.
Result<Project> project_from_json(const nlohmann::json& value);
// The same from JSON text, also refusing a record key given twice in the object.
Result<Project> parse_project(std::string_view text);

// The cursor of a project in the paginated list: "<created_at>|<id>".
std::string project_cursor(const Project& project);

// Maps a row of the thirteen columns in field order.
Result<Project> row_to_project(const Statement& row);

Result<Project> get_project(Connection& conn, std::string_view id);
// The project holding this MCP token; none for the empty text or an unknown token.
Result<std::optional<Project>> find_project_by_token(Connection& conn, std::string_view token);
// Every project, oldest first.
Result<std::vector<Project>> list_projects(Connection& conn);
// At most limit + 1 projects strictly beyond the cursor, newest first.
Result<std::vector<Project>> list_projects_paginated(Connection& conn, uint32_t limit,
                                                     const std::optional<std::string>& after);

// Absent optional values take the defaults: description "", tech_stack "{}", constraints and
// non_goals "[]", agent_adapter_id "generic-mcp". Returns the stored row.
Result<Project> create_project(Connection& conn, std::string_view name, std::string_view goal_statement,
                               const std::optional<std::string>& description = std::nullopt,
                               const std::optional<std::string>& tech_stack = std::nullopt,
                               const std::optional<std::string>& constraints = std::nullopt,
                               const std::optional<std::string>& non_goals = std::nullopt,
                               const std::optional<std::string>& agent_adapter_id = std::nullopt);

// Absent values keep the stored ones; updated_at is always refreshed. Returns the stored row.
Result<Project> update_project(Connection& conn, std::string_view id, const std::optional<std::string>& name,
                               const std::optional<std::string>& description,
                               const std::optional<std::string>& goal_statement,
                               const std::optional<std::string>& tech_stack,
                               const std::optional<std::string>& constraints,
                               const std::optional<std::string>& non_goals,
                               const std::optional<std::string>& agent_adapter_id);

// The project's rows in other tables go with it through the schema's cascades.
Status delete_project(Connection& conn, std::string_view id);

// Stores a new token (and a fresh updated_at) and returns it; the old one stops matching.
Result<std::string> rotate_mcp_token(Connection& conn, std::string_view id);

// A missing project is the Database error "Query returned no rows": callers test existence
// with get_project first.
Result<bool> get_report_hook_enabled(Connection& conn, std::string_view id);
// Stores the flag and refreshes updated_at; a missing project changes nothing.
Status set_report_hook_enabled(Connection& conn, std::string_view id, bool enabled);

}  // namespace quorvane::db::project
