// Shared nodes (registry table `project_link_shared_node`): context nodes of one project shared
// over a project link, keyed by (link, node).
//
// attach_shared_node stores the node's name, type and content as the caller read them from the main
// database, as the share's label in lists (agents are handed the source node as it is now, never
// this copy); attaching a node already attached to the link refreshes its row. The table refuses a
// link that does not exist and a source project without a registry entry (Database "FOREIGN KEY
// constraint failed", nothing stored). detach_shared_node deletes the row when there is one;
// detaching what is not attached is no error. Lists are in ascending context_node_id order.
// list_live_shared_nodes lists the shares whose source node still exists in its project in the main
// database: a node deleted (by any path: its own delete, an import, a restore) is no longer shared,
// whatever row the registry still holds. It reads the main database while the caller holds both
// locks (main first, as everywhere). Functions run on the caller's locked registry connection,
// without a transaction of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::shared_node {

// requires: registry lock; list_live_shared_nodes: main read, then registry lock.

struct SharedNode {
  std::string link_id;
  std::string context_node_id;
  std::string source_project_id;

  bool operator==(const SharedNode&) const = default;
};

struct SharedNodeWithContent {
  std::string link_id;
  std::string context_node_id;
  std::string source_project_id;
  std::string node_name;
  std::string node_type;
  std::string content;

  bool operator==(const SharedNodeWithContent&) const = default;
};

// {"link_id","context_node_id","source_project_id"}, all strings.
void to_json(nlohmann::ordered_json& out, const SharedNode& node);
void to_json(nlohmann::json& out, const SharedNode& node);

Result<SharedNode> row_to_shared_node(const Statement& row);
Result<SharedNodeWithContent> row_to_shared_node_with_content(const Statement& row);

Result<std::vector<SharedNode>> list_shared_nodes(Connection& conn, std::string_view link_id);
Result<std::vector<SharedNode>> list_live_shared_nodes(Connection& main, Connection& registry, std::string_view link_id);
Result<std::vector<SharedNodeWithContent>> list_shared_nodes_with_content(Connection& conn, std::string_view link_id);

Status attach_shared_node(Connection& conn, const SharedNodeWithContent& node);
Status detach_shared_node(Connection& conn, std::string_view link_id, std::string_view context_node_id);

}  // namespace quorvane::db::shared_node
