// The context bundle of a scope: the active nodes of a project that apply to one scope name,
// grouped by type.
//
// build_context_bundle walks the nodes once, in the order given (callers pass a project's nodes
// oldest first), skips inactive ones and takes a node when its scope level is "project", when
// its scope name equals the scope, or when the scope begins with the node's scope name and a
// hyphen (scope "auth-login" takes "auth" and "auth-login", not "authz" or "auth-logins").
// Taken nodes are copied into rules, specs or standards by their type; any other type is
// dropped. Matching is byte for byte; nothing is ranked, cut or deduplicated. It reads nothing
// and cannot fail. The JSON form is {"rules": [...], "specs": [...], "standards": [...]}.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/context_node.h"

namespace quorvane::context_engine::context_bundle {

struct ContextBundle {
  std::vector<db::context_node::ContextNode> rules{};
  std::vector<db::context_node::ContextNode> specs{};
  std::vector<db::context_node::ContextNode> standards{};

  bool operator==(const ContextBundle&) const = default;
};

void to_json(nlohmann::ordered_json& out, const ContextBundle& bundle);

// Whether an active node with this scope level and scope name applies to `scope`.
bool applies_to_scope(std::string_view scope_level, std::string_view scope_name, std::string_view scope);

ContextBundle build_context_bundle(const std::vector<db::context_node::ContextNode>& nodes, std::string_view scope);

// Appends the node to the list of its type; a node of any other type is dropped.
void add_by_type(ContextBundle& bundle, db::context_node::ContextNode node);

}  // namespace quorvane::context_engine::context_bundle
