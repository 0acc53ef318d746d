// Context nodes (main-database table `context_node`): rules, specs and standards of a project.
//
// Functions run on the caller's locked connection and touch only this table: no version event,
// no search index, no transaction of their own. Create and update refuse a type other than
// "rule", "spec" or "standard" and a scope level other than "project", "domain" or "feature"
// (Other, "invalid ..."), and pass the content through the prompt-injection scan: Blocked fails
// with ContentBlocked and writes nothing; Suspicious is logged and stored. A missing node is
// Other "context_node not found: {id}". Deleting a node lets the schema remove its edges,
// mappings, edge change events and search rows, and clear change_event.matched_node_id.
// Lists are oldest first; the keyset page is newest first, ordered by created_at then id, with
// the cursor "<created_at>|<id>" (a bare created_at still works).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::context_node {

// requires: main lock; main read for the reads.

inline constexpr std::string_view kArchitectureOverviewName = "__quorvane_architecture_overview";

struct ContextNode {
  std::string id;
  std::string project_id;
  std::string name;
  std::string type;         // "rule", "spec" or "standard"
  std::string scope_level;  // "project", "domain" or "feature"
  std::string scope_name;   // empty for project-level nodes
  std::string content;
  bool active = true;
  std::optional<std::string> phase_id;
  std::optional<std::string> task_id;
  std::string created_at;
  std::string updated_at;

  bool operator==(const ContextNode&) const = default;
};

// The twelve keys in field order; phase_id and task_id as null when absent.
void to_json(nlohmann::ordered_json& out, const ContextNode& node);
void to_json(nlohmann::json& out, const ContextNode& node);
// The snapshot reader: the twelve keys matched exactly, others ignored; phase_id and task_id
// may be absent or null, the ten others are required ("missing field `{}`"); `active` must be
// a boolean and the texts strings. Serialization error otherwise.
Result<ContextNode> context_node_from_json(const nlohmann::json& value);
// The same from JSON text, also refusing a record key given twice ("duplicate field `{}`").
Result<ContextNode> parse_context_node(std::string_view text);

// The select every full node read starts from: its columns in row_to_context_node's order
// (the record's key order), a WHERE or ORDER BY tail to be added.
inline constexpr std::string_view kSelectColumns =
    "SELECT id, project_id, name, type, scope_level, scope_name, content, active, phase_id, task_id, created_at, "
    "updated_at FROM context_node";
// Reads a row of kSelectColumns.
Result<ContextNode> row_to_context_node(const Statement& row);

// Optional fields of a partial update. For phase_id and task_id: absent keeps the stored
// value, a null inner value clears it, a text sets it.
struct ContextNodeUpdate {
  std::optional<std::string> name{};
  std::optional<std::string> type{};
  std::optional<std::string> scope_level{};
  std::optional<std::string> scope_name{};
  std::optional<std::string> content{};
  std::optional<bool> active{};
  std::optional<std::optional<std::string>> phase_id{};
  std::optional<std::optional<std::string>> task_id{};
};

struct NewContextNode {
  std::string_view project_id;
  std::string_view name;
  std::string_view type;
  std::string_view scope_level;
  std::string_view scope_name;
  std::string_view content;
  std::optional<std::string> phase_id = std::nullopt;
  std::optional<std::string> task_id = std::nullopt;
};

Result<ContextNode> get_context_node(Connection& conn, std::string_view id);
// Absent when the node does not exist or belongs to another project.
Result<std::optional<ContextNode>> get_by_id_scoped(Connection& conn, std::string_view project_id, std::string_view id);
Result<std::vector<ContextNode>> list_context_nodes(Connection& conn, std::string_view project_id);
// Each node of the project as (id, active), in the same order, without reading the rest.
Result<std::vector<std::pair<std::string, bool>>> list_node_active_flags(Connection& conn, std::string_view project_id);
// At most limit + 1 nodes strictly beyond the cursor, newest first.
Result<std::vector<ContextNode>> list_context_nodes_paginated(Connection& conn, std::string_view project_id,
                                                              uint32_t limit, const std::optional<std::string>& cursor);
// "<created_at>|<id>" of a node, the cursor of the page it ends.
std::string page_cursor(const ContextNode& node);
Result<std::vector<ContextNode>> list_context_nodes_by_scope(Connection& conn, std::string_view project_id,
                                                             std::string_view scope_level, std::string_view scope_name);
// Project-level nodes only (scope_level "project", empty scope_name); the oldest of that name.
Result<std::optional<std::string>> find_context_node_id_by_name(Connection& conn, std::string_view project_id,
                                                                std::string_view name);
// Any scope; the oldest node of that name.
Result<std::optional<std::string>> find_any_context_node_id_by_name(Connection& conn, std::string_view project_id,
                                                                    std::string_view name);

Status validate_type(std::string_view type);
Status validate_scope_level(std::string_view scope_level);

Result<ContextNode> create_context_node(Connection& conn, const NewContextNode& node);
Result<ContextNode> update_context_node(Connection& conn, std::string_view id, const ContextNodeUpdate& update);
Status delete_context_node(Connection& conn, std::string_view id);

// Fails Invalid "context node {id} belongs to another project" when the node and the project
// exist and the node belongs to another project; a missing node or project passes (the writer's
// foreign keys refuse it). It reads the project table too.
Status check_node_in_project(Connection& conn, std::string_view project_id, std::string_view node_id);

// The project's architecture overview text, trimmed of white space; absent when there is no
// overview node or only white space is stored.
Result<std::optional<std::string>> get_architecture_overview(Connection& conn, std::string_view project_id);
// Updates the overview node's content, or creates the node (type "spec", project scope).
Result<ContextNode> upsert_architecture_overview(Connection& conn, std::string_view project_id,
                                                 std::string_view content);

}  // namespace quorvane::db::context_node
