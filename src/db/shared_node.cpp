#include "db/shared_node.h"

#include <nlohmann/json.hpp>

#include "db/context_node.h"

namespace quorvane::db::shared_node {

namespace {

template <typename Json>
void write_shared_node_json(Json& out, const SharedNode& node) {
  out = Json::object();
  out["link_id"] = node.link_id;
  out["context_node_id"] = node.context_node_id;
  out["source_project_id"] = node.source_project_id;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const SharedNode& node) { write_shared_node_json(out, node); }
void to_json(nlohmann::json& out, const SharedNode& node) { write_shared_node_json(out, node); }

Result<SharedNode> row_to_shared_node(const Statement& row) {
  SharedNode n;
  Status s;
  if (!(s = take(row.text(0), n.link_id)) || !(s = take(row.text(1), n.context_node_id)) ||
      !(s = take(row.text(2), n.source_project_id))) {
    return fail(s.error());
  }
  return n;
}

Result<SharedNodeWithContent> row_to_shared_node_with_content(const Statement& row) {
  SharedNodeWithContent n;
  Status s;
  if (!(s = take(row.text(0), n.link_id)) || !(s = take(row.text(1), n.context_node_id)) ||
      !(s = take(row.text(2), n.source_project_id)) || !(s = take(row.text(3), n.node_name)) ||
      !(s = take(row.text(4), n.node_type)) || !(s = take(row.text(5), n.content))) {
    return fail(s.error());
  }
  return n;
}

Result<std::vector<SharedNode>> list_shared_nodes(Connection& conn, std::string_view link_id) {
  return read_rows(conn,
                   "SELECT link_id, context_node_id, source_project_id FROM project_link_shared_node "
                   "WHERE link_id = ?1 ORDER BY context_node_id",
                   row_to_shared_node, link_id);
}

Result<std::vector<SharedNode>> list_live_shared_nodes(Connection& main, Connection& registry, std::string_view link_id) {
  auto shares = list_shared_nodes(registry, link_id);
  if (!shares) return shares;
  std::vector<SharedNode> live;
  for (auto& share : *shares) {
    auto node = context_node::get_by_id_scoped(main, share.source_project_id, share.context_node_id);
    if (!node) return fail(node.error());
    if (*node) live.push_back(std::move(share));
  }
  return live;
}

Result<std::vector<SharedNodeWithContent>> list_shared_nodes_with_content(Connection& conn, std::string_view link_id) {
  return read_rows(conn,
                   "SELECT link_id, context_node_id, source_project_id, node_name, node_type, content "
                   "FROM project_link_shared_node WHERE link_id = ?1 ORDER BY context_node_id",
                   row_to_shared_node_with_content, link_id);
}

Status attach_shared_node(Connection& conn, const SharedNodeWithContent& node) {
  return conn.execute(
      "INSERT INTO project_link_shared_node "
      "(link_id, context_node_id, source_project_id, node_name, node_type, content) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT (link_id, context_node_id) DO UPDATE SET source_project_id = excluded.source_project_id, "
      "node_name = excluded.node_name, node_type = excluded.node_type, content = excluded.content",
      node.link_id, node.context_node_id, node.source_project_id, node.node_name, node.node_type, node.content);
}

Status detach_shared_node(Connection& conn, std::string_view link_id, std::string_view context_node_id) {
  return conn.execute("DELETE FROM project_link_shared_node WHERE link_id = ?1 AND context_node_id = ?2", link_id,
                      context_node_id);
}

}  // namespace quorvane::db::shared_node
