#include "context_engine/resolver.h"

#include <fmt/format.h>

#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "logging/log.h"

namespace quorvane::context_engine::resolver {

namespace {

using db::context_node::ContextNode;

// Collected nodes in first-seen order, and their ids.
struct Collected {
  std::vector<ContextNode> nodes;
  std::unordered_set<std::string> ids;

  void add(ContextNode node) {
    if (!ids.insert(node.id).second) return;
    nodes.push_back(std::move(node));
  }
};

Status collect_by_scope(db::Connection& conn, std::string_view project_id, std::string_view level,
                        std::string_view name, Collected& out) {
  auto nodes = db::context_node::list_context_nodes_by_scope(conn, project_id, level, name);
  if (!nodes) return fail(nodes.error());
  for (auto& node : *nodes) out.add(std::move(node));
  return {};
}

Status collect_hierarchy_nodes(db::Connection& conn, std::string_view project_id, std::string_view scope_name,
                               Collected& out) {
  if (auto status = collect_by_scope(conn, project_id, "feature", scope_name, out); !status) return status;
  return collect_by_scope(conn, project_id, "domain", scope_domain(scope_name), out);
}

Status collect_project_level(db::Connection& conn, std::string_view project_id, Collected& out) {
  return collect_by_scope(conn, project_id, "project", "", out);
}

// The "depends_on" neighbours of every node collected so far, either direction, one hop.
// A neighbour of another project stays out: a bundle carries one project's nodes (outside
// knowledge arrives only through the workspace resolution, scanned).
Status collect_dependency_hop(db::Connection& conn, std::string_view project_id, Collected& out) {
  std::vector<std::string> walked;
  walked.reserve(out.nodes.size());
  for (const auto& node : out.nodes) walked.push_back(node.id);
  for (const auto& id : walked) {
    auto edges = db::context_edge::list_edges_for_node(conn, id);
    if (!edges) return fail(edges.error());
    for (const auto& edge : *edges) {
      if (edge.relationship != "depends_on") continue;
      const auto& other = edge.source_node_id == id ? edge.target_node_id : edge.source_node_id;
      if (out.ids.contains(other)) continue;
      auto neighbour = db::context_node::get_context_node(conn, other);
      if (!neighbour) continue;  // gone, or unreadable: the walk goes on
      if (neighbour->project_id != project_id) continue;
      out.add(std::move(*neighbour));
    }
  }
  return {};
}

}  // namespace

std::string envelope(std::string_view id, std::string_view type, std::string_view content) {
  return fmt::format("<quorvane_user_context source=\"{}\" type=\"{}\">\n{}\n</quorvane_user_context>", id, type,
                     content);
}

std::string_view scope_domain(std::string_view scope_name) {
  return scope_name.substr(0, scope_name.find('-'));
}

Result<ContextBundle> collect_raw_bundle(db::Connection& conn, std::string_view project_id, std::string_view scope) {
  logging::debug("context resolution started", {{"scope", std::string(scope)}});
  Collected collected;
  if (scope.starts_with(kFileScopePrefix)) {
    auto governing = db::file_mapping::resolve_file_to_nodes(conn, project_id, scope.substr(kFileScopePrefix.size()));
    if (!governing) return fail(governing.error());
    std::set<std::string> scope_names;
    for (auto& node : *governing) {
      if (!node.scope_name.empty()) scope_names.insert(node.scope_name);
      if (node.active) collected.add(std::move(node));
    }
    for (const auto& name : scope_names) {
      if (auto status = collect_hierarchy_nodes(conn, project_id, name, collected); !status) return fail(status.error());
    }
  } else if (auto status = collect_hierarchy_nodes(conn, project_id, scope, collected); !status) {
    return fail(status.error());
  }
  if (auto status = collect_project_level(conn, project_id, collected); !status) return fail(status.error());
  if (auto status = collect_dependency_hop(conn, project_id, collected); !status) return fail(status.error());

  ContextBundle bundle;
  std::size_t kept = 0;
  for (auto& node : collected.nodes) {
    if (!node.active) continue;
    ++kept;
    if (node.type == "rule") {
      bundle.rules.push_back(std::move(node));
    } else if (node.type == "spec") {
      bundle.specs.push_back(std::move(node));
    } else if (node.type == "standard") {
      bundle.standards.push_back(std::move(node));
    }
  }
  logging::info("context resolution complete", {{"nodes_collected", static_cast<int64_t>(kept)}});
  return bundle;
}

Result<ContextBundle> resolve_context_bundle(db::Connection& conn, std::string_view project_id,
                                             std::string_view scope) {
  auto bundle = collect_raw_bundle(conn, project_id, scope);
  if (!bundle) return bundle;
  for (auto* list : {&bundle->rules, &bundle->specs, &bundle->standards}) {
    for (auto& node : *list) node.content = envelope(node.id, node.type, node.content);
  }
  return bundle;
}

}  // namespace quorvane::context_engine::resolver
