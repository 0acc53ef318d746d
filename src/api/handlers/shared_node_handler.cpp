/*
 * Shares context nodes over project links, lists them and detaches them, working across two
 * databases: nodes live in the main one, links and shares in the registry. Attaching copies the
 * node out of the main database first and writes it to the registry afterwards, never holding
 * both. The two lists need both at once and take the main lock before entering on_registry, an
 * order that any new handler using both must keep. Detaching touches the registry alone.
 */
#include "api/handlers/shared_node_handler.h"

#include <fmt/format.h>

#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "api/handlers/registry_access.h"
#include "db/constraint.h"
#include "db/context_node.h"
#include "db/project_link.h"
#include "db/shared_node.h"
#include "logging/log.h"

namespace quorvane::api::handlers::shared_node_handler {

namespace {

// The share as stored: the node's name, type and content from its source project.
std::expected<db::shared_node::SharedNodeWithContent, errors::ApiError> read_shared_source(
    app::AppState& state, const std::string& link_id, const AttachRequest& body) {
  // The lock lives only as long as this function, so the caller can go on to the registry without
  // holding the main database.
  auto main = state.db->lock();
  auto node = db::context_node::get_by_id_scoped(*main, body.source_project_id, body.context_node_id);
  // Two failures are kept apart: the outer result is a lookup that failed, the inner empty value a
  // node this project does not hold.
  if (!node) return std::unexpected(errors::ApiError::from(node.error()));
  if (!*node) {
    return std::unexpected(errors::ApiError::not_found(
        fmt::format("context node {} not found in project {}", body.context_node_id, body.source_project_id)));
  }
  // Name, type and content are copied here, so the share no longer depends on the node's row once
  // the lock is gone.
  return db::shared_node::SharedNodeWithContent{link_id, body.context_node_id, body.source_project_id,
                                                (*node)->name, (*node)->type, (*node)->content};
}

}  // namespace

Response attach_node(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<AttachRequest>(request);
  if (!body) return std::move(body.error());
  const std::string link_id(request.param("id"));
  logging::Span span("attach_node", {{"link_id", link_id}});
  // Checked before the node is read: without a registry the answer is service unavailable even
  // when the node does not exist either.
  if (!state->registry_db) {
    return support::refuse("attach_node",
                           errors::ApiError::service_unavailable(std::string(registry_access::kRegistryUnavailable)));
  }
  auto share = read_shared_source(*state, link_id, *body);
  if (!share) return support::refuse("attach_node", share.error());
  return registry_access::on_registry(*state, "attach_node", [&](db::Connection& registry) -> registry_access::Answer {
    if (auto attached = db::shared_node::attach_shared_node(registry, *share); !attached) {
      // A link that does not exist, or the node shared over it twice, is the caller's mistake.
      return std::unexpected(errors::ApiError::from(db::constraint::write_refusal(
          registry, attached.error(), {{"project_link", link_id}, {"project_registry", share->source_project_id}},
          fmt::format("context node {} is already shared over link {}", share->context_node_id, link_id))));
    }
    // The answer is built from the three ids alone, leaving out the name, type and content that
    // were stored.
    return support::record_response(
        201, db::shared_node::SharedNode{share->link_id, share->context_node_id, share->source_project_id});
  });
}

Response list_nodes(const app::StateHandle& state, Request& request) {
  const std::string link_id(request.param("id"));
  logging::Span span("list_nodes", {{"link_id", link_id}});
  // Held until the list is built, since the callback reads both databases. Locking it inside the
  // callback instead would reverse the order and could deadlock with another request that holds
  // main and waits for the registry.
  auto main = state->db->lock();
  return registry_access::on_registry(*state, "list_nodes", [&](db::Connection& registry) {
    return registry_access::json_answer(200, db::shared_node::list_live_shared_nodes(*main, registry, link_id));
  });
}

Response detach_node(const app::StateHandle& state, Request& request) {
  const std::string link_id(request.param("link_id"));
  const std::string node_id(request.param("node_id"));
  logging::Span span("detach_node", {{"link_id", link_id}, {"node_id", node_id}});
  return registry_access::on_registry(*state, "detach_node", [&](db::Connection& registry) {
    return registry_access::empty_answer(db::shared_node::detach_shared_node(registry, link_id, node_id));
  });
}

Response list_nodes_mcp(const app::StateHandle& state, Request& request) {
  const auto* scope = support::scope_of(request);
  const std::string link_id(request.param("id"));
  // The span opens before the scope is checked, so `scope` may still be null here, and refused
  // calls are logged too.
  logging::Span span("list_nodes_mcp", {{"project_id", support::scope_project_id(scope)}, {"link_id", link_id}});
  if (!scope) return support::refuse_unscoped("list_nodes_mcp");
  auto main = state->db->lock();
  return registry_access::on_registry(*state, "list_nodes_mcp", [&](db::Connection& registry) -> registry_access::Answer {
    auto entry = registry_access::caller_entry(registry, scope->project_id);
    if (!entry) return std::unexpected(entry.error());
    auto link = db::project_link::get_project_link(registry, link_id);
    if (!link) return std::unexpected(errors::ApiError::from(link.error()));
    // Membership is judged by comparing workspaces, not projects: a caller in workspace A may list
    // a link of A that joins two other projects, but is refused a link of workspace B.
    if (entry->workspace_id != link->workspace_id) {
      return std::unexpected(errors::ApiError::forbidden(fmt::format(
          "project {} is not a member of the workspace owning link {}", scope->project_id, link_id)));
    }
    // Reached only after the membership check, within the same registry callback, so no shared
    // node is read for a caller from another workspace.
    return registry_access::json_answer(200, db::shared_node::list_live_shared_nodes(*main, registry, link_id));
  });
}

}  // namespace quorvane::api::handlers::shared_node_handler
