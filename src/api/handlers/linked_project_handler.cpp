/*
 * Answers what one project may see of another, deciding access from the registry before reading
 * the target's content from the main database. build_linked_context finds the link that grants
 * access, checks both projects' membership, and then adds sections to the view as the coupling
 * rank rises. An error at any step replaces the whole answer, so a caller does not get a view with
 * a section silently left out. get_linked_project_context supplies the caller's scope and holds
 * both locks around that call.
 */
#include "api/handlers/linked_project_handler.h"

#include <fmt/format.h>

#include <optional>

#include "api/handlers/handler_support.h"
#include "api/handlers/registry_access.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/project_link.h"
#include "db/registry.h"
#include "db/shared_node.h"
#include "logging/log.h"

namespace quorvane::api::handlers::linked_project_handler {

namespace {

using errors::ApiError;
using LinkedView = std::expected<nlohmann::json, ApiError>;

// The oldest link that opens the target to the caller.
std::optional<db::project_link::ProjectLink> granting_link(const std::vector<db::project_link::ProjectLink>& links,
                                                           std::string_view caller, std::string_view target) {
  // The first match wins, so the result is the oldest link only because the list is expected
  // oldest first. Levels are not compared: if an "awareness" link from P1 to P2 comes before a
  // "governance" one, P1 gets the "awareness" view.
  for (const auto& link : links) {
    bool forward = link.source_project_id == caller && link.target_project_id == target;
    // With caller P1 and target P2, a link stored as P2 to P1 counts only when its direction is
    // "bi"; with another direction the search moves on.
    bool backward = link.source_project_id == target && link.target_project_id == caller && link.direction == "bi";
    if (forward || backward) return link;
  }
  return std::nullopt;
}

template <typename T>
nlohmann::json json_list(const std::vector<T>& items) {
  // Starting from an array makes an empty list come out as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(nlohmann::json(item));
  return out;
}

}  // namespace

// The comparison is exact, so "Read" ranks 0. A new level must be added here, or its holders see
// only the basic fields.
uint8_t coupling_rank(std::string_view coupling_level) {
  if (coupling_level == "awareness") return 1;
  if (coupling_level == "dependency") return 2;
  if (coupling_level == "read" || coupling_level == "governance") return 3;
  return 0;
}

LinkedView build_linked_context(db::Connection& main, db::Connection& registry, std::string_view caller_project_id,
                                std::string_view workspace_id, std::string_view target_project_id) {
  // Checked before the registry is read, so a project naming itself gets this refusal and not the
  // one about a missing link.
  if (target_project_id == caller_project_id) {
    return std::unexpected(ApiError::forbidden("cannot fetch linked context for the calling project itself"));
  }
  auto links = db::project_link::list_project_links(registry, workspace_id);
  if (!links) return std::unexpected(ApiError::from(links.error()));
  auto link = granting_link(*links, caller_project_id, target_project_id);
  if (!link) {
    return std::unexpected(
        ApiError::forbidden(fmt::format("no link grants {} access to {}", caller_project_id, target_project_id)));
  }
  auto caller = db::registry::get_registry_entry(registry, caller_project_id);
  if (!caller) return std::unexpected(ApiError::from(caller.error()));
  auto target = db::registry::get_registry_entry(registry, target_project_id);
  if (!target) return std::unexpected(ApiError::from(target.error()));
  // A link alone is not enough: both registry entries must still name this workspace, because a
  // link's row says nothing about current membership.
  if (caller->workspace_id != workspace_id || target->workspace_id != workspace_id) {
    return std::unexpected(ApiError::forbidden(
        fmt::format("target project {} is not a co-member of workspace {}", target_project_id, workspace_id)));
  }
  const uint8_t rank = coupling_rank(link->coupling_level);

  // Read only after the link and membership checks, so a refused caller cannot learn from the
  // answer whether the project row exists.
  auto project = db::project::get_project(main, target_project_id);
  if (!project) return std::unexpected(ApiError::from(project.error()));
  // These three fields need no rank test, which is why an unknown level with rank 0 still gets
  // them.
  nlohmann::json data = nlohmann::json::object();
  data["name"] = project->name;
  data["goal_statement"] = project->goal_statement;
  data["tech_stack"] = project->tech_stack;

  // The tests are cumulative: rank 2 adds phases alone, while rank 3 passes this test and the next
  // one and so gets phases, constraints, decisions and nodes.
  if (rank >= 2) {
    auto phases = db::phase::list_phases(main, target_project_id);
    if (!phases) return std::unexpected(ApiError::from(phases.error()));
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& phase : *phases) {
      listed.push_back({{"name", phase.name}, {"phase_order", phase.phase_order}, {"status", phase.status}});
    }
    data["phases"] = std::move(listed);
  }
  if (rank >= 3) {
    auto decisions = db::decision::list_decisions(main, target_project_id);
    if (!decisions) return std::unexpected(ApiError::from(decisions.error()));
    auto nodes = db::context_node::list_context_nodes(main, target_project_id);
    if (!nodes) return std::unexpected(ApiError::from(nodes.error()));
    data["constraints"] = project->constraints;
    data["decisions"] = json_list(*decisions);
    data["context_nodes"] = json_list(*nodes);
  }
  // Tests the text because "read" and "governance" share rank 3. The lookup uses the granting
  // link's id, so nodes shared over a different link between the same projects are not listed.
  if (link->coupling_level == "governance") {
    auto shared = db::shared_node::list_live_shared_nodes(main, registry, link->id);
    if (!shared) return std::unexpected(ApiError::from(shared.error()));
    data["shared_governance_nodes"] = json_list(*shared);
  }

  nlohmann::json answer = nlohmann::json::object();
  // The stored text is answered, not the rank, so an unknown level is visible to the caller as it
  // is.
  answer["coupling_level"] = link->coupling_level;
  answer["data"] = std::move(data);
  answer["project_id"] = std::string(target_project_id);
  answer["project_name"] = project->name;
  return answer;
}

Response get_linked_project_context(const app::StateHandle& state, Request& request) {
  const auto* scope = support::scope_of(request);
  const std::string workspace_id(request.param("id"));
  const std::string target_project_id(request.param("target_project_id"));
  logging::Span span("get_linked_project_context", {{"caller_project_id", support::scope_project_id(scope)},
                                                    {"workspace_id", workspace_id},
                                                    {"target_project_id", target_project_id}});
  // scope may be null up to here; the lambda below dereferences it, so this check has to stay
  // ahead of it.
  if (!scope) return support::refuse_unscoped("get_linked_project_context");
  if (!state->registry_db) {
    return support::refuse("get_linked_project_context",
                           ApiError::service_unavailable(std::string(registry_access::kRegistryUnavailable)));
  }
  // The lambda bounds both locks: they are released when it returns, before the refusal is logged
  // or the response is built.
  LinkedView view = [&] {
    auto main = state->db->lock();
    auto registry = state->registry_db->lock();
    return build_linked_context(*main, *registry, scope->project_id, workspace_id, target_project_id);
  }();
  if (!view) return support::refuse("get_linked_project_context", view.error());
  return Response::json(200, *view);
}

}  // namespace quorvane::api::handlers::linked_project_handler
