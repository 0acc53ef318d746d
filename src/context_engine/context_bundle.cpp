/*
 * Picks the context nodes that apply to a scope and sorts them into rules, specs and standards.
 * applies_to_scope holds the matching rule, build_context_bundle applies it to nodes already in
 * memory, and read_context_bundle first narrows the rows in SQL and then runs the same rule over
 * them. Every path ends in add_by_type and keeps the order in which the nodes arrive.
 */
#include "context_engine/context_bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace quorvane::context_engine::context_bundle {

namespace {

nlohmann::ordered_json node_list(const std::vector<db::context_node::ContextNode>& nodes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& node : nodes) out.push_back(nlohmann::ordered_json(node));
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ContextBundle& bundle) {
  out = nlohmann::ordered_json::object();
  out["rules"] = node_list(bundle.rules);
  out["specs"] = node_list(bundle.specs);
  out["standards"] = node_list(bundle.standards);
}

bool applies_to_scope(std::string_view scope_level, std::string_view scope_name, std::string_view scope) {
  if (scope_level == "project") return true;
  // The size test also keeps the index in range: the character after the name exists only when the
  // scope is longer than the name.
  if (scope_name == scope) return true;
  // The scope lies below the node's: the node's name and a hyphen begin it.
  return scope.size() > scope_name.size() && scope.starts_with(scope_name) && scope[scope_name.size()] == '-';
}

ContextBundle build_context_bundle(const std::vector<db::context_node::ContextNode>& nodes, std::string_view scope) {
  ContextBundle bundle;
  for (const auto& node : nodes) {
    if (!node.active || !applies_to_scope(node.scope_level, node.scope_name, scope)) continue;
    add_by_type(bundle, node);
  }
  return bundle;
}

Result<ContextBundle> read_context_bundle(db::Connection& conn, std::string_view project_id, std::string_view scope,
                                          bool project_level_only) {
  // Every scope name that could match: the scope itself and each prefix that a hyphen ends.
  // "a-b-c" gives "a-b-c", "a" and "a-b". The list stays empty for project_level_only.
  std::vector<std::string_view> names;
  if (!project_level_only) {
    names.push_back(scope);
    // The loop may reach kMaxScopeParts + 1 names, here 257, and then stops. That one extra name
    // is the signal for the full read below, while exactly 256 names still go through the query.
    for (std::size_t i = 0; i < scope.size() && names.size() <= kMaxScopeParts; ++i) {
      if (scope[i] == '-') names.push_back(scope.substr(0, i));
    }
  }
  if (names.size() > kMaxScopeParts) {
    auto nodes = db::context_node::list_context_nodes(conn, project_id);
    if (!nodes) return fail(nodes.error());
    return build_context_bundle(*nodes, scope);
  }
  // Each alternative is a range of the (project, level, name) index; the few rows found are
  // then put in the list's order. Written as row lookups so that the planner cannot walk the
  // project's whole paging index instead, for its order, on a large project.
  std::string sql = fmt::format(
      "{} WHERE rowid IN (SELECT rowid FROM context_node WHERE project_id = ?1 AND scope_level = 'project'",
      db::context_node::kSelectColumns);
  if (!names.empty()) {
    sql += " UNION ALL SELECT rowid FROM context_node WHERE project_id = ?1 AND scope_level IN ('domain', 'feature') "
           "AND scope_name IN (";
    // Parameter 1 is the project id, so name i is parameter i + 2; the bind loop below must use
    // the same offset.
    for (std::size_t i = 0; i < names.size(); ++i) sql += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 2);
    sql += ")";
  }
  sql += ") ORDER BY created_at, id";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind(1, project_id); !s) return fail(s.error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (auto s = stmt->bind(static_cast<int>(i + 2), names[i]); !s) return fail(s.error());
  }
  std::vector<db::context_node::ContextNode> nodes;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto node = db::context_node::row_to_context_node(*stmt);
    if (!node) return fail(node.error());
    nodes.push_back(std::move(*node));
  }
  // The query does not test the active flag, so inactive rows are still in the list and have to be
  // dropped here or in the loop below.
  if (!project_level_only) return build_context_bundle(nodes, scope);
  ContextBundle bundle;
  for (auto& node : nodes) {
    if (node.active && node.scope_level == "project") add_by_type(bundle, std::move(node));
  }
  return bundle;
}

// The node is taken by value, so a caller that is done with it can move it in, as the
// project-level path does, while build_context_bundle passes a copy.
void add_by_type(ContextBundle& bundle, db::context_node::ContextNode node) {
  if (node.type == "rule") {
    bundle.rules.push_back(std::move(node));
  } else if (node.type == "spec") {
    bundle.specs.push_back(std::move(node));
  } else if (node.type == "standard") {
    bundle.standards.push_back(std::move(node));
  }
}

}  // namespace quorvane::context_engine::context_bundle
