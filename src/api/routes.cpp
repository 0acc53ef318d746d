/*
 * Lists every built-in HTTP endpoint as data and turns that list into the application that serves
 * requests. The route table is a vector of families, each pairing a path prefix and an optional
 * guard with its routes, so the family an endpoint sits in decides which token its caller needs.
 * At startup control runs one way: the table is built, the caller's extra families are appended,
 * the router is constructed and checks the whole, and the layers are wrapped around it. Nothing is
 * kept in globals here; a request later reaches only the handlers stored in the finished router.
 */
#include "api/routes.h"

#include <fmt/format.h>

#include "api/errors.h"
#include "api/handlers/account.h"
#include "api/handlers/active_ticket.h"
#include "api/handlers/adapters.h"
#include "api/handlers/agents.h"
#include "api/handlers/architecture.h"
#include "api/handlers/changes.h"
#include "api/handlers/context_edge.h"
#include "api/handlers/context_node.h"
#include "api/handlers/context_node_mcp.h"
#include "api/handlers/decision.h"
#include "api/handlers/enforcement.h"
#include "api/handlers/drift.h"
#include "api/handlers/edge_change.h"
#include "api/handlers/file_mapping.h"
#include "api/handlers/hook.h"
#include "api/handlers/hook_challenge.h"
#include "api/handlers/hook_install.h"
#include "api/handlers/hook_runtime.h"
#include "api/handlers/import_apply.h"
#include "api/handlers/internal.h"
#include "api/handlers/linked_project_handler.h"
#include "api/handlers/llm.h"
#include "api/handlers/pass2_handlers.h"
#include "api/handlers/llm_stream.h"
#include "api/handlers/phase.h"
#include "api/handlers/project.h"
#include "api/handlers/project_import.h"
#include "api/handlers/project_link_handler.h"
#include "api/handlers/project_settings.h"
#include "api/handlers/projects_token.h"
#include "api/handlers/rollback.h"
#include "api/handlers/search.h"
#include "api/handlers/shared_node_handler.h"
#include "api/handlers/sessions.h"
#include "api/handlers/task.h"
#include "api/handlers/task_report.h"
#include "api/handlers/taxonomy_api.h"
#include "api/handlers/topology.h"
#include "api/handlers/version.h"
#include "api/handlers/workspace.h"
#include "api/handlers/workspace_context_node_handler.h"
#include "api/middleware/hook_token.h"
#include "api/middleware/local_token.h"
#include "api/middleware/project_token.h"

namespace quorvane::api::routes {

namespace {

// Makes one row of the table. The method is stored as given, with no conversion to upper case, so
// it has to be written in capitals here. The name is a free label that nothing in this function
// compares with the handler: the adapter routes are labelled "adapter::..." although their
// functions live in handlers::adapters. Whoever swaps a handler therefore has to change the label
// by hand, or listings will show the old one.
router::Route route(std::string_view method, std::string_view path, std::string_view name, Handler handler) {
  // The values fill Route's fields by position: method, path, handler_name, handler. The first
  // three are all strings, so swapping two of them, here or in the struct, still compiles and
  // yields a route with its path in the method field. The views are copied into owned strings,
  // which lets the row outlive the arguments; the handler is the function's own copy and can be
  // moved on.
  return router::Route{std::string(method), std::string(path), std::string(name), std::move(handler)};
}

// Adapts health(), which takes no arguments, to the Handler signature that the router calls with
// the state and the request. The lambda captures nothing, so it has no lifetime to look after and
// can be called from several worker threads at once.
Handler health_route() {
  // Both parameters stay unnamed because the answer depends on neither. A 200 from this route
  // therefore says only that requests are being received and routed; it tells nothing about the
  // state behind the other handlers. Anyone who wants it to report more has to use the state here
  // and give up the constant body that health() returns.
  return [](const app::StateHandle&, Request&) { return health(); };
}

}  // namespace

// The same bytes every time: building and serializing a JSON document per call was a tenth of
// a health request's processor time.
Response health() { return Response::json_text(200, R"({"status":"ok"})"); }

// Returns a handler that answers each call with a not-implemented error naming the endpoint. A
// route carrying it is still a real route: it matches, its family's guard runs first, and a caller
// the guard turns away sees the guard's answer and not this message. Leaving the route out of the
// table would behave differently, since an unmatched path gets a 404 without any guard running.
Handler not_built(std::string_view handler_name) {
  // The text is put together once, when the table is built, and not per request. For
  // "task::create_task" it reads "endpoint not implemented yet: task::create_task". The
  // handler_name view is read only during this call, so the characters behind it need not live any
  // longer than that.
  std::string message = fmt::format("endpoint not implemented yet: {}", handler_name);
  // The message is captured by value because the lambda outlives this function: a reference to the
  // local string, or the handler_name view itself when it points at a temporary, would dangle by
  // the time a request arrives. The lambda is not mutable, so the captured string stays constant
  // and concurrent calls only read it.
  return [message](const app::StateHandle&, Request&) { return errors::ApiError::not_implemented(message).into_response(); };
}

// Row order within a family does not decide which pattern wins, as the router ranks patterns by
// their segments: GET "/changes/summary" would beat "/changes/:id" from any position. It also
// means a change whose id is "summary" cannot be fetched through the ":id" route. The name after a
// colon is the key of the path parameter, and the table uses several for similar things, such as
// "/project/:id" and "/project/:project_id/phases", so renaming one changes what its handler finds
// in the request.
std::vector<router::Family> route_families() {
  // Each family's braced list of routes becomes a std::initializer_list, whose elements are
  // constant, so the vector copies every Route out of it, its handler included. A Handler
  // therefore has to be copyable, and anything it captures is copied along. The cost falls on
  // building the table, not on requests.
  std::vector<router::Family> families;

  // The empty prefix means the pattern is the full path, and the empty braces in third place leave
  // the guard empty, so a health probe needs no token. It still passes the outer layers: a probe
  // sent before the bound port is recorded in the state is refused by the Host check like any
  // other request. Moving this row into the next family would both put that family's prefix in
  // front of the path and demand the local token.
  families.push_back(router::Family{"root", "", {}, {route("GET", "/api/v1/health", "api::routes::health", health_route())}});

  // clang-format off
  families.push_back(router::Family{"internal", std::string(kInternalPrefix), middleware::local_token::require_local_token, {
      route("GET", "/projects", "project::list_projects_handler", handlers::project::list_projects_handler),
      route("POST", "/project", "project::create_project", handlers::project::create_project),
      route("GET", "/project/:id", "project::get_project", handlers::project::get_project),
      route("PUT", "/project/:id", "project::update_project", handlers::project::update_project),
      route("DELETE", "/project/:id", "project::delete_project", handlers::project::delete_project),
      route("POST", "/project/:id/rotate-mcp-token", "projects_token::rotate", handlers::projects_token::rotate),
      route("POST", "/phase", "phase::create_phase", handlers::phase::create_phase),
      route("GET", "/phase/:id", "phase::get_phase", handlers::phase::get_phase),
      route("PUT", "/phase/:id", "phase::update_phase", handlers::phase::update_phase),
      route("DELETE", "/phase/:id", "phase::delete_phase", handlers::phase::delete_phase),
      route("GET", "/project/:project_id/phases", "phase::list_phases", handlers::phase::list_phases),
      route("POST", "/task", "task::create_task", handlers::task::create_task),
      route("GET", "/task/:id", "task::get_task", handlers::task::get_task),
      route("PUT", "/task/:id", "task::update_task", handlers::task::update_task),
      route("DELETE", "/task/:id", "task::delete_task", handlers::task::delete_task),
      route("GET", "/phase/:phase_id/tasks", "task::list_tasks", handlers::task::list_tasks),
      route("GET", "/projects/:project_id/active-ticket", "active_ticket::get_active_ticket", handlers::active_ticket::get_active_ticket),
      route("PUT", "/projects/:project_id/active-ticket", "active_ticket::set_active_ticket", handlers::active_ticket::set_active_ticket),
      route("GET", "/projects/:project_id/settings", "project_settings::get_settings", handlers::project_settings::get_settings),
      route("PUT", "/projects/:project_id/settings", "project_settings::set_settings", handlers::project_settings::set_settings),
      route("GET", "/tasks/:task_id/reports", "task_report::list_task_reports", handlers::task_report::list_task_reports),
      route("POST", "/tasks/:task_id/reports", "task_report::create_task_report", handlers::task_report::create_task_report),
      route("POST", "/decision", "decision::create_decision", handlers::decision::create_decision),
      route("GET", "/decision/:id", "decision::get_decision_by_id", handlers::decision::get_decision_by_id),
      route("PUT", "/decision/:id", "decision::update_decision_handler", handlers::decision::update_decision_handler),
      route("DELETE", "/decision/:id", "decision::delete_decision", handlers::decision::delete_decision),
      route("GET", "/project/:project_id/decisions", "decision::list_decisions", handlers::decision::list_decisions),
      route("GET", "/project/:id/architecture", "architecture::get_architecture_internal", handlers::architecture::get_architecture_internal),
      route("PUT", "/project/:id/architecture", "architecture::update_architecture_internal", handlers::architecture::update_architecture_internal),
      route("POST", "/context-nodes", "context_node::create_context_node", handlers::context_node::create_context_node),
      route("GET", "/context-nodes/:id", "context_node::get_context_node", handlers::context_node::get_context_node),
      route("PUT", "/context-nodes/:id", "context_node::update_context_node", handlers::context_node::update_context_node),
      route("DELETE", "/context-nodes/:id", "context_node::delete_context_node", handlers::context_node::delete_context_node),
      route("GET", "/project/:project_id/context-nodes", "context_node::list_context_nodes", handlers::context_node::list_context_nodes),
      route("GET", "/context-resolve", "context_node::resolve_context", handlers::context_node::resolve_context),
      route("POST", "/context-edges", "context_edge::create_context_edge", handlers::context_edge::create_context_edge),
      route("DELETE", "/context-edges/:id", "context_edge::delete_context_edge", handlers::context_edge::delete_context_edge),
      route("GET", "/context-nodes/:node_id/edges", "context_edge::list_edges_for_node", handlers::context_edge::list_edges_for_node),
      route("GET", "/projects/:project_id/edge-changes", "edge_change::list_edge_changes", handlers::edge_change::list_edge_changes),
      route("POST", "/projects/:project_id/edges/rederive", "edge_change::rederive_edges", handlers::edge_change::rederive_edges),
      route("POST", "/edge-changes/:id/accept", "edge_change::accept_edge_change", handlers::edge_change::accept_edge_change),
      route("POST", "/edge-changes/:id/reject", "edge_change::reject_edge_change", handlers::edge_change::reject_edge_change),
      route("POST", "/file-mappings", "file_mapping::create_file_mapping", handlers::file_mapping::create_file_mapping),
      route("DELETE", "/file-mappings/:id", "file_mapping::delete_file_mapping", handlers::file_mapping::delete_file_mapping),
      route("GET", "/project/:project_id/file-mappings", "file_mapping::list_file_mappings", handlers::file_mapping::list_file_mappings),
      route("POST", "/hook", "hook::create_hook", handlers::hook::create_hook),
      route("PUT", "/hook/:id", "hook::update_hook", handlers::hook::update_hook),
      route("DELETE", "/hook/:id", "hook::delete_hook", handlers::hook::delete_hook),
      route("GET", "/hooks", "hook::get_hooks_by_trigger", handlers::hook::get_hooks_by_trigger),
      route("GET", "/project/:project_id/hooks", "hook::list_hooks", handlers::hook::list_hooks),
      route("POST", "/hooks/install", "hook_install::install", handlers::hook_install::install),
      route("POST", "/hooks/uninstall", "hook_install::uninstall", handlers::hook_install::uninstall),
      route("GET", "/search", "search::search_specs", handlers::search::search_specs),
      route("GET", "/version/events", "version::get_events", handlers::version::get_events),
      route("GET", "/project/:project_id/version/events", "version::get_project_events", handlers::version::get_project_events),
      route("POST", "/version/snapshot", "version::create_snapshot", handlers::version::create_snapshot),
      route("GET", "/version/snapshots", "version::list_snapshots", handlers::version::list_snapshots),
      route("POST", "/version/rollback", "rollback::rollback_to_snapshot", handlers::rollback::rollback_to_snapshot),
      route("GET", "/adapters", "adapter::list_adapters", handlers::adapters::list_adapters),
      route("GET", "/adapters/:id", "adapter::get_adapter", handlers::adapters::get_adapter),
      route("GET", "/project/:id/adapter-config", "adapter::get_adapter_config", handlers::adapters::get_adapter_config),
      route("PUT", "/project/:id/adapter-config", "adapter::update_adapter_config", handlers::adapters::update_adapter_config),
      route("POST", "/llm/novi-coder", "llm::novi_coder_turn", handlers::llm::novi_coder_turn),
      route("POST", "/llm/novi-coder-stream", "llm_stream::novi_coder_stream", handlers::llm_stream::novi_coder_stream),
      route("POST", "/llm/spec-decompose", "llm::spec_decompose", handlers::llm::spec_decompose),
      route("POST", "/account/logout", "account::account_logout::logout", handlers::account::account_logout::logout),
      route("GET", "/account/usage", "account::get_usage", handlers::account::get_usage),
      route("GET", "/account/me", "account::get_me", handlers::account::get_me),
      route("GET", "/sessions", "sessions::list_sessions", handlers::sessions::list_sessions),
      route("GET", "/sessions/:id/events", "sessions::get_session_events", handlers::sessions::get_session_events),
      route("POST", "/sessions/:id/declare-intent", "sessions::declare_intent", handlers::sessions::declare_intent),
      route("POST", "/workspaces", "workspace::create_workspace", handlers::workspace::create_workspace),
      route("GET", "/workspaces", "workspace::list_workspaces", handlers::workspace::list_workspaces),
      route("GET", "/workspaces/:id", "workspace::get_workspace", handlers::workspace::get_workspace),
      route("PUT", "/workspaces/:id", "workspace::update_workspace", handlers::workspace::update_workspace),
      route("DELETE", "/workspaces/:id", "workspace::delete_workspace", handlers::workspace::delete_workspace),
      route("GET", "/workspaces/:id/projects", "workspace::list_workspace_projects", handlers::workspace::list_workspace_projects),
      route("POST", "/workspaces/:id/projects", "workspace::add_workspace_project", handlers::workspace::add_workspace_project),
      route("DELETE", "/workspaces/:id/projects/:project_id", "workspace::remove_workspace_project", handlers::workspace::remove_workspace_project),
      route("POST", "/workspaces/:id/links", "project_link_handler::create_link", handlers::project_link_handler::create_link),
      route("GET", "/workspaces/:id/links", "project_link_handler::list_links", handlers::project_link_handler::list_links),
      route("PUT", "/links/:id", "project_link_handler::update_link", handlers::project_link_handler::update_link),
      route("DELETE", "/links/:id", "project_link_handler::delete_link", handlers::project_link_handler::delete_link),
      route("POST", "/workspaces/:id/context-nodes", "workspace_context_node_handler::create_node", handlers::workspace_context_node_handler::create_node),
      route("GET", "/workspaces/:id/context-nodes", "workspace_context_node_handler::list_nodes", handlers::workspace_context_node_handler::list_nodes),
      route("PUT", "/workspace-context-nodes/:id", "workspace_context_node_handler::update_node", handlers::workspace_context_node_handler::update_node),
      route("DELETE", "/workspace-context-nodes/:id", "workspace_context_node_handler::delete_node", handlers::workspace_context_node_handler::delete_node),
      route("POST", "/links/:id/shared-nodes", "shared_node_handler::attach_node", handlers::shared_node_handler::attach_node),
      route("GET", "/links/:id/shared-nodes", "shared_node_handler::list_nodes", handlers::shared_node_handler::list_nodes),
      route("DELETE", "/links/:link_id/shared-nodes/:node_id", "shared_node_handler::detach_node", handlers::shared_node_handler::detach_node),
      route("GET", "/changes", "changes::list_changes", handlers::changes::list_changes),
      route("GET", "/changes/summary", "changes::change_summary", handlers::changes::change_summary),
      route("POST", "/changes/sync", "changes::trigger_manual_sync", handlers::changes::trigger_manual_sync),
      route("GET", "/changes/:id", "changes::get_change", handlers::changes::get_change),
      route("PUT", "/changes/:id/action", "changes::set_change_action", handlers::changes::set_change_action),
      route("POST", "/changes/:id/ingest", "changes::ingest_change", handlers::changes::ingest_change),
      route("GET", "/taxonomy", "taxonomy_api::list_taxonomy", handlers::taxonomy_api::list_taxonomy),
      route("POST", "/taxonomy", "taxonomy_api::create_taxonomy_entry", handlers::taxonomy_api::create_taxonomy_entry),
      route("PUT", "/taxonomy/:id", "taxonomy_api::update_taxonomy_entry", handlers::taxonomy_api::update_taxonomy_entry),
      route("DELETE", "/taxonomy/:id", "taxonomy_api::delete_taxonomy_entry", handlers::taxonomy_api::delete_taxonomy_entry),
      route("POST", "/taxonomy/reset-defaults", "taxonomy_api::reset_taxonomy_defaults", handlers::taxonomy_api::reset_taxonomy_defaults),
      // Project import: connection, scan, review, second pass, apply.
      route("POST", "/import/connect", "project_import::connect_repo", handlers::project_import::connect_repo),
      route("POST", "/import/scan", "project_import::start_scan", handlers::project_import::start_scan),
      route("GET", "/import/items", "project_import::list_items", handlers::project_import::list_items),
      route("GET", "/import/review", "project_import::get_import_review", handlers::project_import::get_import_review),
      route("PUT", "/import/items/:id/status", "project_import::update_item_status", handlers::project_import::update_item_status),
      route("PUT", "/import/items/:id/scope", "project_import::update_item_scope", handlers::project_import::update_item_scope),
      route("GET", "/import/gaps", "project_import::list_gaps", handlers::project_import::list_gaps),
      route("POST", "/import/gaps/select", "project_import::select_gaps", handlers::project_import::select_gaps),
      route("POST", "/import/apply", "project_import::apply_items", handlers::project_import::apply_items),
      route("GET", "/import/hooks", "project_import::list_seeded_hooks", handlers::project_import::list_seeded_hooks),
      route("POST", "/import/pass2", "pass2_handlers::run_pass2", handlers::pass2_handlers::run_pass2),
      route("GET", "/import/estimate", "pass2_handlers::estimate_pass2", handlers::pass2_handlers::estimate_pass2),
      route("GET", "/project/:project_id/repo-connection", "project_import::get_repo_connection_by_project", handlers::project_import::get_repo_connection_by_project),
      route("POST", "/drift/check", "drift::run_drift_check_handler", handlers::drift::run_drift_check_handler),
      route("POST", "/drift/baseline", "drift::set_baseline_handler", handlers::drift::set_baseline_handler),
      route("GET", "/drift/reports", "drift::list_reports_handler", handlers::drift::list_reports_handler),
      route("POST", "/drift/reports/acknowledge", "drift::acknowledge_report_handler", handlers::drift::acknowledge_report_handler),
      route("POST", "/enforcement/derive", "enforcement::derive", handlers::enforcement::derive),
      route("GET", "/enforcement/proposals", "enforcement::list_proposals", handlers::enforcement::list_proposals),
      route("POST", "/enforcement/proposals/accept", "enforcement::accept_proposal", handlers::enforcement::accept_proposal),
      route("POST", "/enforcement/proposals/reject", "enforcement::reject_proposal", handlers::enforcement::reject_proposal),
      route("GET", "/enforcement/coverage", "enforcement::get_coverage_handler", handlers::enforcement::get_coverage_handler),
      route("GET", "/project/:project_id/topology", "topology::list_topology", handlers::topology::list_topology),
      route("GET", "/project/:project_id/topology/node/:node_id", "topology::get_topology_node", handlers::topology::get_topology_node),
      route("GET", "/project/:project_id/topology/summary", "topology::get_topology_summary", handlers::topology::get_topology_summary),
      route("GET", "/project/:project_id/topology/runs", "topology::list_topology_runs", handlers::topology::list_topology_runs),
      route("POST", "/project/:project_id/topology/rebuild", "topology::post_topology_rebuild", handlers::topology::post_topology_rebuild),
      route("GET", "/project/:project_id/topology/events", "topology::topology_events", handlers::topology::topology_events),
      route("POST", "/internal/active-project/:project_id", "internal::set_active_project", handlers::internal::set_active_project),
      route("GET", "/internal/active-project", "internal::get_active_project", handlers::internal::get_active_project),
      route("GET", "/agents", "agents::list", handlers::agents::list),
      route("POST", "/agents/:id/install", "agents::install", handlers::agents::install),
      route("POST", "/agents/:id/uninstall", "agents::uninstall", handlers::agents::uninstall),
      route("POST", "/agents/:id/reinstall", "agents::reinstall", handlers::agents::reinstall),
  }});

  // Many paths repeat those of the internal family, but under another prefix and the project
  // token. Most handlers are separate "_mcp" functions, and several paths drop the project id:
  // "/project/phases" stands where the internal family has "/project/:project_id/phases", so such
  // a handler cannot take the project from the path. create_project, declare_intent and
  // create_workspace are mounted in both families, so a change to one must work behind either
  // guard. No route here uses DELETE: DELETE on "/task/7" matches the path of the GET and PUT rows
  // and gets a 405 before the guard.
  families.push_back(router::Family{"agent", std::string(kAgentPrefix), middleware::project_token::require_project_token, {
      route("GET", "/project", "project::get_project_mcp", handlers::project::get_project_mcp),
      route("POST", "/project", "project::create_project", handlers::project::create_project),
      route("GET", "/project/phases", "phase::list_phases_mcp", handlers::phase::list_phases_mcp),
      route("GET", "/phase/:id", "phase::get_phase_mcp", handlers::phase::get_phase_mcp),
      route("GET", "/phase/:phase_id/tasks", "task::list_tasks_mcp", handlers::task::list_tasks_mcp),
      route("GET", "/task/:id", "task::get_task_mcp", handlers::task::get_task_mcp),
      route("PUT", "/task/:id", "task::update_task_mcp", handlers::task::update_task_mcp),
      route("POST", "/decision", "decision::create_decision_mcp", handlers::decision::create_decision_mcp),
      route("GET", "/project/decisions", "decision::list_decisions_mcp", handlers::decision::list_decisions_mcp),
      route("GET", "/project/hooks", "hook::list_hooks_mcp", handlers::hook::list_hooks_mcp),
      route("GET", "/hooks", "hook::get_hooks_by_trigger_mcp", handlers::hook::get_hooks_by_trigger_mcp),
      route("GET", "/project/context-nodes", "context_node_mcp::list_context_nodes_mcp", handlers::context_node_mcp::list_context_nodes_mcp),
      route("GET", "/spec/node/:id", "context_node_mcp::get_context_node_mcp", handlers::context_node_mcp::get_context_node_mcp),
      route("GET", "/spec/node/:id/neighbors", "context_node_mcp::get_context_node_neighbors_mcp", handlers::context_node_mcp::get_context_node_neighbors_mcp),
      route("GET", "/context-pointers", "context_node_mcp::resolve_context_pointers_mcp", handlers::context_node_mcp::resolve_context_pointers_mcp),
      route("GET", "/context-resolve", "context_node_mcp::resolve_context_mcp", handlers::context_node_mcp::resolve_context_mcp),
      route("POST", "/sessions/:id/declare-intent", "sessions::declare_intent", handlers::sessions::declare_intent),
      route("POST", "/sessions/declare-intent", "sessions::declare_intent_mcp", handlers::sessions::declare_intent_mcp),
      route("GET", "/search", "search::search_specs_mcp", handlers::search::search_specs_mcp),
      route("GET", "/version/events", "version::get_events_mcp", handlers::version::get_events_mcp),
      route("GET", "/project/topology", "topology::list_topology_mcp", handlers::topology::list_topology_mcp),
      route("GET", "/project/topology/node/:node_id", "topology::get_topology_node_mcp", handlers::topology::get_topology_node_mcp),
      route("GET", "/project/topology/summary", "topology::get_topology_summary_mcp", handlers::topology::get_topology_summary_mcp),
      route("GET", "/project/topology/runs", "topology::list_topology_runs_mcp", handlers::topology::list_topology_runs_mcp),
      route("POST", "/project/topology/rebuild", "topology::post_topology_rebuild_mcp", handlers::topology::post_topology_rebuild_mcp),
      route("GET", "/project/topology/events", "topology::topology_events_mcp", handlers::topology::topology_events_mcp),
      route("GET", "/project/active-ticket", "active_ticket::get_active_ticket_mcp", handlers::active_ticket::get_active_ticket_mcp),
      route("PUT", "/project/active-ticket", "active_ticket::set_active_ticket_mcp", handlers::active_ticket::set_active_ticket_mcp),
      route("GET", "/tasks/:task_id/reports", "task_report::list_task_reports_mcp", handlers::task_report::list_task_reports_mcp),
      route("POST", "/tasks/:task_id/reports", "task_report::create_task_report_mcp", handlers::task_report::create_task_report_mcp),
      route("GET", "/project/settings", "project_settings::get_settings_mcp", handlers::project_settings::get_settings_mcp),
      route("PUT", "/project/settings", "project_settings::set_settings_mcp", handlers::project_settings::set_settings_mcp),
      route("POST", "/workspaces", "workspace::create_workspace", handlers::workspace::create_workspace),
      route("GET", "/workspaces", "workspace::list_workspaces_mcp", handlers::workspace::list_workspaces_mcp),
      route("GET", "/workspaces/:id", "workspace::get_workspace_mcp", handlers::workspace::get_workspace_mcp),
      route("GET", "/workspaces/:id/projects", "workspace::list_workspace_projects_mcp", handlers::workspace::list_workspace_projects_mcp),
      route("POST", "/workspaces/:id/links", "project_link_handler::create_link_mcp", handlers::project_link_handler::create_link_mcp),
      route("GET", "/workspaces/:id/links", "project_link_handler::list_links_mcp", handlers::project_link_handler::list_links_mcp),
      route("GET", "/workspaces/:id/linked-projects/:target_project_id/context", "linked_project_handler::get_linked_project_context", handlers::linked_project_handler::get_linked_project_context),
      route("GET", "/workspaces/:id/context-nodes", "workspace_context_node_handler::list_nodes_mcp", handlers::workspace_context_node_handler::list_nodes_mcp),
      route("GET", "/links/:id/shared-nodes", "shared_node_handler::list_nodes_mcp", handlers::shared_node_handler::list_nodes_mcp),
      route("POST", "/drift/check", "drift::run_drift_check_mcp", handlers::drift::run_drift_check_mcp),
      route("GET", "/drift/reports", "drift::list_reports_mcp", handlers::drift::list_reports_mcp),
      route("GET", "/enforcement/coverage", "enforcement::get_coverage_mcp", handlers::enforcement::get_coverage_mcp),
      route("GET", "/architecture", "architecture::get_architecture_mcp", handlers::architecture::get_architecture_mcp),
  }});

  // The hook routes hand a project's context to whoever calls them: only the user's own
  // processes, which can read the hook secret, get through.
  families.push_back(router::Family{"hook", "", middleware::hook_token::require_hook_token, {
      route("POST", "/hook/session-start", "hook_runtime::session_start", handlers::hook_runtime::session_start),
      route("POST", "/hook/pre-tool-use", "hook_runtime::pre_tool_use", handlers::hook_runtime::pre_tool_use),
      route("POST", "/hook/post-tool-use", "hook_runtime::post_tool_use", handlers::hook_runtime::post_tool_use),
  }});

  // A guard covers all routes of its family, so the one hook route that must answer a caller
  // without the hook token needs a family of its own. Its prefix is empty like that of the "hook"
  // family, and the paths sit side by side: POST "/hook/session-start" runs the token guard, POST
  // "/hook/challenge" goes straight to its handler. A route added to this list is open in the same
  // way, so one that needs the token belongs in the family above.
  families.push_back(router::Family{"hook-challenge", "", {}, {
      route("POST", "/hook/challenge", "hook_challenge::challenge", handlers::hook_challenge::challenge),
  }});
  // clang-format on
  return families;
}

// Extra families join the same router and get the same layers, but each brings its own prefix and
// guard, and an empty guard leaves its routes open. They cannot replace a built-in route: a second
// GET "/api/v1/health" makes the Router constructor throw std::logic_error, which leaves this
// function without an App. They can take over single paths, though: a literal GET "/task/next"
// under the internal prefix ranks above "/task/:id" and runs under the extra family's guard, not
// the local-token one.
App build_router(app::StateHandle state, std::vector<router::Family> extra) {
  // The table is built anew on each call and held by value, so it can be appended to and then
  // given away. Two applications built in one process, as tests may do, share no route objects.
  auto families = route_families();
  // The loop variable is a non-const reference so that std::move really moves; with const auto&
  // the line would still compile but copy each family with its strings and handlers. The emptied
  // elements belong to this function's own parameter, so a caller who passed a copy keeps its
  // families intact. With no extra families the loop does nothing and the built-in table stands
  // alone.
  for (auto& family : extra) families.push_back(std::move(family));
  // The constructor checks the patterns and the duplicates here, over built-in and extra families
  // together, so a mistake in the table shows at startup and before any layer exists. All families
  // have to be in the vector by now, because the router offers no way to add one later. It can be
  // neither copied nor moved, hence it is constructed in place behind a shared pointer; the const
  // lets holders call only dispatch and routes, which is what allows threads to share it.
  auto built = std::make_shared<const router::Router>(std::move(families));
  // Both arguments are used for the last time, so they are moved, and ownership of the router
  // passes out of this function with them. The port need not be known yet: the Host check looks it
  // up in the state on each request and not here. The application can thus be built first and the
  // address recorded afterwards. If the state then holds port 4100, a request with the Host
  // "localhost:4100" gets through without anything being rebuilt.
  return router::make_app(std::move(state), std::move(built));
}

}  // namespace quorvane::api::routes
