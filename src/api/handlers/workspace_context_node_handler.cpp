/*
 * Connects the workspace context node routes to their storage functions in the registry database.
 * Handlers parse the body if there is one, take the id from the path and run one storage call
 * inside on_registry, whose result becomes the answer. That path id is a workspace for listing and
 * creating, but a node for updating and deleting. Kind and content are not inspected here;
 * whatever storage refuses comes back as its error.
 */
#include "api/handlers/workspace_context_node_handler.h"

#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "api/handlers/registry_access.h"
#include "db/constraint.h"
#include "db/workspace_context_node.h"
#include "logging/log.h"

namespace quorvane::api::handlers::workspace_context_node_handler {

namespace storage = db::workspace_context_node;
using registry_access::json_answer;
using registry_access::on_registry;

Response list_nodes(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("list_nodes", {{"workspace_id", id}});
  return on_registry(*state, "list_nodes", [&](db::Connection& registry) {
    return json_answer(200, storage::list_workspace_context_nodes(registry, id));
  });
}

Response create_node(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span("create_node", {{"workspace_id", id}});
  return on_registry(*state, "create_node", [&](db::Connection& registry) {
    // Storage takes plain values, so the defaults are settled here: a body with only content is
    // created as kind "rule" with empty scope label and rationale.
    auto created = storage::create_workspace_context_node(registry, id, body->kind.value_or("rule"),
                                                          body->scope_label.value_or(""), body->content,
                                                          body->rationale.value_or(""));
    // A workspace that does not exist is the caller's mistake.
    if (!created) created = fail(db::constraint::write_refusal(registry, created.error(), {{"workspace", id}}));
    // Holds either the new node or the rewritten refusal. The rewriting needs the registry
    // connection, so it happens inside this lambda and not after on_registry returns.
    return json_answer(201, std::move(created));
  });
}

Response update_node(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdateRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span("update_node", {{"id", id}, {"node_id", id}});
  return on_registry(*state, "update_node", [&](db::Connection& registry) {
    // No defaults here, unlike create_node: filling in "rule" for an absent kind would overwrite
    // the stored kind on every partial update.
    return json_answer(200, storage::update_workspace_context_node(registry, id, body->kind, body->scope_label,
                                                                   body->content, body->rationale));
  });
}

Response delete_node(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("delete_node", {{"id", id}, {"node_id", id}});
  return on_registry(*state, "delete_node", [&](db::Connection& registry) {
    // Only the node id reaches storage; the route carries no workspace to compare it with.
    return registry_access::empty_answer(storage::delete_workspace_context_node(registry, id));
  });
}

Response list_nodes_mcp(const app::StateHandle& state, Request& request) {
  const auto* scope = support::scope_of(request);
  const std::string id(request.param("id"));
  logging::Span span("list_nodes_mcp", {{"project_id", support::scope_project_id(scope)}, {"workspace_id", id}});
  if (!scope) return support::refuse_unscoped("list_nodes_mcp");
  return on_registry(*state, "list_nodes_mcp", [&](db::Connection& registry) -> registry_access::Answer {
    // Membership is tested before the list is read, so a project outside the workspace gets the
    // check's error and no nodes.
    if (auto member = registry_access::require_workspace_member(registry, scope->project_id, id); !member) {
      return std::unexpected(member.error());
    }
    return json_answer(200, storage::list_workspace_context_nodes(registry, id));
  });
}

}  // namespace quorvane::api::handlers::workspace_context_node_handler
