/*
 * Turns link requests into calls on the registry's link storage, in two families: handlers that
 * take the ids in the request as they come, and the _mcp handlers, which first need a project
 * scope on the request. Each handler copies the path id, opens its log span and passes on_registry
 * a lambda with the storage work. on_registry calls that lambda before it returns, under the
 * registry lock, so the lambdas can capture locals by reference and report a failure by returning
 * it.
 */
#include "api/handlers/project_link_handler.h"

#include <fmt/format.h>

#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "api/handlers/registry_access.h"
#include "db/constraint.h"
#include "db/project_link.h"
#include "db/registry.h"
#include "logging/log.h"

namespace quorvane::api::handlers::project_link_handler {

using registry_access::json_answer;
using registry_access::on_registry;

namespace project_link_validation {

std::expected<void, errors::ApiError> validate_link_registry(db::Connection& registry, std::string_view caller_id,
                                                             std::string_view workspace_id,
                                                             std::string_view source_project_id,
                                                             std::string_view target_project_id) {
  // The plain comparison comes first, so a foreign source is refused without a registry read. With
  // caller "p1" and workspace "w1", source "p2" fails here, while source "p1" with target "p3"
  // goes on to the lookup and passes only if p3's entry names "w1".
  if (source_project_id != caller_id) {
    return std::unexpected(errors::ApiError::forbidden("link source must be the calling project"));
  }
  auto target = db::registry::get_registry_entry(registry, target_project_id);
  // The failed read has to be tested before target is dereferenced. Both cases share one answer,
  // so the caller cannot tell an unregistered target from one in another workspace.
  if (!target || target->workspace_id != workspace_id) {
    return std::unexpected(errors::ApiError::forbidden(
        fmt::format("target project {} is not a member of workspace {}", target_project_id, workspace_id)));
  }
  return {};
}

}  // namespace project_link_validation

Response list_links(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("list_links", {{"workspace_id", id}});
  return on_registry(*state, "list_links", [&](db::Connection& registry) {
    return json_answer(200, db::project_link::list_project_links(registry, id));
  });
}

Response create_link(const app::StateHandle& state, Request& request) {
  // The body is parsed before the span opens and the registry is locked, so a malformed request
  // costs neither. It stays a local of the handler because the lambda below reads it by reference.
  auto body = extract::json_body<CreateLinkRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span("create_link", {{"workspace_id", id}});
  return on_registry(*state, "create_link", [&](db::Connection& registry) {
    // value_or fills in only an absent field: an empty string that was sent goes to storage as it
    // is and does not become the default.
    auto created = db::project_link::create_project_link(registry, id, body->source_project_id,
                                                         body->target_project_id,
                                                         body->coupling_level.value_or("awareness"),
                                                         body->direction.value_or("bi"),
                                                         body->created_by.value_or("user"));
    // A workspace or project that does not exist is the caller's mistake.
    if (!created) {
      // The insert's own error is replaced by the one write_refusal derives from the rows the link
      // points to. Source and target both refer to project_registry, hence two entries for that
      // table. This has to happen inside the lambda, while the registry connection is still held.
      created = fail(db::constraint::write_refusal(registry, created.error(),
                                                   {{"workspace", id},
                                                    {"project_registry", body->source_project_id},
                                                    {"project_registry", body->target_project_id}}));
    }
    // By now created holds either the record or the replaced error; json_answer applies the 201
    // only to a record and maps an error itself.
    return json_answer(201, std::move(created));
  });
}

Response update_link(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdateLinkRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  // The path id names the link here, not a workspace, and the span records it under both keys.
  logging::Span span("update_link", {{"id", id}, {"link_id", id}});
  return on_registry(*state, "update_link", [&](db::Connection& registry) {
    // The optionals go down as they came, without create_link's defaults. A body with only a
    // direction leaves coupling_level empty; filling in "awareness" here would overwrite the level
    // already stored.
    return json_answer(200, db::project_link::update_project_link(registry, id, body->coupling_level, body->direction));
  });
}

Response delete_link(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("delete_link", {{"id", id}, {"link_id", id}});
  return on_registry(*state, "delete_link", [&](db::Connection& registry) {
    return registry_access::empty_answer(db::project_link::delete_project_link(registry, id));
  });
}

Response list_links_mcp(const app::StateHandle& state, Request& request) {
  const auto* scope = support::scope_of(request);
  const std::string id(request.param("id"));
  // The scope may be null and is tested only on the next line, so that the refusal falls inside
  // this span. That is why the pointer itself goes to scope_project_id and scope->project_id is
  // not read here.
  logging::Span span("list_links_mcp", {{"project_id", support::scope_project_id(scope)}, {"workspace_id", id}});
  if (!scope) return support::refuse_unscoped("list_links_mcp");
  // The return type is spelled out because the lambda returns both std::unexpected and an Answer,
  // which return type deduction would reject.
  return on_registry(*state, "list_links_mcp", [&](db::Connection& registry) -> registry_access::Answer {
    if (auto member = registry_access::require_workspace_member(registry, scope->project_id, id); !member) {
      return std::unexpected(member.error());
    }
    return json_answer(200, db::project_link::list_project_links(registry, id));
  });
}

Response create_link_mcp(const app::StateHandle& state, Request& request) {
  // A malformed body is answered before the scope is looked at, so a request with both problems
  // gets the body's error.
  auto body = extract::json_body<CreateLinkRequest>(request);
  if (!body) return std::move(body.error());
  const auto* scope = support::scope_of(request);
  const std::string id(request.param("id"));
  logging::Span span("create_link_mcp", {{"project_id", support::scope_project_id(scope)}, {"workspace_id", id}});
  if (!scope) return support::refuse_unscoped("create_link_mcp");
  return on_registry(*state, "create_link_mcp", [&](db::Connection& registry) -> registry_access::Answer {
    // This check cannot be left to validate_link_registry, which looks up only the target's entry.
    // A caller in "w1" using the path of "w2" with a target in "w2" would pass that one.
    if (auto member = registry_access::require_workspace_member(registry, scope->project_id, id); !member) {
      return std::unexpected(member.error());
    }
    if (auto valid = project_link_validation::validate_link_registry(registry, scope->project_id, id,
                                                                     body->source_project_id, body->target_project_id);
        !valid) {
      return std::unexpected(valid.error());
    }
    // An absent level becomes the allowed one before the comparison and so passes. Anything else
    // must match exactly: "Awareness" or an empty string is refused.
    const std::string coupling_level = body->coupling_level.value_or(std::string(kAgentCouplingLevel));
    if (coupling_level != kAgentCouplingLevel) {
      return std::unexpected(errors::ApiError::forbidden(std::string(kAgentCouplingRefusal)));
    }
    return json_answer(201, db::project_link::create_project_link(registry, id, body->source_project_id,
                                                                  body->target_project_id, coupling_level,
                                                                  body->direction.value_or("bi"), "agent"));
  });
}

}  // namespace quorvane::api::handlers::project_link_handler
