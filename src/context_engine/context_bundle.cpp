#include "context_engine/context_bundle.h"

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
