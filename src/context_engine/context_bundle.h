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

#include "core/error.h"
#include "db/context_node.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::context_bundle {

// requires: main read.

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

// What build_context_bundle answers over all of the project's nodes (oldest first), reading only
// the nodes the rule can take: the project-level ones and those whose scope name is the scope or
// a part of it that a hyphen ends. With `project_level_only`, the active project-level nodes
// alone. A scope with more than kMaxScopeParts parts is answered from all of the nodes. Read-only,
// on the caller's connection.
inline constexpr std::size_t kMaxScopeParts = 256;
Result<ContextBundle> read_context_bundle(db::Connection& conn, std::string_view project_id, std::string_view scope,
                                          bool project_level_only = false);

// Appends the node to the list of its type; a node of any other type is dropped.
void add_by_type(ContextBundle& bundle, db::context_node::ContextNode node);

}  // namespace quorvane::context_engine::context_bundle
