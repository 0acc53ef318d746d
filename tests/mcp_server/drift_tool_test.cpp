// The drift check tool through the real quorvane-mcp-server executable and the real
// application API: an agent's call runs its own project's full check and gets the report.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/routes.h"
#include "api/server.h"
#include "db/drift_report.h"
#include "db/project.h"
#include "db/project_import.h"
#include "manifest/manifest.h"
#include "shell/process.h"
#include "sidecar/http_client.h"
#include "support/build_paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/free_port.h"
#include "support/test_state.h"

namespace quorvane::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using quorvane::testing::free_port;

// Spawning returns before the server listens, so the first requests may fail; such an empty answer
// is treated like a status other than 200 and tried again after 20 ms, until 10 s have passed.
bool drift_tool_wait_healthy(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    sidecar::http_client::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/health", port);
    auto answer = sidecar::http_client::send(request);
    if (answer && answer->status == 200) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(McpDriftToolTest, RunsTheTokensOwnProjectsCheckAndAnswersTheReport) {
  testing::IsolatedHome home;
  testing::TestState test_state;
  auto& state = test_state.state;
  testing::TempDir repo;
  fs::create_directories(repo / "src");
  // The match sits on the second line of this file, which is where the `:2` in the expected
  // summary `src/a.rs:2` comes from.
  std::ofstream(repo / "src/a.rs") << "fn a() {\n  x.unwrap();\n}\n";
  db::project::Project p, q;
  {
    // The database lock lasts to the end of this block, so it is free again before the API's
    // routes work on the same state.
    auto conn = state->db->lock();
    p = db::project::create_project(*conn, "Project P", "ship P").value();
    q = db::project::create_project(*conn, "Project Q", "ship Q").value();
    // The constraint is JSON inside a raw string: `unwrap\\(` decodes to the pattern `unwrap\(`,
    // which matches the word followed by a literal parenthesis, as in `x.unwrap();`. Only project
    // P gets a constraint.
    ASSERT_TRUE(db::project::update_project(*conn, p.id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            R"([{"constraint":"no unwrap","pattern":"unwrap\\(","severity":"high"}])",
                                            std::nullopt, std::nullopt));
    // Only P is connected to a repository. Q is left without one on purpose, for the 409 at the
    // end.
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, p.id, repo.path().string()));
  }
  auto listener = api::server::bind_loopback();
  ASSERT_TRUE(listener);
  // Read before the listener is moved into the server; the manifest below needs the port too.
  const uint16_t api_port = listener->port;
  state->api_address.set({"127.0.0.1", api_port});
  auto api = api::server::Server::start(std::move(*listener), api::routes::build_router(state));
  ASSERT_TRUE(api);
  manifest::Manifest written = manifest::first_manifest(api_port);
  // The manifest ties each token to its project id. It has to be on disk before a call presents a
  // token.
  written.projects.push_back({p.id, p.mcp_token, std::nullopt, std::nullopt});
  written.projects.push_back({q.id, q.mcp_token, std::nullopt, std::nullopt});
  ASSERT_TRUE(manifest::write_manifest(home.home / ".quorvane/manifest.json", written));

  const uint16_t mcp_port = free_port(), health_port = free_port();
  shell::SpawnRequest spawn;
  spawn.program = quorvane::testing::mcp_server_binary().string();
  // The server is told this test's process id and to end with it, so a test that dies early leaves
  // no server running.
  spawn.env = {{"QUORVANE_MCP_HTTP_PORT", std::to_string(mcp_port)},
               {"QUORVANE_SIDECAR_HEALTH_PORT", std::to_string(health_port)},
               {"QUORVANE_DIE_WITH_PARENT", "1"},
               {"QUORVANE_PARENT_PID", std::to_string(::getpid())},
               {"QUORVANE_PROJECT_TOKEN", ""}};
  auto child = shell::spawn_process(spawn, [](const shell::ProcessEvent&) {});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(drift_tool_wait_healthy(health_port));

  // Returns the `result` member of the JSON-RPC answer. If the request fails, that is recorded as
  // a failure and the lookup in `{}` yields null, so the checks after it fail too.
  auto call = [&](const std::string& token) {
    sidecar::http_client::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/mcp", mcp_port);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    request.body =
        json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", {{"name", "quorvane_run_drift_check"}}}}.dump();
    // A full check scans the repository before it answers, so the limit is generous.
    request.timeout = 20s;
    auto answer = sidecar::http_client::send(request);
    EXPECT_TRUE(answer);
    return json::parse(answer ? answer->body : "{}")["result"];
  };

  json result = call(p.mcp_token);
  ASSERT_EQ(result["isError"], false) << result;
  // The report travels as JSON text inside the JSON-RPC result, so it is parsed a second time.
  const json report = json::parse(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(report["project_id"], p.id);
  ASSERT_EQ(report["entries"].size(), 1u);
  EXPECT_EQ(report["entries"][0]["summary"], "no unwrap: matched in src/a.rs:2");
  {
    auto conn = state->db->lock();
    // The answer must be the report that was stored, not a second one: exactly one row exists and
    // its id equals the id the agent got.
    auto stored = db::drift_report::list_reports(*conn, p.id, 20);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].id, report["id"].get<std::string>());
  }

  // Another project's token checks that project, which has no repository: a tool error the
  // caller can mend, not a fault of the application.
  json other = call(q.mcp_token);
  EXPECT_EQ(other["isError"], true);
  EXPECT_EQ(other["content"][0]["text"],
            "Quorvane answered 409 for POST /api/v1/mcp/drift/check: project has no repo_connection");
  (void)(*child)->send_signal(SIGKILL);
  (*child)->wait_for(5s);
  (*api)->stop();
}

}  // namespace
}  // namespace quorvane::mcp_server
