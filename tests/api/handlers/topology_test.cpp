#include "api/handlers/topology.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/handlers/graph_routes_fixture.h"
#include "db/topology.h"
#include "db/topology_run.h"
#include "startup/topology_sink.h"

namespace quorvane::api::handlers::topology {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class TopologyRoutesTest : public testing::GraphRoutesTest {
 protected:
  void SetUp() override {
    GraphRoutesTest::SetUp();
    project_id = project("Alpha");
    other_id = project("Beta");
    repo = t.dir.path() / "repo";
    fs::create_directories(repo / "src/db");
    // No crate root (lib.rs, main.rs): the `crate::` and `super::` paths name no file and stay
    // nodes of their own text.
    std::ofstream(repo / "src/app.rs") << "mod db;\n\nuse crate::db::{user, post};\n";
    std::ofstream(repo / "src/db/mod.rs") << "pub(crate) use super::config;\n";
    connect_repo(project_id, repo.string());
    connect_repo(other_id, repo.string());
  }
  std::string base(const std::string& id) const { return "/api/v1/internal/project/" + id + "/topology"; }
  void start_sink() {
    startup::spawn_topology_sink(t.state, std::move(t.receivers.derive_rx));
  }
  // Waits until the project has `n` finished runs.
  json wait_for_runs(const std::string& id, std::size_t n) {
    json runs;
    for (int i = 0; i < 100; ++i) {
      runs = send("GET", base(id) + "/runs").json();
      if (runs.size() >= n && !runs[0]["finished_at"].is_null()) break;
      std::this_thread::sleep_for(20ms);
    }
    return runs;
  }
  std::shared_ptr<BodyStream> stream(const std::string& id, std::chrono::milliseconds keep_alive) {
    Response response = topology_event_stream(t.state, id, keep_alive);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(response.headers.get("cache-control"), "no-cache");
    return response.stream;
  }

  std::string project_id, other_id;
  fs::path repo;
};

TEST_F(TopologyRoutesTest, RebuildDerivesOnceAndStreamsDeltaToItsProjectOnly) {
  start_sink();
  auto own = stream(project_id, 5000ms);
  auto foreign = stream(other_id, 200ms);

  const auto asked = std::chrono::steady_clock::now();
  Answer accepted = send("POST", base(project_id) + "/rebuild", std::nullopt);
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, "");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(send("POST", base(project_id) + "/rebuild").status, 202);

  auto frame = own->next();
  ASSERT_TRUE(frame);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
  ASSERT_TRUE(frame->starts_with("event: delta\ndata: ")) << *frame;
  ASSERT_TRUE(frame->ends_with("\n\n"));
  const std::string data = frame->substr(19, frame->size() - 21);
  EXPECT_EQ(member_names(data), (std::vector<std::string>{"project_id", "run_id", "nodes_upserted", "edges_upserted",
                                                          "nodes_deleted", "edges_deleted"}));
  EXPECT_EQ(json::parse(data)["project_id"], project_id);
  EXPECT_EQ(json::parse(data)["edges_upserted"], 3);

  // The other project's stream sees nothing but keep-alives.
  EXPECT_EQ(foreign->next(), ":\n\n");

  json runs = wait_for_runs(project_id, 1);
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["trigger"], "manual");
  EXPECT_EQ(runs[0]["id"], json::parse(data)["run_id"]);
  EXPECT_TRUE(send("GET", base(other_id) + "/runs").json().empty());
  foreign->cancel();
  EXPECT_EQ(foreign->next(), std::nullopt);
}

TEST_F(TopologyRoutesTest, GraphReadsForDesktopAndAgent) {
  // Empty before any derivation.
  EXPECT_EQ(send("GET", base(project_id)).body, R"({"data":{"nodes":[],"edges":[]},"last_run":null})");
  EXPECT_EQ(send("GET", base(project_id) + "/summary").json(),
            json({{"project_id", project_id},
                  {"counts_by_kind", json::object()},
                  {"counts_by_extractor", json::object()},
                  {"top_nodes_by_degree", json::array()},
                  {"last_run", nullptr}}));

  start_sink();
  ASSERT_EQ(send("POST", base(project_id) + "/rebuild").status, 202);
  ASSERT_EQ(wait_for_runs(project_id, 1).size(), 1u);

  Answer graph = send("GET", base(project_id));
  ASSERT_EQ(graph.status, 200);
  const json graph_json = graph.json();
  std::vector<std::string> nodes;
  for (const auto& n : graph_json["data"]["nodes"]) nodes.push_back(n["name"]);
  EXPECT_EQ(nodes, (std::vector<std::string>{"crate::db::post", "crate::db::user", "src/app.rs", "src/db/mod.rs",
                                             "super::config"}));
  EXPECT_EQ(graph_json["data"]["edges"].size(), 3u);

  const std::string token = project_token(project_id);
  Answer agent = agent_get("/project/topology", token);
  ASSERT_EQ(agent.status, 200);
  EXPECT_EQ(agent.body, graph.body);
  EXPECT_EQ(agent_get("/project/topology", "wrong").status, 401);

  // Node detail: app.rs has two outbound edges; a node id of another project is 404 by both routes.
  std::string main_id;
  for (const auto& n : graph_json["data"]["nodes"]) {
    if (n["name"] == "src/app.rs") main_id = n["id"];
  }
  json detail = send("GET", base(project_id) + "/node/" + main_id).json();
  EXPECT_EQ(detail["node"]["id"], main_id);
  EXPECT_EQ(detail["outbound"].size(), 2u);
  EXPECT_TRUE(detail["inbound"].empty());
  Answer missing = send("GET", base(other_id) + "/node/" + main_id);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"]["message"], "topology node: " + main_id);
  EXPECT_EQ(agent_get("/project/topology/node/" + main_id, project_token(other_id)).status, 404);

  json summary = send("GET", base(project_id) + "/summary").json();
  EXPECT_EQ(summary["counts_by_kind"], json({{"rust_module", 5}}));
  EXPECT_EQ(summary["counts_by_extractor"], json({{"rust_use", 3}}));
  EXPECT_EQ(summary["top_nodes_by_degree"][0]["name"], "src/app.rs");
  EXPECT_EQ(summary["top_nodes_by_degree"][0]["degree"], 2);
  EXPECT_EQ(summary["top_nodes_by_degree"].size(), 5u);
  EXPECT_EQ(agent_get("/project/topology/summary", token).json(), summary);
  EXPECT_EQ(agent_get("/project/topology/runs", token).json(), send("GET", base(project_id) + "/runs").json());
}

TEST_F(TopologyRoutesTest, RunsLeftOpenByAnEarlierProcessAreClosedAsInterruptedAtStart) {
  // A process ended mid-write: its run was opened and never closed. Another run had finished.
  std::string open_id, finished_id;
  {
    auto conn = t.state->db->lock();
    auto open = db::topology_run::open_extraction_run(*conn, {project_id, "watcher"});
    ASSERT_TRUE(open);
    open_id = open->id;
    auto finished = db::topology_run::open_extraction_run(*conn, {other_id, "manual"});
    ASSERT_TRUE(finished);
    finished_id = finished->id;
    ASSERT_TRUE(db::topology_run::close_extraction_run(*conn, {finished_id, 2, 3, 4, 0, 0, R"(["rust_use: x"])"}));
  }
  const json before = send("GET", base(other_id) + "/runs").json();
  EXPECT_TRUE(send("GET", base(project_id) + "/runs").json()[0]["finished_at"].is_null());

  start_sink();
  const json runs = send("GET", base(project_id) + "/runs").json();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], open_id);
  EXPECT_TRUE(runs[0]["finished_at"].is_string());
  EXPECT_EQ(json::parse(runs[0]["errors_json"].get<std::string>()),
            json::array({std::string(db::topology_run::kInterruptedError)}));
  EXPECT_EQ(runs[0]["nodes_upserted"], 0);
  // A finished run is left as it was.
  EXPECT_EQ(send("GET", base(other_id) + "/runs").json(), before);
}

TEST_F(TopologyRoutesTest, RebuildRefusedWhenTheQueueIsFullOrClosed) {
  for (int i = 0; i < 256; ++i) ASSERT_EQ(send("POST", base(project_id) + "/rebuild").status, 202);
  Answer full = send("POST", base(project_id) + "/rebuild");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.json()["error"]["code"], "SERVICE_UNAVAILABLE");
  EXPECT_EQ(full.json()["error"]["message"], "derive queue full: no available capacity");
  { auto dropped = std::move(t.receivers.derive_rx); }
  Answer closed = send("POST", base(project_id) + "/rebuild");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.json()["error"]["message"], "derive queue full: channel closed");
}

}  // namespace
}  // namespace quorvane::api::handlers::topology
