// Workspace context nodes (registry table `workspace_context_node`): rules, specs and standards
// kept once for a whole workspace and handed to the agents of every member project.
//
// Their content reaches agents, so create and update run the prompt-injection scan on the
// content they are given before anything is written: Blocked refuses with ContentBlocked (the
// scan's reason), Suspicious is stored and logged as a warning. The kind must be "rule", "spec"
// or "standard" exactly, and the workspace must exist; the table refuses anything else (a
// Database error, nothing stored). A missing node is the not-found error "workspace context node
// not found: {id}". Lists are oldest first, ties by id; a workspace id that names no workspace
// lists nothing. Functions run on the caller's locked registry connection, without a
// transaction of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::workspace_context_node {

// requires: registry lock.

struct WorkspaceContextNode {
  std::string id;
  std::string workspace_id;
  std::string kind;
  std::string scope_label;
  std::string content;
  std::string rationale;
  std::string created_at;
  std::string updated_at;

  bool operator==(const WorkspaceContextNode&) const = default;
};

// The eight keys in field order, all strings.
void to_json(nlohmann::ordered_json& out, const WorkspaceContextNode& node);

// Maps a row of the eight columns in field order.
Result<WorkspaceContextNode> row_to_node(const Statement& row);

Result<WorkspaceContextNode> get_workspace_context_node(Connection& conn, std::string_view id);
Result<std::vector<WorkspaceContextNode>> list_workspace_context_nodes(Connection& conn, std::string_view workspace_id);
// Every value is stored as given; callers fill in the defaults.
Result<WorkspaceContextNode> create_workspace_context_node(Connection& conn, std::string_view workspace_id,
                                                           std::string_view kind, std::string_view scope_label,
                                                           std::string_view content, std::string_view rationale);
// Absent values keep the stored ones; updated_at moves on every call.
Result<WorkspaceContextNode> update_workspace_context_node(Connection& conn, std::string_view id,
                                                           const std::optional<std::string>& kind,
                                                           const std::optional<std::string>& scope_label,
                                                           const std::optional<std::string>& content,
                                                           const std::optional<std::string>& rationale);
Status delete_workspace_context_node(Connection& conn, std::string_view id);

}  // namespace quorvane::db::workspace_context_node
