#include "api/handlers/hook_runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>

#include "api/handlers/runtime_fixture.h"
#include "app/state.h"
#include "context_engine/graph_snapshot.h"
#include "context_engine/resolver.h"
#include "db/context_edge.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "db/workspace.h"
#include "integrations/adapters.h"
#include "workflows/followups.h"
#include "workflows/spec_node_sync.h"
#include "workflows/drift/per_change.h"
#include "support/temp_dir.h"

namespace quorvane::api::handlers::hook_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(HookResponseBodyTest, SameBytesAsTheSerializer) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  struct Case {
    std::string label;
    HookResponse response;
  };
  const std::vector<Case> cases = {
      {"empty", {"", "allow", std::nullopt}},
      {"markdown with quotes and backslashes", {"## Rules\n### A \"b\"\nC:\\path\t\r\n", "warn", std::nullopt}},
      {"every ASCII byte, control characters and DEL included",
       {every_ascii, "allow", Notification{"info", every_ascii}}},
      {"notification", {"x", "warn", Notification{"warning", "High drift: src/a.rs is outside declared scope 'd1'"}}},
      {"non-ASCII text", {"caf\u00e9 \u2713 \U0001F600", "allow", Notification{"info", "\u00fcber"}}},
      {"invalid UTF-8 in the context", {std::string("ok \xff\xfe then \xc3"), "allow", std::nullopt}},
      {"invalid UTF-8 in a notification only", {"plain", "allow", Notification{"info", std::string("\xed\xa0\x80")}}},
  };
  // Texts are scanned a word at a time: each byte that matters, at every place within and across
  // words, in texts of every length around a word.
  std::vector<Case> placed = cases;
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f', '\x80', '\xff'}) {
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = special;
        placed.push_back({fmt::format("byte {:#x} at {} of {}", static_cast<unsigned char>(special), at, length),
                          {text, "allow", std::nullopt}});
      }
    }
  }
  for (const auto& test : placed) {
    SCOPED_TRACE(test.label);
    const std::string expected = nlohmann::ordered_json(test.response)
                                     .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    EXPECT_EQ(hook_response_body(test.response), expected);
  }
}

class HookRuntimeTest : public testing::RuntimeRoutesTest {};

TEST_F(HookRuntimeTest, SessionStartWithoutActiveProjectOpensASessionEvenForAnUnknownProject) {
  for (const std::string& body : {std::string(R"({"project_id":"nope"})"),
                                  std::string(R"({"workspace_id":null,"project_id":"nope","extra":1})")}) {
    auto response = send("POST", "/hook/session-start", body);
    ASSERT_EQ(response.status, 200) << response.body;
    std::string id = body_of(response)["session_id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Members in their fixed order, nulls written.
    EXPECT_EQ(response.body,
              R"({"session_id":")" + id + R"(","project_id":"nope","workspace_id":null,"context":"","notification":null})");
    auto session = t.state->sessions.get_session(id);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->workspace_id);
  }
  EXPECT_EQ(t.state->sessions.list_sessions().size(), 2u);
}

// Registers the project and makes it the member of a new workspace; answers the workspace's id.
std::string member_workspace(app::AppState& state, const std::string& project_id) {
  auto registry = state.registry_db->lock();
  EXPECT_TRUE(db::registry::register_projects(*registry, {{project_id, "Member"}}));
  auto workspace = db::workspace::create_workspace(*registry, "W", "");
  EXPECT_TRUE(workspace) << workspace.error();
  EXPECT_TRUE(db::workspace::add_workspace_project(*registry, workspace->id, project_id));
  return workspace->id;
}

TEST_F(HookRuntimeTest, SessionStartHandsOverTheProjectContextOncePerSession) {
  auto rule = node(project, "Naming", "rule", "project", "", "snake_case everywhere");
  auto standard = node(project, "Style", "standard", "project", "", "two spaces");
  node(other_project, "Elsewhere", "rule", "project", "", "not ours");

  const std::string ws = member_workspace(*t.state, project);
  auto first = post("/hook/session-start", {{"project_id", project}, {"workspace_id", ws}});
  ASSERT_EQ(first.status, 200) << first.body;
  json body = body_of(first);
  const std::string context = body["context"];
  const std::string expected_start = "## Rules\n### Naming\n" +
                                     context_engine::resolver::envelope(rule.id, "rule", "snake_case everywhere") +
                                     "\n## Standards\n### Style\n";
  EXPECT_TRUE(context.starts_with(expected_start)) << context;
  EXPECT_EQ(context.find("not ours"), std::string::npos);
  EXPECT_EQ(body["workspace_id"], ws);
  EXPECT_EQ(body["notification"], (json{{"level", "info"}, {"message", "Injected 2 context nodes for project"}}));

  const std::string id = body["session_id"];
  EXPECT_EQ(t.state->sessions.get_session(id)->injected_node_ids, (session::NodeIdSet{rule.id, standard.id}));
  auto events = send("GET", "/api/v1/internal/sessions/" + id + "/events");
  ASSERT_EQ(events.status, 200) << events.body;
  EXPECT_EQ(body_of(events)["injected_node_count"], 2);

  // Injection is per session: a second start gets everything again, under a new id.
  json second = body_of(post("/hook/session-start", {{"project_id", project}}));
  EXPECT_NE(second["session_id"], body["session_id"]);
  EXPECT_EQ(second["context"], body["context"]);
}

TEST_F(HookRuntimeTest, SessionStartIsScopedToTheActiveProject) {
  ASSERT_TRUE(t.state->watcher_manager->start(project, t.dir.path(), t.state->change_tx));
  auto refused = post("/hook/session-start", {{"project_id", other_project}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused)["error"]["code"], "FORBIDDEN");
  EXPECT_EQ(error_message(refused), "hook context is scoped to the active project");
  EXPECT_TRUE(t.state->sessions.list_sessions().empty());

  EXPECT_EQ(post("/hook/session-start", {{"project_id", project}}).status, 200);
  EXPECT_EQ(t.state->sessions.list_sessions().size(), 1u);
}

TEST_F(HookRuntimeTest, PreToolUseDeliversEachNodeOnceAndAdvisesAgainstTheDeclaredScope) {
  node(project, "House rule", "rule", "project", "", "be kind");
  auto login = node(project, "Login flow", "spec", "feature", "fix-the-login-flow", "tokens expire");
  map(project, "src/auth/**", login.id);
  auto billing = node(project, "Billing", "spec", "feature", "billing", "invoices");
  map(project, "src/billing/**", billing.id);
  const std::string id = start_session(project);

  // The project-level rule came with the session start; only the file's node is new.
  auto first = pre_tool_use(id, "src/auth/login.rs");
  ASSERT_EQ(first.status, 200) << first.body;
  json answer = body_of(first);
  EXPECT_EQ(answer["context"], "## Specs\n### Login flow\n" +
                                   context_engine::resolver::envelope(login.id, "spec", "tokens expire") + "\n");
  EXPECT_EQ(answer["action"], "allow");
  EXPECT_TRUE(answer["notification"].is_null());

  auto again = pre_tool_use(id, "src/auth/login.rs");
  EXPECT_EQ(again.body, R"({"context":"","action":"allow","notification":null})");

  auto declared = post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "Fix the login flow!"}});
  ASSERT_EQ(declared.status, 200) << declared.body;
  EXPECT_EQ(body_of(declared)["declared_scope"], "fix-the-login-flow");

  // Inside the scope: low drift. Nothing governs the readme: high drift, a warning.
  EXPECT_EQ(pre_tool_use(id, "src/auth/login.rs").body, R"({"context":"","action":"allow","notification":null})");
  json outside = body_of(pre_tool_use(id, "docs/readme.md"));
  EXPECT_EQ(outside["context"], "");
  EXPECT_EQ(outside["action"], "warn");
  EXPECT_EQ(outside["notification"],
            (json{{"level", "warning"},
                  {"message", "High drift: docs/readme.md is outside declared scope 'fix-the-login-flow'"}}));
  // Told once per session: the same file again brings no second warning.
  EXPECT_EQ(pre_tool_use(id, "docs/readme.md").body, R"({"context":"","action":"allow","notification":null})");
  // A governed file of another scope still brings its new context, with the advice beside it.
  json billing_answer = body_of(pre_tool_use(id, "src/billing/invoice.rs"));
  EXPECT_NE(billing_answer["context"].get<std::string>().find("### Billing"), std::string::npos);
  EXPECT_EQ(billing_answer["action"], "warn");
}

// A project whose nodes are all project level has no part a file could stray from: whatever the
// session declared, no drift is told.
TEST_F(HookRuntimeTest, AProjectOfProjectLevelNodesGivesNoDriftAdvice) {
  auto rule = node(project, "Style", "rule", "project", "", "tabs");
  map(project, "src/**", rule.id);
  const std::string id = start_session(project);
  ASSERT_EQ(post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "anything at all"}}).status, 200);
  for (const std::string target : {"src/a.rs", "docs/readme.md"}) {
    json answer = body_of(pre_tool_use(id, target));
    EXPECT_EQ(answer["action"], "allow") << target;
    EXPECT_TRUE(answer["notification"].is_null()) << target << ": " << answer.dump();
  }
}

// The advice reads the project's scope names from the held copy, which follows the nodes written
// through the API: a scope that comes to exist stops the "not a scope" hint on the network
// thread, and one removed brings it back.
TEST_F(HookRuntimeTest, TheScopeNamesOfTheAdviceFollowNodesWrittenThroughTheApi) {
  auto login = node(project, "Login flow", "spec", "feature", "auth", "tokens expire");
  map(project, "src/auth/**", login.id);
  const std::string id = start_session(project);
  context_engine::graph_snapshot::wait_for_builds();
  ASSERT_EQ(post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "billing"}}).status, 200);
  auto advice = [&](const std::string& target, bool network_thread) {
    on_network_thread = network_thread;
    auto answer = pre_tool_use(id, target);
    on_network_thread = false;
    EXPECT_FALSE(answer.retry_on_worker) << target;
    EXPECT_EQ(answer.status, 200) << answer.body;
    return body_of(answer)["notification"]["message"].get<std::string>();
  };
  const std::string hint = " (not a scope of this project; declare one of: 'auth')";

  EXPECT_EQ(advice("docs/a.md", true), "High drift: docs/a.md is outside declared scope 'billing'" + hint);
  auto created = post("/api/v1/internal/context-nodes",
                      {{"project_id", project}, {"name", "Billing"}, {"type", "rule"}, {"scope_level", "feature"},
                       {"scope_name", "billing"}, {"content", "invoices are final"}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(advice("docs/b.md", true), "High drift: docs/b.md is outside declared scope 'billing'");
  const std::string billing = body_of(created)["id"];
  ASSERT_EQ(send("DELETE", "/api/v1/internal/context-nodes/" + billing).status, 204);
  EXPECT_EQ(advice("docs/c.md", false), "High drift: docs/c.md is outside declared scope 'billing'" + hint);
}

TEST_F(HookRuntimeTest, AFailedPreToolUseLeavesTheSessionsContextUndelivered) {
  auto login = node(project, "Login flow", "spec", "feature", "auth", "tokens expire");
  map(project, "src/auth/**", login.id);
  // Billing depends on a node that neither the session start nor the login file's context
  // reaches; only the drift scoring against "billing" reads it.
  auto billing = node(project, "Billing", "spec", "feature", "billing", "invoices");
  auto stray = node(project, "Stray", "rule", "feature", "misc", "x");
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::context_edge::create_context_edge(*conn, billing.id, stray.id, "depends_on"));
  }
  const std::string id = start_session(project);
  ASSERT_EQ(post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "billing"}}).status, 200);

  // A row the drift scoring cannot read makes the advice fail after the context resolved.
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("UPDATE context_node SET scope_name = CAST('misc' AS BLOB) WHERE id = ?1", stray.id));
  }
  auto failed = pre_tool_use(id, "src/auth/login.rs");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_FALSE(t.state->sessions.get_session(id)->injected_node_ids.contains(login.id));

  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("UPDATE context_node SET scope_name = 'misc' WHERE id = ?1", stray.id));
  }
  json answer = body_of(pre_tool_use(id, "src/auth/login.rs"));
  EXPECT_NE(answer["context"].get<std::string>().find("### Login flow"), std::string::npos) << answer.dump();
  EXPECT_EQ(answer["action"], "warn");
}

TEST_F(HookRuntimeTest, PostToolUseRecordsEachTouchedFileOnce) {
  const std::string id = start_session(project);
  for (int i = 0; i < 2; ++i) {
    auto response = post_tool_use(id, "src/main.rs");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"context":"","action":"allow","notification":null})");
  }
  ASSERT_EQ(post_tool_use(id, "").status, 200);
  EXPECT_EQ(t.state->sessions.get_session(id)->touched_files, (std::set<std::string>{"", "src/main.rs"}));
}

TEST_F(HookRuntimeTest, MissingAndExpiredSessionsAnswerEachRoutesOwnError) {
  const std::string expired = start_session(project);
  age_session(expired, 3600s);
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  for (const auto& id : {unknown, expired}) {
    SCOPED_TRACE(id);
    auto pre = pre_tool_use(id, "a.rs");
    EXPECT_EQ(pre.status, 404);
    EXPECT_EQ(error_message(pre), "session not found");
    auto post_use = post_tool_use(id, "a.rs");
    EXPECT_EQ(post_use.status, 404);
    EXPECT_EQ(error_message(post_use), "session not found");
    auto events = send("GET", "/api/v1/internal/sessions/" + id + "/events");
    EXPECT_EQ(events.status, 404);
    EXPECT_EQ(error_message(events), "session not found");
    auto declared = post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "x"}});
    EXPECT_EQ(declared.status, 404);
    EXPECT_EQ(error_message(declared), "session not found: " + id);
  }
  EXPECT_TRUE(t.state->sessions.list_sessions().empty());
}

TEST_F(HookRuntimeTest, BodiesTheRequestLayerRefusesNeverReachTheHandlers) {
  struct Case {
    std::string path;
    std::string body;
    std::string content_type;
    int status;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"/hook/pre-tool-use", R"({"session_id":"s","tool":"t","target":"a"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/hook/pre-tool-use", R"({"session_id":"s","tool":"t"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `target`"},
      {"/hook/post-tool-use", R"({"session_id":"s","tool":"t","target":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: target: invalid type"},
      {"/hook/session-start", R"({"project_id":"p","project_id":"q"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `project_id`"},
      {"/hook/session-start", R"({"project_id":)", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"/hook/session-start", R"({"project_id":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: project_id: invalid type"},
      {"/hook/session-start", R"("p")", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto response = send("POST", c.path, c.body, c.content_type);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_TRUE(response.body.starts_with(c.text_start)) << response.body;
  }
  EXPECT_TRUE(t.state->sessions.list_sessions().empty());

  api::Request over;
  over.method = "POST";
  over.full_path = over.path = "/hook/pre-tool-use";
  over.headers.add("Host", "127.0.0.1:" + std::to_string(kPort));
  over.headers.add("Content-Type", "application/json");
  over.headers.add("X-Quorvane-Hook-Token", t.state->hook_secret);
  over.body_over_limit = true;
  auto refused = app(over);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(HookRuntimeTest, OnANetworkThreadTheToolUseHooksAnswerFromMemoryOrAskForAWorker) {
  node(project, "House rule", "rule", "project", "", "be kind");
  auto login = node(project, "Login flow", "spec", "feature", "auth", "tokens expire");
  map(project, "src/auth/**", login.id);
  const std::string first = start_session(project);  // has the project's graph read into memory
  const std::string second = start_session(project);
  context_engine::graph_snapshot::wait_for_builds();
  for (const auto& id : {first, second}) {
    ASSERT_EQ(post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "billing"}}).status, 200);
  }

  // The graph is held: the network thread answers what a worker answers.
  on_network_thread = true;
  auto inline_answer = pre_tool_use(first, "src/auth/login.rs");
  ASSERT_FALSE(inline_answer.retry_on_worker);
  on_network_thread = false;
  auto worker_answer = pre_tool_use(second, "src/auth/login.rs");
  EXPECT_EQ(inline_answer.status, 200);
  EXPECT_EQ(inline_answer.body, worker_answer.body);
  EXPECT_NE(inline_answer.body.find("tokens expire"), std::string::npos) << inline_answer.body;
  EXPECT_EQ(body_of(inline_answer)["action"], "warn");
  EXPECT_TRUE(t.state->sessions.get_session(first)->injected_node_ids.contains(login.id));

  // After a write to the graph nothing is held at the new state: the hook asks for a worker
  // and leaves the session as it was; the worker's run reads the graph again.
  auto fresh = node(project, "Tokens", "rule", "feature", "auth", "rotate them");
  on_network_thread = true;
  auto asked = pre_tool_use(first, "src/auth/login.rs");
  EXPECT_TRUE(asked.retry_on_worker);
  EXPECT_FALSE(t.state->sessions.get_session(first)->injected_node_ids.contains(fresh.id));
  on_network_thread = false;
  auto answered = pre_tool_use(first, "src/auth/login.rs");
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_NE(answered.body.find("rotate them"), std::string::npos) << answered.body;
  on_network_thread = true;
  auto again = pre_tool_use(second, "src/auth/login.rs");
  ASSERT_FALSE(again.retry_on_worker);
  EXPECT_NE(again.body.find("rotate them"), std::string::npos) << again.body;

  // A workspace session's context comes from the registry too: always a worker's work.
  ASSERT_TRUE(t.state->registry_db);
  on_network_thread = false;
  const std::string in_workspace =
      body_of(post("/hook/session-start", {{"project_id", project}, {"workspace_id", member_workspace(*t.state, project)}}))["session_id"];
  on_network_thread = true;
  EXPECT_TRUE(pre_tool_use(in_workspace, "src/auth/login.rs").retry_on_worker);

  // After the tool the file is read and checked: a worker's work, and nothing changes first.
  auto touched = post_tool_use(first, "src/auth/login.rs");
  EXPECT_TRUE(touched.retry_on_worker);
  EXPECT_TRUE(t.state->sessions.get_session(first)->touched_files.empty());
  on_network_thread = false;
  EXPECT_EQ(post_tool_use(first, "src/auth/login.rs").status, 200);
  EXPECT_EQ(t.state->sessions.get_session(first)->touched_files, (std::set<std::string>{"src/auth/login.rs"}));
}


// While other clients write a project's graph through the API, each write brings the held copy
// up to date with its own changes: the hooks that follow answer from memory on the network
// thread instead of each waiting for a worker to catch the copy up. A write whose transaction
// is still open (and may yet roll back) publishes nothing.
TEST_F(HookRuntimeTest, GraphWritesThroughTheApiKeepTheHeldCopyCurrentForTheNetworkThread) {
  auto login = node(project, "Login flow", "spec", "feature", "auth", "tokens expire");
  map(project, "src/auth/**", login.id);
  // Sessions start before the writes: starting one reads the graph on a worker.
  std::vector<std::string> sessions;
  for (int i = 0; i < 5; ++i) sessions.push_back(start_session(project));
  context_engine::graph_snapshot::wait_for_builds();
  ASSERT_EQ(pre_tool_use(sessions.back(), "src/auth/login.rs").status, 200);

  struct Case {
    std::string label;
    std::function<void()> write;
    std::string target;
    std::string expected;  // a text of the context the hook hands over
  };
  std::string billing_id;
  const std::vector<Case> cases = {
      {"a node created",
       [&] {
         auto created = post("/api/v1/internal/context-nodes",
                             {{"project_id", project}, {"name", "Billing"}, {"type", "rule"},
                              {"scope_level", "feature"}, {"scope_name", "billing"}, {"content", "invoices are final"}});
         ASSERT_EQ(created.status, 201) << created.body;
         billing_id = body_of(created)["id"];
       },
       "src/auth/a.rs", ""},
      {"a mapping created",
       [&] {
         auto mapped = post("/api/v1/internal/file-mappings",
                            {{"project_id", project}, {"glob_pattern", "src/billing/**"}, {"context_node_id", billing_id}});
         ASSERT_EQ(mapped.status, 201) << mapped.body;
       },
       "src/billing/invoice.rs", "invoices are final"},
      {"a node updated",
       [&] {
         ASSERT_EQ(send("PUT", "/api/v1/internal/context-nodes/" + billing_id,
                        nlohmann::json{{"content", "invoices are never edited"}}.dump())
                       .status,
                   200);
       },
       "src/billing/refund.rs", "invoices are never edited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    on_network_thread = false;
    c.write();
    on_network_thread = true;
    auto answer = pre_tool_use(sessions[&c - cases.data()], c.target);
    ASSERT_FALSE(answer.retry_on_worker);
    ASSERT_EQ(answer.status, 200) << answer.body;
    if (!c.expected.empty()) {
      EXPECT_NE(answer.body.find(c.expected), std::string::npos) << answer.body;
    }
  }

  // A change not committed yet is not published, and rolled back leaves the copy as it was.
  on_network_thread = false;
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("BEGIN"));
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, project, "phantom/**", login.id));
    context_engine::graph_snapshot::refresh_held(*conn, project);
    ASSERT_TRUE(conn->exec("ROLLBACK"));
  }
  on_network_thread = true;
  auto after_rollback = pre_tool_use(sessions[3], "phantom/a.rs");
  ASSERT_FALSE(after_rollback.retry_on_worker);
  EXPECT_EQ(body_of(after_rollback)["context"], "");
  on_network_thread = false;
}
// A writer brings the held copy up to its own changes inside its transaction and publishes it
// as soon as the commit lands: while it prepares, the hooks answer from the copy of the state
// committed before it; between the commit and the publication the prepared copy answers them,
// still on the network thread. A copy prepared for a transaction that rolled back is never
// published.
TEST_F(HookRuntimeTest, AWritersCopyIsPreparedBeforeItsCommitAndPublishedOnceItLands) {
  auto login = node(project, "Login flow", "spec", "feature", "auth", "tokens expire");
  map(project, "src/auth/**", login.id);
  std::vector<std::string> sessions;
  for (int i = 0; i < 6; ++i) sessions.push_back(start_session(project));
  context_engine::graph_snapshot::wait_for_builds();
  on_network_thread = true;
  ASSERT_FALSE(pre_tool_use(sessions[0], "src/auth/a.rs").retry_on_worker);

  struct Case {
    std::string label;
    bool commit;
    std::string glob, content, target;
  };
  const std::vector<Case> cases = {
      {"committed", true, "src/billing/**", "invoices are final", "src/billing/invoice.rs"},
      {"rolled back", false, "phantom/**", "never stored", "phantom/a.rs"},
  };
  std::size_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    context_engine::graph_snapshot::PreparedCopy prepared;
    {
      auto conn = t.state->db->lock();
      ASSERT_TRUE(conn->exec("BEGIN"));
      auto made = db::context_node::create_context_node(
          *conn, {.project_id = project, .name = c.label, .type = "rule", .scope_level = "feature",
                  .scope_name = "other", .content = c.content});
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, project, c.glob, made->id));
      prepared = context_engine::graph_snapshot::prepare_held(*conn, project);
      ASSERT_TRUE(prepared.snapshot);
      // Prepared, not published: the hooks answer from the committed state, from memory.
      auto meanwhile = pre_tool_use(sessions[next++], c.target);
      ASSERT_FALSE(meanwhile.retry_on_worker);
      EXPECT_EQ(body_of(meanwhile)["context"], "");
      ASSERT_TRUE(conn->exec(c.commit ? "COMMIT" : "ROLLBACK"));
    }
    if (c.commit) {
      // Landed, not published yet: the prepared copy answers, on the network thread.
      auto landed = pre_tool_use(sessions[next++], c.target);
      ASSERT_FALSE(landed.retry_on_worker);
      EXPECT_NE(body_of(landed)["context"].get<std::string>().find(c.content), std::string::npos) << landed.body;
      context_engine::graph_snapshot::publish_prepared(std::move(prepared));
    }
    auto after = pre_tool_use(sessions[next++], c.target);
    ASSERT_FALSE(after.retry_on_worker);
    EXPECT_EQ(body_of(after)["context"].get<std::string>().find(c.content) != std::string::npos, c.commit)
        << after.body;
  }
  // Outside a write transaction nothing is prepared.
  {
    auto conn = t.state->db->lock();
    EXPECT_FALSE(context_engine::graph_snapshot::prepare_held(*conn, project).snapshot);
  }
  on_network_thread = false;
}

// The writers of many graph rows at once that users meet, each through its route: an import's
// apply (a scan's findings become nodes and mappings) and a project update that replaces its
// constraints (one rule node and its mappings each). Each brings the hooks' held copy up to its rows before its
// commit and publishes it as the commit lands: the first hook after it finds the copy current on
// the network thread, where a copy behind its state would send it to a worker to apply them all.
TEST_F(HookRuntimeTest, BulkWritersHandTheHooksACopyAlreadyCurrent) {
  auto login = node(project, "Login flow", "spec", "feature", "auth", "tokens expire");
  map(project, "src/auth/**", login.id);
  std::vector<std::string> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(start_session(project));
  context_engine::graph_snapshot::wait_for_builds();
  on_network_thread = true;
  ASSERT_FALSE(pre_tool_use(sessions[0], "src/auth/a.rs").retry_on_worker);
  on_network_thread = false;

  constexpr int kRows = 150;
  struct Case {
    std::string label;
    std::function<void()> write;
    std::string target;
    std::string expected;  // a text of the context the hook hands over
  };
  const std::vector<Case> cases = {
      {"an import applied",
       [&] {
         {
           auto conn = t.state->db->lock();
           for (int k = 0; k < kRows; ++k) {
             auto item = db::project_import::create_ingestion_item(
                 *conn, {.project_id = project, .scan_id = "scan-1", .category = "doc",
                         .source_path = fmt::format("docs/{}.md", k), .title = fmt::format("Doc {}", k),
                         .content = fmt::format("imported doc {}", k), .scope_level = "feature",
                         .scope_name = fmt::format("doc-{}", k)});
             ASSERT_TRUE(item) << item.error();
             ASSERT_TRUE(db::project_import::update_ingestion_item_status(*conn, item->id, "accepted", std::nullopt));
           }
         }
         auto applied = post("/api/v1/internal/import/apply", {{"project_id", project}, {"scan_id", "scan-1"}});
         ASSERT_EQ(applied.status, 200) << applied.body;
         ASSERT_EQ(body_of(applied)["nodes_created"], kRows);
       },
       "docs/77.md", "imported doc 77"},
      {"constraints replaced",
       [&] {
         // The spec-node sync as the application runs it, for this write only.
         struct WiredSync {
           app::AppState& state;
           std::shared_ptr<const workflows::followups::Steps> before = state.followup_steps.load();
           explicit WiredSync(app::AppState& of) : state(of) {
             auto steps = *before;
             steps.sync_spec_nodes = nullptr;
             state.followup_steps = std::make_shared<const workflows::followups::Steps>(std::move(steps));
           }
           ~WiredSync() { state.followup_steps = before; }
         } wired{*t.state};
         // Project-level rules come with every bundle: few enough that the answer stays short
         // enough for the network thread to write it.
         json constraints = json::array();
         for (int k = 0; k < 40; ++k) constraints.push_back(fmt::format("Constraint number {} holds", k));
         auto updated = send("PUT", "/api/v1/internal/project/" + project,
                             json{{"constraints", constraints.dump()}}.dump());
         ASSERT_EQ(updated.status, 200) << updated.body;
       },
       "src/auth/b.rs", "Constraint number 39 holds"},
  };
  std::size_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.write();
    on_network_thread = true;
    auto answer = pre_tool_use(sessions[next++], c.target);
    on_network_thread = false;
    ASSERT_FALSE(answer.retry_on_worker) << "the copy was left behind the write";
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(body_of(answer)["context"].get<std::string>().find(c.expected), std::string::npos) << answer.body;
  }
}

TEST_F(HookRuntimeTest, AHeldCopyWhoseRowsNoLongerHoldItsNodesNeverHandsOverAnotherNodesContent) {
  auto login = node(project, "Login flow", "spec", "feature", "auth", "tokens expire");
  auto billing = node(project, "Billing", "spec", "feature", "billing", "invoices");
  map(project, "src/auth/**", login.id);
  map(project, "src/billing/**", billing.id);
  const std::string first = start_session(project);
  context_engine::graph_snapshot::wait_for_builds();
  on_network_thread = true;
  auto held = pre_tool_use(first, "src/auth/login.rs");
  ASSERT_FALSE(held.retry_on_worker);
  EXPECT_NE(held.body.find("tokens expire"), std::string::npos) << held.body;

  // The two rows change places (as a rebuild of the file by another program may do); nothing
  // the copy tracks changed, so it still names the old places.
  {
    auto conn = t.state->db->lock();
    auto row_of = [&](const std::string& id) {
      return conn->query_optional_int64("SELECT rowid FROM context_node WHERE id = ?1", id).value().value();
    };
    const int64_t login_row = row_of(login.id), billing_row = row_of(billing.id);
    for (const auto& [id, row] : {std::pair{login.id, int64_t{-1}}, std::pair{billing.id, login_row},
                                  std::pair{login.id, billing_row}}) {
      ASSERT_TRUE(conn->exec(fmt::format("UPDATE context_node SET rowid = {} WHERE id = '{}'", row, id)));
    }
  }
  const std::string second = start_session(project);
  for (const auto& [target, own, other] : {std::tuple{"src/auth/login.rs", "tokens expire", "invoices"},
                                           std::tuple{"src/billing/bill.rs", "invoices", "tokens expire"}}) {
    SCOPED_TRACE(target);
    on_network_thread = true;
    auto inline_answer = pre_tool_use(second, target);
    if (!inline_answer.retry_on_worker) {
      EXPECT_EQ(inline_answer.body.find(other), std::string::npos) << inline_answer.body;
      EXPECT_NE(inline_answer.body.find(own), std::string::npos) << inline_answer.body;
      continue;
    }
    on_network_thread = false;
    auto answer = pre_tool_use(second, target);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find(own), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(other), std::string::npos) << answer.body;
  }
  EXPECT_TRUE(t.state->sessions.get_session(second)->injected_node_ids.contains(login.id));
  EXPECT_TRUE(t.state->sessions.get_session(second)->injected_node_ids.contains(billing.id));
}

// A trace sink hears of each pre-tool-use answered, with the thread that answered it and phases
// that add up to no more than its whole; an attempt on a network thread that asks for a worker
// is not a hook answered. Without a sink nothing is heard.
TEST_F(HookRuntimeTest, ATraceSinkHearsWhereEachAnsweredHookSpentItsTime) {
  auto login = node(project, "Login flow", "spec", "feature", "auth", "tokens expire");
  map(project, "src/auth/**", login.id);
  const std::string id = start_session(project);
  context_engine::graph_snapshot::wait_for_builds();

  std::vector<HookTrace> traces;
  std::mutex traces_mutex;
  set_hook_trace_sink([&](const HookTrace& trace) {
    std::lock_guard lock(traces_mutex);
    traces.push_back(trace);
  });
  struct Case {
    std::string label;
    bool network_thread;
    std::function<void()> before;
    std::size_t traced;  // traces heard after the call
    bool on_worker;
  };
  const std::vector<Case> cases = {
      {"answered on a network thread from the held copy", true, [] {}, 1, false},
      {"a network thread asks for a worker after a write", true,
       [&] { node(project, "Tokens", "rule", "feature", "auth", "rotate them"); }, 1, false},
      {"answered on a worker", false, [] {}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.before();
    on_network_thread = c.network_thread;
    auto answer = pre_tool_use(id, "src/auth/login.rs");
    on_network_thread = false;
    std::lock_guard lock(traces_mutex);
    ASSERT_EQ(traces.size(), c.traced) << answer.body;
    const HookTrace& last = traces.back();
    EXPECT_EQ(last.on_worker, c.on_worker);
    EXPECT_GT(last.total_us, 0);
    const double phases = last.lease_us + last.snapshot_us + last.plan_us + last.session_us + last.serialise_us;
    EXPECT_LE(phases, last.total_us * 1.001 + 1);
    for (double phase : {last.lease_us, last.snapshot_us, last.plan_us, last.session_us, last.serialise_us}) {
      EXPECT_GE(phase, 0);
    }
  }
  set_hook_trace_sink(nullptr);
  ASSERT_EQ(pre_tool_use(id, "src/auth/other.rs").status, 200);
  EXPECT_EQ(traces.size(), 2u);
}

TEST_F(HookRuntimeTest, HooksDoNotWaitForAWriterHoldingTheMainDatabase) {
  ASSERT_TRUE(t.state->hook_db);
  auto login = node(project, "Login flow", "spec", "feature", "auth", "tokens expire");
  map(project, "src/auth/**", login.id);
  const std::string id = start_session(project);
  ASSERT_EQ(post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "auth"}}).status, 200);

  // Declared before the writer's guard, so a hook that did wait is let go before its future is
  // destroyed.
  std::future<api::Response> pending, started;
  // The writer holds the main connection's lock inside an open write transaction.
  auto writer = t.state->db->lock();
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer->execute("UPDATE context_node SET content = 'rewritten' WHERE id = ?1", login.id));
  pending = std::async(std::launch::async, [&] { return pre_tool_use(id, "src/auth/login.rs"); });
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the hook waited for the writer";
  auto answer = body_of(pending.get());
  // The last committed state: the write in progress is not seen.
  EXPECT_NE(answer["context"].get<std::string>().find("tokens expire"), std::string::npos) << answer.dump();
  EXPECT_EQ(answer["action"], "allow");
  started = std::async(std::launch::async, [&] { return post("/hook/session-start", {{"project_id", project}}); });
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(started.get().status, 200);
  ASSERT_TRUE(writer->exec("ROLLBACK"));
}

class AgentKeyHookTest : public HookRuntimeTest {
 protected:
  void SetUp() override {
    HookRuntimeTest::SetUp();
    rule = node(project, "House rule", "rule", "project", "", "be kind");
    login = node(project, "Login flow", "spec", "feature", "auth", "tokens expire");
    map(project, "src/auth/**", login.id);
  }
  api::Response keyed(const std::string& path, const std::string& key, const std::string& target) {
    return post(path, {{"project_id", project}, {"agent_session_id", key}, {"tool", "Edit"}, {"target", target}});
  }
  // Gives the project a root on disk: the temporary folder's "repo".
  std::filesystem::path give_root() {
    const std::filesystem::path root = t.dir.path() / "repo";
    std::filesystem::create_directories(root / "src" / "auth");
    auto conn = t.state->db->lock();
    EXPECT_TRUE(db::project_import::create_repo_connection(*conn, project, root.string()));
    return root;
  }
  db::context_node::ContextNode rule, login;
};

TEST_F(AgentKeyHookTest, AnUnknownKeyStartsASessionThatTheKeyThenNames) {
  auto first = keyed("/hook/pre-tool-use", "agent-1", "src/auth/login.ts");
  ASSERT_EQ(first.status, 200) << first.body;
  // The new session has had no session start: the project's rule comes with the file's spec.
  const std::string context = body_of(first)["context"];
  EXPECT_NE(context.find("be kind"), std::string::npos) << context;
  EXPECT_NE(context.find("tokens expire"), std::string::npos) << context;
  auto session_id = t.state->sessions.find_agent_session(project, "agent-1");
  ASSERT_TRUE(session_id);
  EXPECT_EQ(t.state->sessions.get_session(*session_id)->injected_node_ids,
            (session::NodeIdSet{rule.id, login.id}));

  EXPECT_EQ(keyed("/hook/pre-tool-use", "agent-1", "src/auth/login.ts").body,
            R"({"context":"","action":"allow","notification":null})");
  ASSERT_EQ(keyed("/hook/post-tool-use", "agent-1", "src/auth/login.ts").status, 200);
  EXPECT_EQ(t.state->sessions.get_session(*session_id)->touched_files, (std::set<std::string>{"src/auth/login.ts"}));
  EXPECT_EQ(t.state->sessions.list_sessions().size(), 1u);

  // A post-tool-use of an unknown key starts one too and records its file.
  ASSERT_EQ(keyed("/hook/post-tool-use", "agent-2", "README.md").status, 200);
  auto second = t.state->sessions.find_agent_session(project, "agent-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(t.state->sessions.get_session(*second)->touched_files, (std::set<std::string>{"README.md"}));
}

TEST_F(AgentKeyHookTest, ASessionStartWithAKeyIsTheSessionItsToolHooksUse) {
  auto started = post("/hook/session-start", {{"project_id", project}, {"agent_session_id", "agent-1"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = body_of(started)["session_id"];
  EXPECT_EQ(t.state->sessions.find_agent_session(project, "agent-1"), id);
  // The rule came with the start; the file brings only its spec.
  json answer = body_of(keyed("/hook/pre-tool-use", "agent-1", "src/auth/login.ts"));
  EXPECT_EQ(answer["context"].get<std::string>().find("be kind"), std::string::npos) << answer.dump();
  EXPECT_NE(answer["context"].get<std::string>().find("tokens expire"), std::string::npos) << answer.dump();

  // Starting again without saying it continues (a new conversation under the same key) hands
  // everything over again to a new session.
  json again = body_of(post("/hook/session-start", {{"project_id", project}, {"agent_session_id", "agent-1"}}));
  EXPECT_NE(again["session_id"], id);
  EXPECT_NE(again["context"].get<std::string>().find("be kind"), std::string::npos);
  EXPECT_FALSE(t.state->sessions.get_session(id));
  EXPECT_EQ(t.state->sessions.list_sessions().size(), 1u);
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A resumed conversation (Claude Code's --continue, Codex's resume) holds all it was told: it
// keeps its session and hears nothing twice. A compacted one keeps its session too and hears
// again, once, what its summary may have lost: its intent, the project's context and the context
// of the files it worked on.
TEST_F(AgentKeyHookTest, AResumedOrCompactedConversationContinuesItsSession) {
  auto start = [&](const std::string& key, const std::string& source) {
    return post("/hook/session-start",
                {{"project_id", project}, {"agent_session_id", key}, {"source", source}, {"agent", "claude-code"}});
  };
  auto first = start("claude-code:c1", "startup");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = body_of(first)["session_id"];
  ASSERT_EQ(post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "fix the auth login"}}).status,
            200);
  EXPECT_NE(body_of(keyed("/hook/pre-tool-use", "claude-code:c1", "src/auth/login.ts"))["context"].get<std::string>().find(
                "tokens expire"),
            std::string::npos);

  auto resumed = start("claude-code:c1", "resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  const json resumed_body = body_of(resumed);
  EXPECT_EQ(resumed_body["session_id"], id);
  EXPECT_EQ(resumed_body["context"], "");
  EXPECT_EQ(resumed_body["notification"], nullptr);
  EXPECT_EQ(resumed_body["continued"], "resume");
  EXPECT_EQ(keyed("/hook/pre-tool-use", "claude-code:c1", "src/auth/login.ts").body,
            R"({"context":"","action":"allow","notification":null})");
  EXPECT_EQ(t.state->sessions.get_session(id)->declared_intent, "fix the auth login");

  // A file the session worked on (edited): its rules are in play.
  ASSERT_EQ(keyed("/hook/post-tool-use", "claude-code:c1", "src/auth/login.ts").status, 200);
  auto compacted = start("claude-code:c1", "compact");
  ASSERT_EQ(compacted.status, 200) << compacted.body;
  const json compacted_body = body_of(compacted);
  EXPECT_EQ(compacted_body["session_id"], id);
  EXPECT_EQ(compacted_body["continued"], "compact");
  const std::string kept = compacted_body["context"];
  EXPECT_TRUE(kept.starts_with("Your intent declared in this Quorvane session still holds")) << kept;
  EXPECT_NE(kept.find("fix the auth login"), std::string::npos) << kept;
  EXPECT_EQ(count_of(kept, "be kind"), 1u) << kept;
  EXPECT_EQ(count_of(kept, "tokens expire"), 1u) << kept;
  // Given once: neither the file nor another of the folder brings them again.
  for (const char* file : {"src/auth/login.ts", "src/auth/session.ts"}) {
    EXPECT_EQ(body_of(keyed("/hook/pre-tool-use", "claude-code:c1", file))["context"], "") << file;
  }
  EXPECT_EQ(t.state->sessions.list_sessions().size(), 1u);

  // A resume or compaction whose key names no live session (never seen, or idle past its hour)
  // is a start like any other.
  age_session(id, std::chrono::seconds(3600));
  for (const auto& [key, source] : {std::pair{"claude-code:c1", "resume"}, std::pair{"claude-code:c2", "compact"}}) {
    SCOPED_TRACE(key);
    json fresh = body_of(start(key, source));
    EXPECT_NE(fresh["session_id"], id);
    EXPECT_FALSE(fresh.contains("continued"));
    EXPECT_NE(fresh["context"].get<std::string>().find("be kind"), std::string::npos);
  }
}

// A rule edited on the page while an agent works: the next touch of a file it governs carries
// its new text, once; a rule deleted or turned off is said, once, to no longer apply, and only
// to the sessions that were given it.
TEST_F(AgentKeyHookTest, ARuleChangedMidSessionIsToldAgainAndARemovedOneIsSaidToNoLongerApply) {
  auto other_rule = node(project, "Audit rule", "rule", "feature", "auth", "log every login");
  map(project, "src/auth/**", other_rule.id);
  auto context_of = [&](const std::string& key, const std::string& file) {
    return body_of(keyed("/hook/pre-tool-use", key, file))["context"].get<std::string>();
  };
  ASSERT_NE(context_of("claude-code:a", "src/auth/login.ts").find("tokens expire"), std::string::npos);
  ASSERT_NE(context_of("claude-code:b", "README.md").find("be kind"), std::string::npos);  // never met the spec

  ASSERT_EQ(send("PUT", "/api/v1/internal/context-nodes/" + login.id, json{{"content", "tokens last an hour"}}.dump())
                .status,
            200);
  const std::string edited = context_of("claude-code:a", "src/auth/session.ts");
  EXPECT_NE(edited.find("tokens last an hour"), std::string::npos) << edited;
  EXPECT_EQ(edited.find("tokens expire"), std::string::npos) << edited;
  EXPECT_EQ(edited.find("be kind"), std::string::npos) << "an unchanged rule came again: " << edited;
  EXPECT_EQ(context_of("claude-code:a", "src/auth/login.ts"), "");

  struct Case {
    std::string label;
    std::function<int()> remove;
    std::string name, id;
  };
  const Case cases[] = {
      {"turned off",
       [&] { return send("PUT", "/api/v1/internal/context-nodes/" + other_rule.id, json{{"active", false}}.dump()).status; },
       "Audit rule", other_rule.id},
      {"deleted", [&] { return send("DELETE", "/api/v1/internal/context-nodes/" + login.id).status; }, "Login flow",
       login.id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.remove() / 100, 2);
    const std::string told = context_of("claude-code:a", "src/other/x.ts");
    const std::string notice = "No longer in force: \"" + c.name + "\" (source=\"" + c.id + "\")";
    EXPECT_TRUE(told.starts_with(notice)) << told;
    EXPECT_EQ(context_of("claude-code:a", "src/other/y.ts").find("No longer in force"), std::string::npos);
    // A session never given it hears nothing of it.
    EXPECT_EQ(context_of("claude-code:b", "src/other/x.ts").find("No longer in force"), std::string::npos);
  }
}

TEST_F(AgentKeyHookTest, RefusalsOfKeyedCalls) {
  struct Case {
    std::string label;
    std::string path;
    json body;
    int status;
    std::string text;
  };
  const std::string long_text(kMaxTargetBytes + 1, 'a');
  const std::vector<Case> cases = {
      {"no session named", "/hook/pre-tool-use", {{"tool", "Edit"}, {"target", "a"}}, 422,
       "Failed to deserialize the JSON body into the target type: missing field `session_id`"},
      {"a key without its project", "/hook/post-tool-use", {{"agent_session_id", "k"}, {"tool", "Edit"}, {"target", "a"}},
       422, "Failed to deserialize the JSON body into the target type: missing field `project_id`"},
      {"a target too long", "/hook/pre-tool-use",
       {{"project_id", "p"}, {"agent_session_id", "k"}, {"tool", "Edit"}, {"target", long_text}}, 400,
       "target exceeds maximum size of 4096 bytes"},
      {"a target too long to record", "/hook/post-tool-use",
       {{"session_id", "s"}, {"tool", "Edit"}, {"target", long_text}}, 400, "target exceeds maximum size of 4096 bytes"},
      {"a key too long", "/hook/post-tool-use",
       {{"project_id", "p"}, {"agent_session_id", long_text}, {"tool", "Edit"}, {"target", "a"}}, 400,
       "agent_session_id exceeds maximum size of 4096 bytes"},
      {"a key too long to start", "/hook/session-start", {{"project_id", "p"}, {"agent_session_id", long_text}}, 400,
       "agent_session_id exceeds maximum size of 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto response = post(c.path, c.body);
    EXPECT_EQ(response.status, c.status) << c.label << ": " << response.body;
    if (c.status == 422) {
      EXPECT_EQ(response.body, c.text) << c.label;
    } else {
      EXPECT_EQ(error_message(response), c.text) << c.label;
    }
  }
  EXPECT_TRUE(t.state->sessions.list_sessions().empty());

  // Another project's watchers are active: a key starts no session for this one.
  ASSERT_TRUE(t.state->watcher_manager->start(other_project, t.dir.path(), t.state->change_tx));
  auto refused = keyed("/hook/pre-tool-use", "agent-1", "src/auth/login.ts");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_message(refused), "hook context is scoped to the active project");
  EXPECT_TRUE(t.state->sessions.list_sessions().empty());
}

TEST_F(AgentKeyHookTest, AbsoluteTargetsCountOnlyUnderTheProjectRoot) {
  const std::filesystem::path root = give_root();
  const std::string id = start_session(project);
  ASSERT_EQ(post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "auth"}}).status, 200);

  json inside = body_of(pre_tool_use(id, (root / "src/auth/login.ts").string()));
  EXPECT_NE(inside["context"].get<std::string>().find("tokens expire"), std::string::npos) << inside.dump();
  EXPECT_EQ(inside["action"], "allow");

  // Outside the root: no context and no warning, though nothing maps it and a scope is declared.
  const std::string elsewhere = (t.dir.path() / "elsewhere" / "notes.md").string();
  EXPECT_EQ(pre_tool_use(id, elsewhere).body, R"({"context":"","action":"allow","notification":null})");
  // A relative path outside every mapping still gets its warning.
  EXPECT_EQ(body_of(pre_tool_use(id, "docs/readme.md"))["action"], "warn");

  ASSERT_EQ(post_tool_use(id, (root / "src/auth/login.ts").string()).status, 200);
  ASSERT_EQ(post_tool_use(id, elsewhere).status, 200);
  EXPECT_EQ(t.state->sessions.get_session(id)->touched_files, (std::set<std::string>{"src/auth/login.ts"}));

  // Through an agent's key the same.
  json keyed_answer = body_of(keyed("/hook/pre-tool-use", "agent-1", (root / "src/auth/login.ts").string()));
  EXPECT_NE(keyed_answer["context"].get<std::string>().find("tokens expire"), std::string::npos);
}

// A session whose folder is not the project's (the repository moved or copied with the hook
// commands in its files) is refused at its start, once, with the project's folder and how to give
// it the new one; a session in the project's folder or below it is served.
TEST_F(AgentKeyHookTest, ASessionOutsideTheProjectsFolderIsToldOnceWhereTheProjectIs) {
  const std::filesystem::path root = give_root();
  const std::filesystem::path moved = t.dir.path() / "moved";
  std::filesystem::create_directories(moved / ".claude");
  std::filesystem::create_directories(moved / "src" / "auth");
  auto start = [&](const std::filesystem::path& cwd) {
    return post("/hook/session-start", {{"project_id", project}, {"agent_session_id", "claude-code:s"}, {"cwd", cwd.string()}});
  };
  struct Case {
    std::string label;
    std::filesystem::path cwd;
    int status;
  };
  // A folder whose parent holds an agent's own folder, as a home folder holds ~/.claude.
  const std::filesystem::path under_home = t.dir.path() / "home" / "notes";
  std::filesystem::create_directories(t.dir.path() / "home" / ".claude");
  std::filesystem::create_directories(under_home);
  const std::vector<Case> cases = {
      {"the project's folder", root, 200},
      {"a folder below it", root / "src" / "auth", 200},
      {"a copy elsewhere", moved, 403},
      {"a folder below the copy", moved / "src" / "auth", 403},
      {"a folder below one holding .claude", under_home, 403},
  };
  for (const auto& c : cases) {
    auto answer = start(c.cwd);
    ASSERT_EQ(answer.status, c.status) << c.label << ": " << answer.body;
    if (c.status == 200) continue;
    EXPECT_EQ(error_message(answer), "hook context is scoped to the project's folder") << c.label;
    const std::string told = body_of(answer)["notification"]["message"];
    EXPECT_EQ(body_of(answer)["notification"]["level"], "warning") << c.label;
    // The folder the session started in is named, never a parent of it.
    EXPECT_TRUE(told.starts_with("Quorvane is not applying this folder's project rules in this session: this folder (" +
                                 c.cwd.string() + ") is not the folder of the Quorvane project \"Alpha\", which is "
                                 "connected to " + root.string() + "."))
        << c.label << ": " << told;
    EXPECT_TRUE(told.ends_with("If the project moved here, give Quorvane this folder as the project's folder (connect it "
                               "on the project's import page, or choose it as the project's new folder), then start a "
                               "new session."))
        << told;
  }
  // The project's folder moved away: the session in its new place is told the same.
  std::filesystem::remove_all(moved);
  std::filesystem::rename(root, moved);
  EXPECT_EQ(start(moved).status, 403);
  // No session start with a folder (an older hook client): served as before.
  EXPECT_EQ(post("/hook/session-start", {{"project_id", project}}).status, 200);
}

TEST_F(AgentKeyHookTest, WithoutARootAbsoluteTargetsGetNothing) {
  const std::string id = start_session(project);
  const std::string absolute = (t.dir.path() / "src/auth/login.ts").string();
  EXPECT_EQ(pre_tool_use(id, absolute).body, R"({"context":"","action":"allow","notification":null})");
  ASSERT_EQ(post_tool_use(id, absolute).status, 200);
  EXPECT_TRUE(t.state->sessions.get_session(id)->touched_files.empty());
}

// A target is the file of the project it names once its dots are resolved; a ".." that climbs
// out of the project, and the project's folder itself, name no file: no context, no drift
// advice, nothing recorded. A network thread answers a relative target as a worker does.
TEST_F(AgentKeyHookTest, DotsInATargetAreResolvedAndThePathsLeavingTheProjectNameNoFile) {
  const std::filesystem::path root = give_root();
  const std::string nothing = R"({"context":"","action":"allow","notification":null})";
  struct Case {
    std::string label;
    std::string target;
    std::optional<std::string> file;  // the project's file it names
  };
  const std::vector<Case> cases = {
      {"a .. inside the project", "src/billing/../auth/login.ts", "src/auth/login.ts"},
      {"a leading dot", "./src/auth/login.ts", "src/auth/login.ts"},
      {"an absolute .. inside", (root / "src" / "billing" / ".." / "auth" / "login.ts").string(), "src/auth/login.ts"},
      {"a .. leaving the project", "../elsewhere/src/auth/login.ts", std::nullopt},
      {"a .. leaving from below", "src/../../repo/src/auth/login.ts", std::nullopt},
      {"the project's folder as a dot", ".", std::nullopt},
      {"the project's folder", root.string(), std::nullopt},
      {"the project's folder with a trailing slash", root.string() + "/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string on_worker = start_session(project);
    const std::string on_network = start_session(project);
    for (const auto& id : {on_worker, on_network}) {
      ASSERT_EQ(post("/api/v1/internal/sessions/" + id + "/declare-intent", {{"description", "auth"}}).status, 200);
    }
    context_engine::graph_snapshot::wait_for_builds();
    auto answer = pre_tool_use(on_worker, c.target);
    ASSERT_EQ(answer.status, 200) << answer.body;
    if (c.file) {
      EXPECT_NE(answer.body.find("tokens expire"), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.body, nothing);
    }
    if (!std::filesystem::path(c.target).is_absolute()) {
      on_network_thread = true;
      auto held = pre_tool_use(on_network, c.target);
      on_network_thread = false;
      ASSERT_FALSE(held.retry_on_worker);
      EXPECT_EQ(held.body, answer.body);
    }
    ASSERT_EQ(post_tool_use(on_worker, c.target).status, 200);
    const std::set<std::string> touched = c.file ? std::set<std::string>{*c.file} : std::set<std::string>{};
    EXPECT_EQ(t.state->sessions.get_session(on_worker)->touched_files, touched);
  }
}

TEST_F(AgentKeyHookTest, OnANetworkThreadKeyStartsAndAbsoluteTargetsAskForAWorker) {
  const std::filesystem::path root = give_root();
  on_network_thread = true;
  EXPECT_TRUE(keyed("/hook/pre-tool-use", "agent-1", "src/auth/login.ts").retry_on_worker);
  EXPECT_TRUE(keyed("/hook/post-tool-use", "agent-1", "src/auth/login.ts").retry_on_worker);
  EXPECT_TRUE(t.state->sessions.list_sessions().empty());

  on_network_thread = false;
  const std::string id = start_session(project);
  on_network_thread = true;
  EXPECT_TRUE(pre_tool_use(id, (root / "src/auth/login.ts").string()).retry_on_worker);
  EXPECT_TRUE(post_tool_use(id, (root / "src/auth/login.ts").string()).retry_on_worker);
  EXPECT_FALSE(t.state->sessions.get_session(id)->injected_node_ids.contains(login.id));
  EXPECT_TRUE(t.state->sessions.get_session(id)->touched_files.empty());
}

TEST_F(HookRuntimeTest, AnAnswerCarriesAtMostItsCapAndTheRestComesLater) {
  const std::string big(kMaxContextBytes / 2 + 1, 'x');
  std::vector<std::string> ids;
  for (const char* name : {"One", "Two", "Three"}) {
    auto created = node(project, name, "rule", "feature", "auth", big);
    map(project, "src/auth/**", created.id);
    ids.push_back(created.id);
  }
  const std::string id = start_session(project);
  // Each answer holds one of the half-cap nodes; none is lost, none comes twice.
  for (std::size_t call = 1; call <= ids.size(); ++call) {
    auto answer = pre_tool_use(id, "src/auth/login.ts");
    ASSERT_EQ(answer.status, 200);
    const std::string context = body_of(answer)["context"];
    EXPECT_LE(context.size(), kMaxContextBytes) << call;
    EXPECT_NE(context, "") << call;
    EXPECT_EQ(t.state->sessions.get_session(id)->injected_node_ids.size(), call);
  }
  EXPECT_EQ(body_of(pre_tool_use(id, "src/auth/login.ts"))["context"], "");

  // A session start carries no more either; what it leaves comes with the first tool call.
  std::vector<std::string> project_level;
  for (const char* name : {"Big one", "Big two"}) project_level.push_back(node(project, name, "standard", "project", "", big).id);
  json started = body_of(post("/hook/session-start", {{"project_id", project}}));
  EXPECT_LE(started["context"].get<std::string>().size(), kMaxContextBytes);
  EXPECT_EQ(started["notification"]["message"], "Injected 1 context nodes for project");
  const std::string second = started["session_id"];
  auto next = body_of(pre_tool_use(second, "README.md"));
  EXPECT_NE(next["context"].get<std::string>().find("### Big two"), std::string::npos);
}

// A rule of about 1,500 characters whose content opens and closes with markers, and holds a
// character that Claude Code counts twice and Codex four times.
std::string marked_content(int i) {
  std::string content = fmt::format("[start {:02}] \xF0\x9F\x98\x80 ", i);
  const std::string end = fmt::format(" [end {:02}]", i);
  while (content.size() + end.size() < 1500) content += 'r';
  return content + end;
}

// A new session's calls in a folder weigh every node of the folder's bundle to pick the few that
// fit the agent's room. With an agent's room the network thread answers them whatever the nodes
// weigh, the same answers a worker gives, call after call until everything is delivered; with
// the application's own cap (no agent named) a bundle past what a network thread reads still
// goes to a worker.
TEST_F(HookRuntimeTest, OnANetworkThreadAnAgentsRoomIsFilledWhateverTheFoldersNodesWeigh) {
  for (int i = 0; i < 30; ++i) {
    auto created = node(project, fmt::format("Auth rule {:02}", i), "rule", "feature", "auth", marked_content(i));
    map(project, "src/auth/**", created.id);
  }
  const std::string capped_session = start_session(project);
  context_engine::graph_snapshot::wait_for_builds();
  auto call = [&](const std::string& id, bool network_thread, std::optional<std::string> agent) {
    nlohmann::json body = {{"session_id", id}, {"tool", "Edit"}, {"target", "src/auth/login.rs"}};
    if (agent) body["agent"] = *agent;
    on_network_thread = network_thread;
    auto answer = post("/hook/pre-tool-use", body);
    on_network_thread = false;
    return answer;
  };
  for (const std::string agent : {"claude-code", "codex", "gemini"}) {
    SCOPED_TRACE(agent);
    const std::string inline_session = start_session(project);
    const std::string worker_session = start_session(project);
    std::size_t delivered = 0;
    for (int calls = 0;; ++calls) {
      ASSERT_LT(calls, 12);
      auto answered_inline = call(inline_session, true, agent);
      ASSERT_FALSE(answered_inline.retry_on_worker) << "call " << calls;
      ASSERT_EQ(answered_inline.status, 200) << answered_inline.body;
      auto answered_on_worker = call(worker_session, false, agent);
      EXPECT_EQ(answered_inline.body, answered_on_worker.body) << "call " << calls;
      if (body_of(answered_inline)["context"].get<std::string>().empty()) break;
      const std::size_t now = t.state->sessions.get_session(inline_session)->injected_node_ids.size();
      EXPECT_GT(now, delivered) << "call " << calls;
      delivered = now;
    }
    EXPECT_EQ(delivered, 30u);
    EXPECT_EQ(t.state->sessions.get_session(worker_session)->injected_node_ids.size(), 30u);
  }

  auto asked = call(capped_session, true, std::nullopt);
  EXPECT_TRUE(asked.retry_on_worker);
  EXPECT_TRUE(t.state->sessions.get_session(capped_session)->injected_node_ids.empty());
  auto answered = call(capped_session, false, std::nullopt);
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(t.state->sessions.get_session(capped_session)->injected_node_ids.size(), 30u);
}

// Every answer the agent's hook client asks for fits in the room it names, in the agent's own
// unit; only the nodes an answer holds whole are marked delivered, those it names come whole with
// the next calls, and none comes twice. At the session start, with little room beside the digest,
// the project-level rules are named and come with the first tool calls.
TEST_F(HookRuntimeTest, EachAnswerFitsTheAgentsRoomAndOnlyWhatItHoldsIsDelivered) {
  std::map<std::string, std::string> markers;  // id -> the content's start and end markers
  for (int i = 0; i < 20; ++i) {
    auto created = node(project, fmt::format("Auth rule {:02}", i), "rule", "feature", "auth", marked_content(i));
    map(project, "src/auth/**", created.id);
    markers[created.id] = fmt::format("[start {:02}]|[end {:02}]", i, i);
  }
  for (int i = 20; i < 23; ++i) {
    markers[node(project, fmt::format("House rule {:02}", i), "rule", "project", "", marked_content(i)).id] =
        fmt::format("[start {:02}]|[end {:02}]", i, i);
  }
  // The node ids whose start and end markers the text holds; a marker of a node without the other
  // is a node cut.
  auto whole_in = [&](const std::string& text) {
    std::set<std::string> whole;
    for (const auto& [id, pair] : markers) {
      const bool start = text.find(pair.substr(0, pair.find('|'))) != std::string::npos;
      const bool end = text.find(pair.substr(pair.find('|') + 1)) != std::string::npos;
      EXPECT_EQ(start, end) << id << " cut in " << text;
      if (start && end) whole.insert(id);
    }
    return whole;
  };
  using integrations::adapters::TextUnit;
  using integrations::adapters::text_size;
  struct Case {
    std::string agent;
    TextUnit unit;
    std::size_t budget;
  };
  for (const Case& c : {Case{"claude-code", TextUnit::Utf16, 10'000}, Case{"codex", TextUnit::Utf8, 10'000}}) {
    SCOPED_TRACE(c.agent);
    json started = body_of(post("/hook/session-start", {{"project_id", project}, {"agent", c.agent}, {"max_context", 1400}}));
    const std::string id = started["session_id"];
    const std::string opening = started["context"];
    EXPECT_LE(text_size(c.unit, opening), 1400u) << opening;
    EXPECT_TRUE(whole_in(opening).empty()) << opening;
    for (int i = 20; i < 23; ++i) EXPECT_NE(opening.find(fmt::format("House rule {:02} (id ", i)), std::string::npos) << opening;
    EXPECT_TRUE(t.state->sessions.get_session(id)->injected_node_ids.empty());

    std::set<std::string> delivered;
    int calls = 0;
    for (;; ++calls) {
      ASSERT_LT(calls, 8);
      auto answer = post("/hook/pre-tool-use", {{"session_id", id}, {"tool", "Edit"}, {"target", "src/auth/login.ts"},
                                                {"agent", c.agent}, {"max_context", c.budget}});
      ASSERT_EQ(answer.status, 200) << answer.body;
      const std::string context = body_of(answer)["context"];
      if (context.empty()) break;
      EXPECT_LE(text_size(c.unit, context), c.budget);
      for (const auto& node_id : whole_in(context)) EXPECT_TRUE(delivered.insert(node_id).second) << node_id;
      const auto session = t.state->sessions.get_session(id);
      EXPECT_EQ(std::set<std::string>(session->injected_node_ids.begin(), session->injected_node_ids.end()), delivered);
      if (calls == 0) {
        // The first names every node it does not hold.
        for (const auto& [node_id, pair] : markers) {
          if (!delivered.contains(node_id)) {
            EXPECT_NE(context.find("(id " + node_id + ")"), std::string::npos) << node_id;
          }
        }
      }
    }
    EXPECT_EQ(delivered.size(), markers.size());
    EXPECT_LE(calls, 6);
  }
}

// The application's own cap, without a room named: the answer says how many more follow and they
// come with the next calls, none lost.
TEST_F(HookRuntimeTest, TheApplicationsOwnCapSaysWhatFollows) {
  for (int i = 0; i < 180; ++i) {
    map(project, "src/auth/**", node(project, fmt::format("Rule {:03}", i), "rule", "feature", "auth", marked_content(i % 100)).id);
  }
  const std::string id = start_session(project);
  const std::string first = body_of(pre_tool_use(id, "src/auth/login.ts"))["context"];
  EXPECT_LE(first.size(), kMaxContextBytes);
  const std::size_t held = t.state->sessions.get_session(id)->injected_node_ids.size();
  ASSERT_LT(held, 180u);
  EXPECT_NE(first.find(fmt::format("## Not shown yet\n{} more of the rules", 180 - held)), std::string::npos)
      << first.substr(first.size() - 2000);
  const std::string second = body_of(pre_tool_use(id, "src/auth/login.ts"))["context"];
  EXPECT_NE(second, "");
  EXPECT_EQ(second.find("Not shown yet"), std::string::npos);
  EXPECT_EQ(t.state->sessions.get_session(id)->injected_node_ids.size(), 180u);
}

TEST_F(HookRuntimeTest, OnANetworkThreadOnlySmallAnswersAreBuilt) {
  auto large = node(project, "Large", "spec", "feature", "auth", std::string(kInlineContextBytes, 'x'));
  map(project, "src/auth/**", large.id);
  auto small = node(project, "Small", "spec", "feature", "billing", "short");
  map(project, "src/billing/**", small.id);
  const std::string id = start_session(project);  // has the project's graph read into memory
  context_engine::graph_snapshot::wait_for_builds();
  on_network_thread = true;
  auto asked = pre_tool_use(id, "src/auth/login.ts");
  EXPECT_TRUE(asked.retry_on_worker);
  EXPECT_FALSE(t.state->sessions.get_session(id)->injected_node_ids.contains(large.id));
  auto inline_answer = pre_tool_use(id, "src/billing/invoice.ts");
  ASSERT_FALSE(inline_answer.retry_on_worker);
  EXPECT_NE(inline_answer.body.find("short"), std::string::npos);
  on_network_thread = false;
  EXPECT_NE(pre_tool_use(id, "src/auth/login.ts").body.find("### Large"), std::string::npos);
}

// Many nodes each far under the network thread's limit, together past it: the answer is built on a
// worker, whole; together just under it, on the network thread, the same answer a worker builds.
TEST_F(HookRuntimeTest, OnANetworkThreadManySmallNodesPastTheLimitAskForAWorker) {
  const std::string part(kInlineContextBytes / 8, 'y');
  std::vector<std::string> past;
  for (int i = 0; i < 12; ++i) {
    auto created = node(project, fmt::format("Past {}", i), "rule", "feature", "auth", part);
    map(project, "src/auth/**", created.id);
    past.push_back(created.id);
  }
  std::vector<std::string> under;
  for (int i = 0; i < 4; ++i) {
    auto created = node(project, fmt::format("Under {}", i), "rule", "feature", "billing", part);
    map(project, "src/billing/**", created.id);
    under.push_back(created.id);
  }
  const std::string id = start_session(project);
  const std::string other = start_session(project);
  context_engine::graph_snapshot::wait_for_builds();

  on_network_thread = true;
  auto asked = pre_tool_use(id, "src/auth/login.ts");
  EXPECT_TRUE(asked.retry_on_worker);
  for (const auto& node_id : past) EXPECT_FALSE(t.state->sessions.get_session(id)->injected_node_ids.contains(node_id));
  auto inline_answer = pre_tool_use(id, "src/billing/invoice.ts");
  ASSERT_FALSE(inline_answer.retry_on_worker);
  on_network_thread = false;
  // The other session, answered on a worker, receives the same text.
  EXPECT_EQ(inline_answer.body, pre_tool_use(other, "src/billing/invoice.ts").body);
  for (const auto& node_id : under) EXPECT_TRUE(t.state->sessions.get_session(id)->injected_node_ids.contains(node_id));

  auto whole = body_of(pre_tool_use(id, "src/auth/login.ts"));
  for (int i = 0; i < 12; ++i) {
    EXPECT_NE(whole["context"].get<std::string>().find(fmt::format("### Past {}\n", i)), std::string::npos) << i;
  }
  for (const auto& node_id : past) EXPECT_TRUE(t.state->sessions.get_session(id)->injected_node_ids.contains(node_id));
}


// The session that changed a file is told, once, each rule the file now breaks: a constraint's
// pattern on its lines, a non-goal's paths. While the file keeps breaking a rule nothing more is
// told, whatever lines the agent edits or adds; a file that kept the rule and breaks it again is
// told again; another session is told on its own, with every line that breaks the rule.
TEST_F(AgentKeyHookTest, PostToolUseTellsTheSessionEachRuleTheFileBreaksOnce) {
  const std::filesystem::path root = give_root();
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project::update_project(
        *conn, project, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        R"([{"constraint":"No default exports","pattern":"^export default"}])",
        R"([{"non_goal":"No billing","path_globs":["src/billing/**"]}])", std::nullopt));
  }
  std::filesystem::create_directories(root / "src" / "billing");
  auto write = [&](const std::string& path, const std::string& text) { std::ofstream(root / path) << text; };
  const std::string id = start_session(project);

  struct Step {
    std::string label;
    std::string path;
    std::optional<std::string> text;  // written before the hook
    std::vector<std::string> told;    // what the answer names; empty: "allow" and nothing
  };
  const std::vector<Step> steps = {
      {"a clean file", "src/auth/login.ts", "export const a = 1;\n", {}},
      {"an edit that adds a default export", "src/auth/login.ts", "export const a = 1;\nexport default a;\n",
       {"] No default exports: matched in src/auth/login.ts:2\n"}},
      {"the same edit again", "src/auth/login.ts", std::nullopt, {}},
      {"the line moved by an edit above it", "src/auth/login.ts", "// note\nexport const a = 1;\nexport default a;\n",
       {}},
      {"the offending line edited, still breaking the rule", "src/auth/login.ts",
       "// note\nexport const a = 1;\nexport default   a ;\n", {}},
      {"a second offending line", "src/auth/login.ts",
       "// note\nexport const a = 1;\nexport default a;\nexport default function b() {}\n", {}},
      {"the rule kept", "src/auth/login.ts", "export const a = 1;\n", {}},
      {"broken again after it was kept", "src/auth/login.ts", "export const a = 1;\nexport default a;\n",
       {"] No default exports: matched in src/auth/login.ts:2\n"}},
      {"both offending lines again", "src/auth/login.ts",
       "// note\nexport const a = 1;\nexport default a;\nexport default function b() {}\n", {}},
      {"a file under a non-goal", "src/billing/pay.ts", "export const pay = 0;\n",
       {"scope violation: 'src/billing/pay.ts' touches non-goal 'No billing'"}},
  };
  for (const auto& step : steps) {
    if (step.text) write(step.path, *step.text);
    auto response = post_tool_use(id, step.path);
    ASSERT_EQ(response.status, 200) << step.label << ": " << response.body;
    json answer = body_of(response);
    if (step.told.empty()) {
      EXPECT_EQ(response.body, R"({"context":"","action":"allow","notification":null})") << step.label;
      continue;
    }
    const std::string context = answer["context"];
    EXPECT_TRUE(context.starts_with("## Rule violations in " + step.path + "\n")) << step.label << ": " << context;
    for (const auto& text : step.told) EXPECT_NE(context.find(text), std::string::npos) << step.label << ": " << context;
    // The rule is named once, in the context the model reads; the notice is the user's.
    EXPECT_EQ(context.find("(rule:"), std::string::npos) << step.label << ": " << context;
    EXPECT_EQ(answer["action"], "warn") << step.label;
    EXPECT_EQ(answer["notification"]["level"], "notice") << step.label;
  }
  EXPECT_EQ(t.state->sessions.get_session(id)->touched_files,
            (std::set<std::string>{"src/auth/login.ts", "src/billing/pay.ts"}));

  // Another session of the project is told what it changes, whatever the first was told.
  const std::string other = start_session(project);
  json fresh = body_of(post_tool_use(other, "src/auth/login.ts"));
  EXPECT_NE(fresh["context"].get<std::string>().find("matched in src/auth/login.ts:3 (also line 4)\n"), std::string::npos)
      << fresh.dump();
  EXPECT_EQ(fresh["notification"]["message"], "src/auth/login.ts breaks 1 project rule") << fresh.dump();

  // Through an agent's key, with the file named by its absolute path, the same.
  json keyed_answer = body_of(keyed("/hook/post-tool-use", "agent-9", (root / "src/auth/login.ts").string()));
  EXPECT_EQ(keyed_answer["action"], "warn") << keyed_answer.dump();
}

// The hook client prints nothing it gets past its deadline: an answer the application finishes
// later marks nothing as told, so every rule and finding comes again at the next call.
TEST_F(AgentKeyHookTest, AnAnswerReadyOnlyAfterTheHooksDeadlineMarksNothingAsTold) {
  const std::filesystem::path root = give_root();
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project::update_project(*conn, project, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            R"([{"constraint":"No default exports","pattern":"^export default"}])",
                                            std::nullopt, std::nullopt));
  }
  std::ofstream(root / "src/auth/login.ts") << "export const a = 1;\nexport default a;\n";
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  struct Deadline {
    std::string label;
    std::function<std::string()> value;
    bool gave_up;
  };
  const std::vector<Deadline> deadlines = {
      {"passed", [&] { return std::to_string(now_ms() - 5); }, true},
      {"too near to write the answer", [&] { return std::to_string(now_ms() + 5); }, true},
      {"ahead", [&] { return std::to_string(now_ms() + 5'000); }, false},
      {"not a number", [] { return std::string("soon"); }, false},
      {"far ahead, another clock", [&] { return std::to_string(now_ms() + 3'600'000); }, false},
  };
  for (const auto& deadline : deadlines) {
    SCOPED_TRACE(deadline.label);
    const std::string key = "agent-" + deadline.label;
    extra_headers = {{"X-Quorvane-Hook-Deadline", deadline.value()}};
    auto start = post("/hook/session-start", {{"project_id", project}, {"agent_session_id", key}});
    auto pre = keyed("/hook/pre-tool-use", key, "src/auth/login.ts");
    auto after = keyed("/hook/post-tool-use", key, "src/auth/login.ts");
    extra_headers.clear();
    if (!deadline.gave_up) {
      EXPECT_EQ(start.status, 200) << start.body;
      EXPECT_EQ(pre.status, 200) << pre.body;
      EXPECT_EQ(after.status, 200) << after.body;
      EXPECT_NE(body_of(start)["context"].get<std::string>().find("be kind"), std::string::npos) << start.body;
      continue;
    }
    for (const auto* answer : {&start, &pre, &after}) {
      EXPECT_EQ(answer->status, 503) << answer->body;
      EXPECT_NE(error_message(*answer).find("nothing of it was marked as told"), std::string::npos) << answer->body;
    }
    // Called again in time, the session is told all of it: the project's rule, the file's spec
    // and the broken rule.
    const std::string context = body_of(keyed("/hook/pre-tool-use", key, "src/auth/login.ts"))["context"];
    EXPECT_NE(context.find("be kind"), std::string::npos) << context;
    EXPECT_NE(context.find("tokens expire"), std::string::npos) << context;
    const std::string findings = body_of(keyed("/hook/post-tool-use", key, "src/auth/login.ts"))["context"];
    EXPECT_NE(findings.find("No default exports: matched in src/auth/login.ts:2"), std::string::npos) << findings;
  }
}

// The rules a change breaks are told as far as the agent's room holds them whole; the others
// count as not told, and the next change of the file tells them.
TEST_F(AgentKeyHookTest, PostToolUseTellsWhatTheRoomHoldsAndTheRestAfterTheNextChange) {
  const std::filesystem::path root = give_root();
  nlohmann::json constraints = nlohmann::json::array();
  for (int i = 0; i < 8; ++i) {
    constraints.push_back({{"constraint", fmt::format("Rule {} forbids marker{} ", i, i) + std::string(150, 'w')},
                           {"pattern", fmt::format("marker{}", i)}});
  }
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project::update_project(*conn, project, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            constraints.dump(), std::nullopt, std::nullopt));
  }
  std::string text;
  for (int i = 0; i < 8; ++i) text += fmt::format("const x{} = 'marker{}';\n", i, i);
  std::ofstream(root / "src" / "auth" / "login.ts") << text;
  const std::string id = start_session(project);
  std::set<int> told;
  for (int call = 0; call < 8 && told.size() < 8; ++call) {
    auto response = post("/hook/post-tool-use", {{"session_id", id}, {"tool", "Edit"}, {"target", "src/auth/login.ts"},
                                                 {"agent", "codex"}, {"max_context", 900}});
    ASSERT_EQ(response.status, 200) << response.body;
    const json answer = body_of(response);
    const std::string context = answer["context"];
    ASSERT_NE(context, "") << call;
    EXPECT_LE(context.size(), 900u) << context;
    int now = 0;
    for (int i = 0; i < 8; ++i) {
      if (context.find(fmt::format("Rule {} forbids", i)) == std::string::npos) continue;
      EXPECT_TRUE(told.insert(i).second) << i << " told twice";
      ++now;
    }
    EXPECT_EQ(answer["notification"]["message"],
              fmt::format("src/auth/login.ts breaks {} project rule{}", now, now == 1 ? "" : "s"));
    if (told.size() < 8) {
      EXPECT_NE(context.find(fmt::format("- and {} more, told after your next change of this file", 8 - told.size())),
                std::string::npos)
          << context;
    }
  }
  EXPECT_EQ(told.size(), 8u);
  EXPECT_EQ(post_tool_use(id, "src/auth/login.ts").body, R"({"context":"","action":"allow","notification":null})");
}

// A change breaking more rules than one answer tells: the first answer tells the first
// kMaxFindingsPerAnswer and says how many more follow; the next change tells those, and then
// nothing is left.
TEST_F(AgentKeyHookTest, FindingsPastOneAnswersShareAreToldAtTheNextChange) {
  const std::filesystem::path root = give_root();
  const std::size_t broken = hook_runtime::kMaxFindingsPerAnswer + 5;
  nlohmann::json constraints = nlohmann::json::array();
  std::string text;
  for (std::size_t i = 0; i < broken; ++i) {
    constraints.push_back({{"constraint", fmt::format("Rule {:02} forbids mark{:02}x", i, i)}, {"pattern", fmt::format("mark{:02}x", i)}});
    text += fmt::format("const x{} = 'mark{:02}x';\n", i, i);
  }
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project::update_project(*conn, project, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            constraints.dump(), std::nullopt, std::nullopt));
  }
  const std::filesystem::path file = root / "src" / "auth" / "login.ts";
  std::ofstream(file) << text;
  const std::string id = start_session(project);
  std::set<std::size_t> told;
  struct Step {
    std::size_t newly;  // rules told by this answer
    std::string more;   // its closing line, empty: none
  };
  const std::vector<Step> steps = {
      {hook_runtime::kMaxFindingsPerAnswer, "- and 5 more, told after your next change of this file"},
      {5, ""},
      {0, ""},
  };
  for (std::size_t step = 0; step < steps.size(); ++step) {
    text += fmt::format("// change {}\n", step);
    std::ofstream(file) << text;
    auto response = post_tool_use(id, "src/auth/login.ts");
    ASSERT_EQ(response.status, 200) << response.body;
    const std::string context = body_of(response)["context"];
    std::size_t now = 0;
    for (std::size_t i = 0; i < broken; ++i) {
      if (context.find(fmt::format("Rule {:02} forbids", i)) == std::string::npos) continue;
      EXPECT_TRUE(told.insert(i).second) << i << " told twice";
      ++now;
    }
    EXPECT_EQ(now, steps[step].newly) << "step " << step << ": " << context;
    EXPECT_EQ(context.find("more, told after") != std::string::npos, !steps[step].more.empty()) << context;
    if (!steps[step].more.empty()) {
      EXPECT_NE(context.find(steps[step].more), std::string::npos) << context;
    }
  }
  EXPECT_EQ(told.size(), broken);
}

// Only a regular file under the project's real root is read: a link leaving the root, or a
// file over the size limit, brings no constraint finding (and no error).
TEST_F(AgentKeyHookTest, PostToolUseReadsOnlyRegularFilesUnderTheRootWithinTheLimit) {
  const std::filesystem::path root = give_root();
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project::update_project(*conn, project, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            R"([{"constraint":"No secrets","pattern":"SECRET"}])", std::nullopt,
                                            std::nullopt));
  }
  const std::filesystem::path outside = t.dir.path() / "outside.ts";
  std::ofstream(outside) << "SECRET\n";
  std::filesystem::create_symlink(outside, root / "src" / "escape.ts");
  std::ofstream(root / "src" / "big.ts") << std::string(workflows::drift::per_change::kMaxChangedFileBytes, 'x')
                                         << "\nSECRET\n";
  std::ofstream(root / "src" / "plain.ts") << "SECRET\n";
  const std::string id = start_session(project);
  struct Case {
    std::string path;
    std::string action;
  };
  for (const auto& c : std::vector<Case>{{"src/escape.ts", "allow"}, {"src/big.ts", "allow"}, {"src/plain.ts", "warn"}}) {
    auto response = post_tool_use(id, c.path);
    ASSERT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(body_of(response)["action"], c.action) << c.path << ": " << response.body;
  }
}

}  // namespace
}  // namespace quorvane::api::handlers::hook_runtime
