#include "context_engine/drift.h"

#include <unordered_map>
#include <vector>

#include "db/context_edge.h"
#include "db/file_mapping.h"

namespace quorvane::context_engine::drift {

namespace {

struct NodeScope {
  std::string id;
  std::string scope_level;
  std::string scope_name;
};

// Only the three columns the scoring reads: contents stay in the database.
Result<std::vector<NodeScope>> list_node_scopes(db::Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare(
      "SELECT id, scope_level, COALESCE(scope_name, '') FROM context_node WHERE project_id = ?1 "
      "ORDER BY created_at, id");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id); !bound) return fail(bound.error());
  std::vector<NodeScope> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = stmt->text(0);
    auto level = stmt->text(1);
    auto name = stmt->text(2);
    if (!id) return fail(id.error());
    if (!level) return fail(level.error());
    if (!name) return fail(name.error());
    out.push_back({std::move(*id), std::move(*level), std::move(*name)});
  }
  return out;
}

}  // namespace

std::string_view to_string(DriftLevel level) {
  switch (level) {
    case DriftLevel::Low:
      return "low";
    case DriftLevel::Medium:
      return "medium";
    case DriftLevel::High:
      return "high";
  }
  return "high";
}

std::string derive_domain(std::string_view scope_name) { return std::string(scope_name.substr(0, scope_name.find('-'))); }

Result<std::set<std::string>> collect_connected_scopes(db::Connection& conn, std::string_view project_id,
                                                       std::string_view declared_scope) {
  auto nodes = list_node_scopes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  const std::string domain = derive_domain(declared_scope);
  std::unordered_map<std::string_view, const NodeScope*> by_id;
  for (const auto& node : *nodes) by_id.emplace(node.id, &node);
  std::set<std::string> connected;
  for (const auto& seed : *nodes) {
    const bool is_seed =
        seed.scope_name == declared_scope || (seed.scope_level == "domain" && seed.scope_name == domain);
    if (!is_seed) continue;
    auto edges = db::context_edge::list_edges_for_node(conn, seed.id);
    if (!edges) return fail(edges.error());
    for (const auto& edge : *edges) {
      if (edge.relationship != "depends_on") continue;
      const auto& other = edge.source_node_id == seed.id ? edge.target_node_id : edge.source_node_id;
      if (auto found = by_id.find(other); found != by_id.end()) connected.insert(found->second->scope_name);
    }
  }
  return connected;
}

Result<DriftLevel> score_drift(db::Connection& conn, std::string_view project_id, std::string_view declared_scope,
                               std::string_view file_path) {
  auto governing = db::file_mapping::resolve_file_to_nodes(conn, project_id, file_path);
  if (!governing) return fail(governing.error());
  if (governing->empty()) return DriftLevel::High;
  auto connected = collect_connected_scopes(conn, project_id, declared_scope);
  if (!connected) return fail(connected.error());
  DriftLevel level = DriftLevel::High;
  for (const auto& node : *governing) {
    const std::string domain = derive_domain(node.scope_name);
    if (node.scope_level == "project" || node.scope_name == declared_scope || domain == declared_scope) {
      return DriftLevel::Low;
    }
    if (connected->contains(node.scope_name) || connected->contains(domain)) level = DriftLevel::Medium;
  }
  return level;
}

}  // namespace quorvane::context_engine::drift
