/*
 * Checks the API's route table from two sides against one hand-written list, kExpected. The
 * RouteTableTest cases work without a running application: one compares the routes mounted by a
 * Router with the list, the other pins the answer of a stub handler. The RouteDispatchTest cases
 * build the whole application on a fresh test state and send it one request per row, first without
 * tokens to see the guard refuse, then with tokens to see the handler answer. The three pieces
 * lean on each other, because the dispatch check recognises stubs by the exact text the stub test
 * pins.
 */
#include "api/routes.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "app/state.h"
#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::api::routes {
namespace {

// The kind of token a route demands. The value is used both to compare tables and to choose the
// refusal expected from a request without tokens, so a new enumerator needs a branch in guard_of,
// a case in EveryRowIsGuardedAsPublished and its own count in the table test.
enum class Guard { kNone, kLocal, kProject, kHook };

// One expected route. The fields point at string literals, so rows own nothing and can be compared
// safely only after conversion to std::string, which the tests do before they compare text.
struct Row {
  const char* method;
  // A segment that starts with ':' is a parameter and runs to the next '/' or the end. The table
  // test compares this text literally, so the parameter's name counts as well: ":id" and
  // ":project_id" in the same place are a mismatch there, while call() replaces either one with
  // the same value.
  const char* full_path;
  Guard guard;
  // Not a unique key: project::create_project, for example, serves both an internal and an mcp
  // row. A row is identified by its method and path together, and the handler is what that pair
  // must lead to.
  const char* handler;
};

// The API's route table as published to its clients: every method, full path and guard.
const Row kExpected[] = {
    {"GET", "/api/v1/health", Guard::kNone, "api::routes::health"},
    {"POST", "/hook/session-start", Guard::kHook, "hook_runtime::session_start"},
    {"POST", "/hook/pre-tool-use", Guard::kHook, "hook_runtime::pre_tool_use"},
    {"POST", "/hook/post-tool-use", Guard::kHook, "hook_runtime::post_tool_use"},
    {"POST", "/hook/challenge", Guard::kNone, "hook_challenge::challenge"},
    {"GET", "/api/v1/internal/projects", Guard::kLocal, "project::list_projects_handler"},
    {"POST", "/api/v1/internal/project", Guard::kLocal, "project::create_project"},
    {"GET", "/api/v1/internal/project/:id", Guard::kLocal, "project::get_project"},
    {"PUT", "/api/v1/internal/project/:id", Guard::kLocal, "project::update_project"},
    {"DELETE", "/api/v1/internal/project/:id", Guard::kLocal, "project::delete_project"},
    {"POST", "/api/v1/internal/project/:id/rotate-mcp-token", Guard::kLocal, "projects_token::rotate"},
    {"POST", "/api/v1/internal/phase", Guard::kLocal, "phase::create_phase"},
    {"GET", "/api/v1/internal/phase/:id", Guard::kLocal, "phase::get_phase"},
    {"PUT", "/api/v1/internal/phase/:id", Guard::kLocal, "phase::update_phase"},
    {"DELETE", "/api/v1/internal/phase/:id", Guard::kLocal, "phase::delete_phase"},
    {"GET", "/api/v1/internal/project/:project_id/phases", Guard::kLocal, "phase::list_phases"},
    {"POST", "/api/v1/internal/task", Guard::kLocal, "task::create_task"},
    {"GET", "/api/v1/internal/task/:id", Guard::kLocal, "task::get_task"},
    {"PUT", "/api/v1/internal/task/:id", Guard::kLocal, "task::update_task"},
    {"DELETE", "/api/v1/internal/task/:id", Guard::kLocal, "task::delete_task"},
    {"GET", "/api/v1/internal/phase/:phase_id/tasks", Guard::kLocal, "task::list_tasks"},
    {"GET", "/api/v1/internal/projects/:project_id/active-ticket", Guard::kLocal, "active_ticket::get_active_ticket"},
    {"PUT", "/api/v1/internal/projects/:project_id/active-ticket", Guard::kLocal, "active_ticket::set_active_ticket"},
    {"GET", "/api/v1/internal/projects/:project_id/settings", Guard::kLocal, "project_settings::get_settings"},
    {"PUT", "/api/v1/internal/projects/:project_id/settings", Guard::kLocal, "project_settings::set_settings"},
    {"GET", "/api/v1/internal/tasks/:task_id/reports", Guard::kLocal, "task_report::list_task_reports"},
    {"POST", "/api/v1/internal/tasks/:task_id/reports", Guard::kLocal, "task_report::create_task_report"},
    {"POST", "/api/v1/internal/decision", Guard::kLocal, "decision::create_decision"},
    {"GET", "/api/v1/internal/decision/:id", Guard::kLocal, "decision::get_decision_by_id"},
    {"PUT", "/api/v1/internal/decision/:id", Guard::kLocal, "decision::update_decision_handler"},
    {"DELETE", "/api/v1/internal/decision/:id", Guard::kLocal, "decision::delete_decision"},
    {"GET", "/api/v1/internal/project/:project_id/decisions", Guard::kLocal, "decision::list_decisions"},
    {"GET", "/api/v1/internal/project/:id/architecture", Guard::kLocal, "architecture::get_architecture_internal"},
    {"PUT", "/api/v1/internal/project/:id/architecture", Guard::kLocal, "architecture::update_architecture_internal"},
    {"POST", "/api/v1/internal/context-nodes", Guard::kLocal, "context_node::create_context_node"},
    {"GET", "/api/v1/internal/context-nodes/:id", Guard::kLocal, "context_node::get_context_node"},
    {"PUT", "/api/v1/internal/context-nodes/:id", Guard::kLocal, "context_node::update_context_node"},
    {"DELETE", "/api/v1/internal/context-nodes/:id", Guard::kLocal, "context_node::delete_context_node"},
    {"GET", "/api/v1/internal/project/:project_id/context-nodes", Guard::kLocal, "context_node::list_context_nodes"},
    {"GET", "/api/v1/internal/context-resolve", Guard::kLocal, "context_node::resolve_context"},
    {"POST", "/api/v1/internal/context-edges", Guard::kLocal, "context_edge::create_context_edge"},
    {"DELETE", "/api/v1/internal/context-edges/:id", Guard::kLocal, "context_edge::delete_context_edge"},
    {"GET", "/api/v1/internal/context-nodes/:node_id/edges", Guard::kLocal, "context_edge::list_edges_for_node"},
    {"GET", "/api/v1/internal/projects/:project_id/edge-changes", Guard::kLocal, "edge_change::list_edge_changes"},
    {"POST", "/api/v1/internal/projects/:project_id/edges/rederive", Guard::kLocal, "edge_change::rederive_edges"},
    {"POST", "/api/v1/internal/edge-changes/:id/accept", Guard::kLocal, "edge_change::accept_edge_change"},
    {"POST", "/api/v1/internal/edge-changes/:id/reject", Guard::kLocal, "edge_change::reject_edge_change"},
    {"POST", "/api/v1/internal/file-mappings", Guard::kLocal, "file_mapping::create_file_mapping"},
    {"DELETE", "/api/v1/internal/file-mappings/:id", Guard::kLocal, "file_mapping::delete_file_mapping"},
    {"GET", "/api/v1/internal/project/:project_id/file-mappings", Guard::kLocal, "file_mapping::list_file_mappings"},
    {"POST", "/api/v1/internal/hook", Guard::kLocal, "hook::create_hook"},
    {"PUT", "/api/v1/internal/hook/:id", Guard::kLocal, "hook::update_hook"},
    {"DELETE", "/api/v1/internal/hook/:id", Guard::kLocal, "hook::delete_hook"},
    {"GET", "/api/v1/internal/hooks", Guard::kLocal, "hook::get_hooks_by_trigger"},
    {"GET", "/api/v1/internal/project/:project_id/hooks", Guard::kLocal, "hook::list_hooks"},
    {"POST", "/api/v1/internal/hooks/install", Guard::kLocal, "hook_install::install"},
    {"POST", "/api/v1/internal/hooks/uninstall", Guard::kLocal, "hook_install::uninstall"},
    {"GET", "/api/v1/internal/search", Guard::kLocal, "search::search_specs"},
    {"GET", "/api/v1/internal/version/events", Guard::kLocal, "version::get_events"},
    {"GET", "/api/v1/internal/project/:project_id/version/events", Guard::kLocal, "version::get_project_events"},
    {"POST", "/api/v1/internal/version/snapshot", Guard::kLocal, "version::create_snapshot"},
    {"GET", "/api/v1/internal/version/snapshots", Guard::kLocal, "version::list_snapshots"},
    {"POST", "/api/v1/internal/version/rollback", Guard::kLocal, "rollback::rollback_to_snapshot"},
    {"GET", "/api/v1/internal/adapters", Guard::kLocal, "adapter::list_adapters"},
    {"GET", "/api/v1/internal/adapters/:id", Guard::kLocal, "adapter::get_adapter"},
    {"GET", "/api/v1/internal/project/:id/adapter-config", Guard::kLocal, "adapter::get_adapter_config"},
    {"PUT", "/api/v1/internal/project/:id/adapter-config", Guard::kLocal, "adapter::update_adapter_config"},
    {"POST", "/api/v1/internal/llm/novi-coder", Guard::kLocal, "llm::novi_coder_turn"},
    {"POST", "/api/v1/internal/llm/novi-coder-stream", Guard::kLocal, "llm_stream::novi_coder_stream"},
    {"POST", "/api/v1/internal/llm/spec-decompose", Guard::kLocal, "llm::spec_decompose"},
    {"POST", "/api/v1/internal/account/logout", Guard::kLocal, "account::account_logout::logout"},
    {"GET", "/api/v1/internal/account/usage", Guard::kLocal, "account::get_usage"},
    {"GET", "/api/v1/internal/account/me", Guard::kLocal, "account::get_me"},
    {"GET", "/api/v1/internal/sessions", Guard::kLocal, "sessions::list_sessions"},
    {"GET", "/api/v1/internal/sessions/:id/events", Guard::kLocal, "sessions::get_session_events"},
    {"POST", "/api/v1/internal/sessions/:id/declare-intent", Guard::kLocal, "sessions::declare_intent"},
    {"POST", "/api/v1/internal/workspaces", Guard::kLocal, "workspace::create_workspace"},
    {"GET", "/api/v1/internal/workspaces", Guard::kLocal, "workspace::list_workspaces"},
    {"GET", "/api/v1/internal/workspaces/:id", Guard::kLocal, "workspace::get_workspace"},
    {"PUT", "/api/v1/internal/workspaces/:id", Guard::kLocal, "workspace::update_workspace"},
    {"DELETE", "/api/v1/internal/workspaces/:id", Guard::kLocal, "workspace::delete_workspace"},
    {"GET", "/api/v1/internal/workspaces/:id/projects", Guard::kLocal, "workspace::list_workspace_projects"},
    {"POST", "/api/v1/internal/workspaces/:id/projects", Guard::kLocal, "workspace::add_workspace_project"},
    {"DELETE", "/api/v1/internal/workspaces/:id/projects/:project_id", Guard::kLocal, "workspace::remove_workspace_project"},
    {"POST", "/api/v1/internal/workspaces/:id/links", Guard::kLocal, "project_link_handler::create_link"},
    {"GET", "/api/v1/internal/workspaces/:id/links", Guard::kLocal, "project_link_handler::list_links"},
    {"PUT", "/api/v1/internal/links/:id", Guard::kLocal, "project_link_handler::update_link"},
    {"DELETE", "/api/v1/internal/links/:id", Guard::kLocal, "project_link_handler::delete_link"},
    {"POST", "/api/v1/internal/workspaces/:id/context-nodes", Guard::kLocal, "workspace_context_node_handler::create_node"},
    {"GET", "/api/v1/internal/workspaces/:id/context-nodes", Guard::kLocal, "workspace_context_node_handler::list_nodes"},
    {"PUT", "/api/v1/internal/workspace-context-nodes/:id", Guard::kLocal, "workspace_context_node_handler::update_node"},
    {"DELETE", "/api/v1/internal/workspace-context-nodes/:id", Guard::kLocal, "workspace_context_node_handler::delete_node"},
    {"POST", "/api/v1/internal/links/:id/shared-nodes", Guard::kLocal, "shared_node_handler::attach_node"},
    {"GET", "/api/v1/internal/links/:id/shared-nodes", Guard::kLocal, "shared_node_handler::list_nodes"},
    {"DELETE", "/api/v1/internal/links/:link_id/shared-nodes/:node_id", Guard::kLocal, "shared_node_handler::detach_node"},
    {"GET", "/api/v1/internal/changes", Guard::kLocal, "changes::list_changes"},
    {"GET", "/api/v1/internal/changes/summary", Guard::kLocal, "changes::change_summary"},
    {"POST", "/api/v1/internal/changes/sync", Guard::kLocal, "changes::trigger_manual_sync"},
    {"GET", "/api/v1/internal/changes/:id", Guard::kLocal, "changes::get_change"},
    {"PUT", "/api/v1/internal/changes/:id/action", Guard::kLocal, "changes::set_change_action"},
    {"POST", "/api/v1/internal/changes/:id/ingest", Guard::kLocal, "changes::ingest_change"},
    {"GET", "/api/v1/internal/taxonomy", Guard::kLocal, "taxonomy_api::list_taxonomy"},
    {"POST", "/api/v1/internal/taxonomy", Guard::kLocal, "taxonomy_api::create_taxonomy_entry"},
    {"PUT", "/api/v1/internal/taxonomy/:id", Guard::kLocal, "taxonomy_api::update_taxonomy_entry"},
    {"DELETE", "/api/v1/internal/taxonomy/:id", Guard::kLocal, "taxonomy_api::delete_taxonomy_entry"},
    {"POST", "/api/v1/internal/taxonomy/reset-defaults", Guard::kLocal, "taxonomy_api::reset_taxonomy_defaults"},
    {"POST", "/api/v1/internal/import/connect", Guard::kLocal, "project_import::connect_repo"},
    {"POST", "/api/v1/internal/import/scan", Guard::kLocal, "project_import::start_scan"},
    {"GET", "/api/v1/internal/import/items", Guard::kLocal, "project_import::list_items"},
    {"GET", "/api/v1/internal/import/review", Guard::kLocal, "project_import::get_import_review"},
    {"PUT", "/api/v1/internal/import/items/:id/status", Guard::kLocal, "project_import::update_item_status"},
    {"PUT", "/api/v1/internal/import/items/:id/scope", Guard::kLocal, "project_import::update_item_scope"},
    {"GET", "/api/v1/internal/import/gaps", Guard::kLocal, "project_import::list_gaps"},
    {"POST", "/api/v1/internal/import/gaps/select", Guard::kLocal, "project_import::select_gaps"},
    {"POST", "/api/v1/internal/import/apply", Guard::kLocal, "project_import::apply_items"},
    {"GET", "/api/v1/internal/import/hooks", Guard::kLocal, "project_import::list_seeded_hooks"},
    {"POST", "/api/v1/internal/import/pass2", Guard::kLocal, "pass2_handlers::run_pass2"},
    {"GET", "/api/v1/internal/import/estimate", Guard::kLocal, "pass2_handlers::estimate_pass2"},
    {"GET", "/api/v1/internal/project/:project_id/repo-connection", Guard::kLocal, "project_import::get_repo_connection_by_project"},
    {"POST", "/api/v1/internal/drift/check", Guard::kLocal, "drift::run_drift_check_handler"},
    {"POST", "/api/v1/internal/drift/baseline", Guard::kLocal, "drift::set_baseline_handler"},
    {"GET", "/api/v1/internal/drift/reports", Guard::kLocal, "drift::list_reports_handler"},
    {"POST", "/api/v1/internal/drift/reports/acknowledge", Guard::kLocal, "drift::acknowledge_report_handler"},
    {"POST", "/api/v1/internal/enforcement/derive", Guard::kLocal, "enforcement::derive"},
    {"GET", "/api/v1/internal/enforcement/proposals", Guard::kLocal, "enforcement::list_proposals"},
    {"POST", "/api/v1/internal/enforcement/proposals/accept", Guard::kLocal, "enforcement::accept_proposal"},
    {"POST", "/api/v1/internal/enforcement/proposals/reject", Guard::kLocal, "enforcement::reject_proposal"},
    {"GET", "/api/v1/internal/enforcement/coverage", Guard::kLocal, "enforcement::get_coverage_handler"},
    {"GET", "/api/v1/internal/project/:project_id/topology", Guard::kLocal, "topology::list_topology"},
    {"GET", "/api/v1/internal/project/:project_id/topology/node/:node_id", Guard::kLocal, "topology::get_topology_node"},
    {"GET", "/api/v1/internal/project/:project_id/topology/summary", Guard::kLocal, "topology::get_topology_summary"},
    {"GET", "/api/v1/internal/project/:project_id/topology/runs", Guard::kLocal, "topology::list_topology_runs"},
    {"POST", "/api/v1/internal/project/:project_id/topology/rebuild", Guard::kLocal, "topology::post_topology_rebuild"},
    {"GET", "/api/v1/internal/project/:project_id/topology/events", Guard::kLocal, "topology::topology_events"},
    {"POST", "/api/v1/internal/internal/active-project/:project_id", Guard::kLocal, "internal::set_active_project"},
    {"GET", "/api/v1/internal/internal/active-project", Guard::kLocal, "internal::get_active_project"},
    {"GET", "/api/v1/internal/agents", Guard::kLocal, "agents::list"},
    {"POST", "/api/v1/internal/agents/:id/install", Guard::kLocal, "agents::install"},
    {"POST", "/api/v1/internal/agents/:id/uninstall", Guard::kLocal, "agents::uninstall"},
    {"POST", "/api/v1/internal/agents/:id/reinstall", Guard::kLocal, "agents::reinstall"},
    {"GET", "/api/v1/mcp/project", Guard::kProject, "project::get_project_mcp"},
    {"POST", "/api/v1/mcp/project", Guard::kProject, "project::create_project"},
    {"GET", "/api/v1/mcp/project/phases", Guard::kProject, "phase::list_phases_mcp"},
    {"GET", "/api/v1/mcp/phase/:id", Guard::kProject, "phase::get_phase_mcp"},
    {"GET", "/api/v1/mcp/phase/:phase_id/tasks", Guard::kProject, "task::list_tasks_mcp"},
    {"GET", "/api/v1/mcp/task/:id", Guard::kProject, "task::get_task_mcp"},
    {"PUT", "/api/v1/mcp/task/:id", Guard::kProject, "task::update_task_mcp"},
    {"POST", "/api/v1/mcp/decision", Guard::kProject, "decision::create_decision_mcp"},
    {"GET", "/api/v1/mcp/project/decisions", Guard::kProject, "decision::list_decisions_mcp"},
    {"GET", "/api/v1/mcp/project/hooks", Guard::kProject, "hook::list_hooks_mcp"},
    {"GET", "/api/v1/mcp/hooks", Guard::kProject, "hook::get_hooks_by_trigger_mcp"},
    {"GET", "/api/v1/mcp/project/context-nodes", Guard::kProject, "context_node_mcp::list_context_nodes_mcp"},
    {"GET", "/api/v1/mcp/spec/node/:id", Guard::kProject, "context_node_mcp::get_context_node_mcp"},
    {"GET", "/api/v1/mcp/spec/node/:id/neighbors", Guard::kProject, "context_node_mcp::get_context_node_neighbors_mcp"},
    {"GET", "/api/v1/mcp/context-pointers", Guard::kProject, "context_node_mcp::resolve_context_pointers_mcp"},
    {"GET", "/api/v1/mcp/context-resolve", Guard::kProject, "context_node_mcp::resolve_context_mcp"},
    {"POST", "/api/v1/mcp/sessions/:id/declare-intent", Guard::kProject, "sessions::declare_intent"},
    {"POST", "/api/v1/mcp/sessions/declare-intent", Guard::kProject, "sessions::declare_intent_mcp"},
    {"GET", "/api/v1/mcp/search", Guard::kProject, "search::search_specs_mcp"},
    {"GET", "/api/v1/mcp/version/events", Guard::kProject, "version::get_events_mcp"},
    {"GET", "/api/v1/mcp/project/topology", Guard::kProject, "topology::list_topology_mcp"},
    {"GET", "/api/v1/mcp/project/topology/node/:node_id", Guard::kProject, "topology::get_topology_node_mcp"},
    {"GET", "/api/v1/mcp/project/topology/summary", Guard::kProject, "topology::get_topology_summary_mcp"},
    {"GET", "/api/v1/mcp/project/topology/runs", Guard::kProject, "topology::list_topology_runs_mcp"},
    {"POST", "/api/v1/mcp/project/topology/rebuild", Guard::kProject, "topology::post_topology_rebuild_mcp"},
    {"GET", "/api/v1/mcp/project/topology/events", Guard::kProject, "topology::topology_events_mcp"},
    {"GET", "/api/v1/mcp/project/active-ticket", Guard::kProject, "active_ticket::get_active_ticket_mcp"},
    {"PUT", "/api/v1/mcp/project/active-ticket", Guard::kProject, "active_ticket::set_active_ticket_mcp"},
    {"GET", "/api/v1/mcp/tasks/:task_id/reports", Guard::kProject, "task_report::list_task_reports_mcp"},
    {"POST", "/api/v1/mcp/tasks/:task_id/reports", Guard::kProject, "task_report::create_task_report_mcp"},
    {"GET", "/api/v1/mcp/project/settings", Guard::kProject, "project_settings::get_settings_mcp"},
    {"PUT", "/api/v1/mcp/project/settings", Guard::kProject, "project_settings::set_settings_mcp"},
    {"POST", "/api/v1/mcp/workspaces", Guard::kProject, "workspace::create_workspace"},
    {"GET", "/api/v1/mcp/workspaces", Guard::kProject, "workspace::list_workspaces_mcp"},
    {"GET", "/api/v1/mcp/workspaces/:id", Guard::kProject, "workspace::get_workspace_mcp"},
    {"GET", "/api/v1/mcp/workspaces/:id/projects", Guard::kProject, "workspace::list_workspace_projects_mcp"},
    {"POST", "/api/v1/mcp/workspaces/:id/links", Guard::kProject, "project_link_handler::create_link_mcp"},
    {"GET", "/api/v1/mcp/workspaces/:id/links", Guard::kProject, "project_link_handler::list_links_mcp"},
    {"GET", "/api/v1/mcp/workspaces/:id/linked-projects/:target_project_id/context", Guard::kProject, "linked_project_handler::get_linked_project_context"},
    {"GET", "/api/v1/mcp/workspaces/:id/context-nodes", Guard::kProject, "workspace_context_node_handler::list_nodes_mcp"},
    {"GET", "/api/v1/mcp/links/:id/shared-nodes", Guard::kProject, "shared_node_handler::list_nodes_mcp"},
    {"POST", "/api/v1/mcp/drift/check", Guard::kProject, "drift::run_drift_check_mcp"},
    {"GET", "/api/v1/mcp/drift/reports", Guard::kProject, "drift::list_reports_mcp"},
    {"GET", "/api/v1/mcp/enforcement/coverage", Guard::kProject, "enforcement::get_coverage_mcp"},
    {"GET", "/api/v1/mcp/architecture", Guard::kProject, "architecture::get_architecture_mcp"},
};

// Translates the router's own description of a route into the Guard used by kExpected, so that
// both sides can be compared. The result rests on the guarded flag and the family name alone; the
// path is not looked at.
Guard guard_of(const router::RouteInfo& info) {
  // Tested before the family, because an open route belongs to a family too and would otherwise be
  // reported with that family's guard.
  if (!info.guarded) return Guard::kNone;
  if (info.family == "hook") return Guard::kHook;
  // Any guarded family other than "hook" and "internal" ends up as kProject. A further guarded
  // family would therefore be counted among the project routes until it gets its own branch here.
  return info.family == "internal" ? Guard::kLocal : Guard::kProject;
}

// Compares the mounted routes with kExpected as a whole, without sending a request. A route that
// is missing, extra, under another guard or bound to another handler shows up as a difference
// between the two sets.
TEST(RouteTableTest, MountsEveryRouteWithItsGuardAndHandler) {
  router::Router built(route_families());
  auto mounted = built.routes();
  // Adding or removing a route means changing its row, both totals here and the count of its guard
  // below: 135 + 45 + 3 + 2 = 185. These are ASSERTs, so a wrong total ends the test before the
  // longer set comparison is printed.
  ASSERT_EQ(std::size(kExpected), 185u);
  ASSERT_EQ(mounted.size(), 185u);

  // Sets make the comparison independent of the order in which routes are mounted. They also drop
  // duplicates, which is why the sizes are checked first: if one route were mounted twice in place
  // of another, the total would still be 185 but the set would hold 184 entries and differ from
  // the expected one.
  std::set<std::tuple<std::string, std::string, Guard, std::string>> expected, actual;
  // emplace builds std::string values from the row's char pointers, so the tuples compare by text
  // and not by address.
  for (const auto& row : kExpected) expected.emplace(row.method, row.full_path, row.guard, row.handler);
  for (const auto& info : mounted) actual.emplace(info.method, info.full_path, guard_of(info), info.handler_name);
  EXPECT_EQ(actual, expected);

  // Counted from the mounted list and not from the set, so repeated entries would be counted too.
  // A guard with no routes reads as 0, since operator[] on the map value-initialises a missing
  // int.
  std::map<Guard, int> per_guard;
  for (const auto& info : mounted) ++per_guard[guard_of(info)];
  EXPECT_EQ(per_guard[Guard::kLocal], 135);
  EXPECT_EQ(per_guard[Guard::kProject], 45);
  EXPECT_EQ(per_guard[Guard::kHook], 3);
  EXPECT_EQ(per_guard[Guard::kNone], 2);
}

// Every row answered through the whole application: without tokens each guarded route refuses
// with its own guard's code; with them, each request reaches the row's own handler (a stub
// names it), so no row is shadowed by another pattern.
class RouteDispatchTest : public ::testing::Test {
 protected:
  // Used for the address stored in the state and for the Host header of each request, so the two
  // agree by construction. Nothing in the fixture opens a socket on it; requests are passed to the
  // app as function calls.
  static constexpr uint16_t kPort = 43117;
  // The same string is written to the project row in SetUp and sent as the project token header,
  // so the two cannot drift apart. It consists of 64 characters.
  const std::string kProjectToken = std::string(64, 'b');

  // Runs before each test body on a newly constructed fixture, so the two dispatch tests share
  // neither database rows nor application. The address and the project row are in place before the
  // router is built on that state.
  void SetUp() override {
    test_state.state->api_address.set(app::state::SocketAddress{"127.0.0.1", kPort});
    auto conn = test_state.state->db->lock();
    // Gives the project token a project to belong to, which the mcp rows need in order to be
    // admitted. If the insert fails, ASSERT_TRUE leaves SetUp and GoogleTest skips the test body,
    // so there is one clear failure instead of one for each project row.
    ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('p1', 'P', 'g', '" +
                           kProjectToken + "')"));
    app = build_router(test_state.state);
  }

  // Turns a table row into a concrete request and runs it through the application, returning the
  // response directly. Only the method, path and headers are filled in; the body stays as a
  // default Request has it, so handlers that need input may well answer with an error, and the
  // callers have to accept that.
  Response call(const Row& row, std::vector<std::pair<std::string, std::string>> headers) {
    Request request;
    request.method = row.method;
    std::string path;
    std::string_view pattern = row.full_path;
    // Copies the pattern character by character and swaps each parameter for a fixed value. For
    // "/api/v1/internal/project/:id/architecture" the ':' adds "x1", the inner loop moves i to the
    // 'd' of "id", and the outer ++i lands on the '/', which is copied as usual. The result is
    // "/api/v1/internal/project/x1/architecture".
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == ':') {
        // The inner loop looks one character ahead and stops on the last letter of the name, not
        // on the '/'. Stopping on the slash itself would lose it, because the outer loop advances
        // once more. The bound check ends the scan for a parameter at the very end of the pattern,
        // such as "/task/:id".
        path += "x1";
        while (i + 1 < pattern.size() && pattern[i + 1] != '/') ++i;
      } else {
        path += pattern[i];
      }
    }
    // Both fields receive the complete path, prefix included, and no query string is attached.
    request.full_path = request.path = path;
    // Sent with every request, also with those that carry no token, so the only difference between
    // the two dispatch tests is the tokens.
    request.headers.add("Host", "127.0.0.1:" + std::to_string(kPort));
    for (auto& [name, value] : headers) request.headers.add(name, value);
    return app(request);
  }

  // Members are destroyed in reverse order of declaration: the app goes first, then the state it
  // was built on, then the log capture. Keep this order, so that the app does not outlive
  // test_state and the capture spans the lifetime of both.
  quorvane::testing::LogCapture logs;
  quorvane::testing::TestState test_state;
  App app;
};

// Sends each row without any token and expects the refusal that belongs to its guard. The body is
// compared as well as the status, because the three guards all answer 401 and only the error code
// tells which of them stood in front of the route.
TEST_F(RouteDispatchTest, EveryRowIsGuardedAsPublished) {
  for (const auto& row : kExpected) {
    // Adds the method and path to any failure inside this iteration; without it a failed check in
    // the loop would not say which row it came from. The checks are EXPECTs, so one bad row does
    // not hide the rows after it.
    SCOPED_TRACE(std::string(row.method) + " " + row.full_path);
    Response response = call(row, {});
    switch (row.guard) {
      case Guard::kLocal:
        EXPECT_EQ(response.status, 401);
        // The whole body is compared, message included, so a change to the wording, the file path
        // or the header name it mentions has to be repeated here.
        EXPECT_EQ(response.body, R"({"error":"missing_or_invalid_local_token","message":"send the local token (~/.quorvane/local-api.token) in the X-Quorvane-Local-Token header"})");
        break;
      case Guard::kProject:
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(response.body, R"({"error":"missing_project_token"})");
        break;
      case Guard::kHook:
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(response.body, R"({"error":"missing_or_invalid_hook_token"})");
        break;
      case Guard::kNone:
        // An open route may answer with any other status, since the request has no body and the
        // handler may reject it for that. Only a 401 would mean that a guard was put in front of
        // it.
        EXPECT_NE(response.status, 401);
        break;
    }
  }
}

// Sends each row with valid tokens and checks that the request gets past the guard and the router
// to the handler named in the row. How closely that is checked depends on the answer: a stub must
// give its exact name and health its exact body, while other handlers only have to avoid the
// refusals listed here. One app and one state serve the whole loop, so whatever a POST, PUT or
// DELETE row changes is still there for the rows after it.
TEST_F(RouteDispatchTest, EveryRowReachesItsOwnHandler) {
  for (const auto& row : kExpected) {
    SCOPED_TRACE(std::string(row.method) + " " + row.full_path);
    // All three tokens go with every request, so the loop need not choose by guard. The project
    // and hook tokens come from the fixture and the state, whereas the local one is a literal that
    // has to match the token the test state is set up with; if it did not, the internal rows would
    // fail the 401 check below.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Quorvane-Local-Token", std::string(64, 'a')},
        {"X-Quorvane-Project-Token", kProjectToken},
        {"X-Quorvane-Hook-Token", test_state.state->hook_secret}};
    Response response = call(row, headers);
    // Admitted, and neither a path nor a method the router failed to place (the router's own
    // 404 and 405 have empty bodies; a handler's "not found" has its error body).
    EXPECT_NE(response.status, 401);
    // A 404 with a body is accepted because the substituted id "x1" matches nothing SetUp inserts;
    // the only project it adds is "p1". A handler that looks the id up can thus rightly report
    // that it found nothing.
    EXPECT_FALSE(response.status == 404 && response.body.empty());
    EXPECT_NE(response.status, 405);
    // The pointer is wrapped in std::string so that == compares characters and not addresses.
    if (std::string(row.handler) == "api::routes::health") {
      EXPECT_EQ(response.body, R"({"status":"ok"})");
    }
    // A handler still to be built names itself, which shows that no other row's pattern took
    // the request.
    if (response.status == 501) {
      // With the last argument false, a body that is not JSON gives a discarded value instead of
      // an exception. That is why is_discarded() is the first condition: the lookups after it are
      // reached only for a parsed body.
      auto body = nlohmann::json::parse(response.body, nullptr, false);
      // The code and the message prefix together single out the stub answer, so a finished handler
      // that returns 501 for a reason of its own is not held to this text. The message is read as
      // a string only once the code has matched.
      if (!body.is_discarded() && body["error"]["code"] == "NOT_IMPLEMENTED" &&
          body["error"]["message"].get<std::string>().starts_with("endpoint not implemented yet: ")) {
        // Catches a wildcard that takes a fixed path. If "/changes/:id" received the GET for
        // "/changes/summary" and its handler were a stub, the message would end in
        // changes::get_change, while the row expects changes::change_summary.
        EXPECT_EQ(body["error"]["message"], std::string("endpoint not implemented yet: ") + row.handler);
      }
    }
  }
}

// Pins the stub's status and exact body. EveryRowReachesItsOwnHandler depends on this wording: if
// the code or prefix changed, its condition would stop matching and the handler names would
// quietly go unchecked, whereas this test would fail.
TEST(RouteTableTest, StubsAnswerNotImplementedNamingTheirHandler) {
  Request request;
  // not_built returns a handler, which is called here directly, with no router or guard in
  // between. The null state and default request show that the answer depends on nothing but the
  // name given to not_built.
  Response response = not_built("topology::list_topology")(nullptr, request);
  EXPECT_EQ(response.status, 501);
  EXPECT_EQ(response.body,
            R"({"error":{"code":"NOT_IMPLEMENTED","message":"endpoint not implemented yet: topology::list_topology"}})");
}

}  // namespace
}  // namespace quorvane::api::routes
