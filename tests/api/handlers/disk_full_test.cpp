// A write the disk has no room for is the user's to mend: whichever route, whichever layer the
// database's SQLITE_FULL passes through (the version log, a transaction's commit, an install's
// adapter update, a hook's session record), the answer is 507 "DISK_FULL", logged once; nothing
// of the request is kept, in the databases or in the project's files, and the same request
// succeeds once there is room again.
#include <gtest/gtest.h>

#include <fstream>

#include "api/handlers/graph_routes_fixture.h"
#include "support/fault_vfs.h"
#include "support/file_tree.h"
#include "support/full_disk.h"
#include "support/log_capture.h"

namespace quorvane::api::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane::testing::FullDatabaseDisk;

class DiskFullTest : public testing::GraphRoutesTest {
 protected:
  void SetUp() override {
    GraphRoutesTest::SetUp();
    project_id = project();
    repo = t.dir.path() / "repo";
    fs::create_directories(repo / "src");
    std::ofstream(repo / "src" / "main.rs") << "fn main() {}\n";
    connect_repo(project_id, repo.string());
    a = node(project_id, "A")["id"];
    b = node(project_id, "B")["id"];
    Answer phase = send("POST", "/api/v1/internal/phase", json{{"project_id", project_id}, {"name", "P"}, {"phase_order", 1}});
    ASSERT_EQ(phase.status, 201) << phase.body;
    phase_id = phase.json()["id"];
    Answer decision = send("POST", "/api/v1/internal/decision",
                           json{{"project_id", project_id}, {"decision", "d"}, {"rationale", "r"}});
    ASSERT_EQ(decision.status, 201) << decision.body;
    decision_id = decision.json()["id"];
  }

  fs::path repo;
  std::string project_id, a, b, phase_id, decision_id;
};

// Each request once with every database of the data folder full, and once with only the version
// database full (what the users met: the record's own write found room, its version
// event did not), for the routes that log version events.
TEST_F(DiskFullTest, EveryWriteAnswers507WhileTheDiskIsFullAndSucceedsOnceThereIsRoom) {
  struct Case {
    std::string label, method, path;
    json body;
    int success;
    bool versioned;  // logs a version event
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  const std::string in = "/api/v1/internal";
  // The round's own names: a record the first round made is not made again by the second.
  const auto cases = [&](int round) {
    const std::string r = std::to_string(round);
    const std::string& from = round == 0 ? a : b;
    const std::string& to = round == 0 ? b : a;
    return std::vector<Case>{
        {"create a project", "POST", in + "/project", json{{"name", "Beta" + r}, {"goal_statement", "g"}}, 201, true},
        {"rename the project", "PUT", in + "/project/" + project_id, json{{"name", "Gamma" + r}}, 200, true},
        {"create a phase", "POST", in + "/phase",
         json{{"project_id", project_id}, {"name", "Q" + r}, {"phase_order", 2 + round}}, 201, true},
        {"rename a phase", "PUT", in + "/phase/" + phase_id, json{{"name", "P" + r}}, 200, true},
        {"create a task", "POST", in + "/task", json{{"phase_id", phase_id}, {"name", "T" + r}}, 201, true},
        {"record a decision", "POST", in + "/decision",
         json{{"project_id", project_id}, {"decision", "e" + r}, {"rationale", "r"}}, 201, true},
        {"an agent records a decision", "POST", "/api/v1/mcp/decision",
         json{{"project_id", project_id}, {"decision", "f" + r}, {"rationale", "r"}}, 201, true,
         {{"X-Quorvane-Project-Token", project_token(project_id)}}},
        {"change a decision", "PUT", in + "/decision/" + decision_id, json{{"decision", "d" + r}}, 200, true},
        {"create a node", "POST", in + "/context-nodes",
         json{{"project_id", project_id}, {"name", "C" + r}, {"type", "rule"}, {"scope_level", "project"},
              {"content", "c"}},
         201, true},
        {"change a node", "PUT", in + "/context-nodes/" + a, json{{"content", "changed " + r}}, 200, true},
        {"link two nodes", "POST", in + "/context-edges",
         json{{"source_node_id", from}, {"target_node_id", to}, {"relationship", "depends_on"}}, 201, true},
        {"map files to a node", "POST", in + "/file-mappings",
         json{{"project_id", project_id}, {"glob_pattern", "src/" + r + "/**"}, {"context_node_id", a}}, 201, true},
        {"create a hook record", "POST", in + "/hook",
         json{{"project_id", project_id}, {"name", "h" + r}, {"trigger_event", "stop"}, {"action", "a"}}, 201, true},
        {"write the architecture", "PUT", in + "/project/" + project_id + "/architecture",
         json{{"content", "layers " + r}}, 200, false},
        {"create a workspace", "POST", in + "/workspaces", json{{"name", "W" + r}}, 201, false},
        {"add a synonym", "POST", in + "/taxonomy", json{{"canonical", "auth"}, {"synonym", "login" + r}}, 201, false},
        {"rotate the project's token", "POST", in + "/project/" + project_id + "/rotate-mcp-token", nullptr, 200,
         false},
        {"derive the edges again", "POST", in + "/projects/" + project_id + "/edges/rederive", nullptr, 200, false},
        {"set the drift baseline", "POST", in + "/drift/baseline", json{{"project_id", project_id}}, 200, false},
        {"scan the folder", "POST", in + "/import/scan", json{{"project_id", project_id}}, 201, false},
        {"install Codex", "POST", in + "/agents/codex/install", json{{"project_id", project_id}}, 200, false},
    };
  };
  const auto body_of = [](const Case& c) { return c.body.is_null() ? std::nullopt : std::optional<json>(c.body); };
  const fs::path data = t.dir.path();
  const auto databases = [&] {
    return testing::database_digest((data / ".quorvane" / "quorvane.db").string()) +
           testing::database_digest((data / ".quorvane" / "quorvane.version.db").string()) +
           testing::database_digest((data / "registry.db").string());
  };
  for (const int round : {0, 1}) {
    const bool version_only = round == 1;
    for (const auto& c : cases(round)) {
      if (version_only && !c.versioned) continue;
      SCOPED_TRACE(c.label + (version_only ? " (version database full)" : " (data folder full)"));
      testing::LogCapture logs;
      const std::string before = databases();
      const testing::Tree files_before = testing::tree_of(repo);
      {
        FullDatabaseDisk full(version_only ? data / ".quorvane" : data, version_only ? "quorvane.version.db" : "");
        Answer answer = send(c.method, c.path, body_of(c), c.headers);
        EXPECT_EQ(answer.status, 507) << answer.body;
        if (answer.status == 507) {
          EXPECT_EQ(error_code(answer), "DISK_FULL");
        }
        EXPECT_GT(full.refused(), 0) << "the request wrote nothing to the full disk";
      }
      int errors = 0;
      for (const auto& record : logs.records()) errors += record.level == logging::Level::Error ? 1 : 0;
      EXPECT_EQ(errors, 1) << "one error line for the refused write";
      // A record whose version event found no room stays stored, as every route documents; with
      // the whole folder full, the record itself found none.
      if (version_only) continue;
      EXPECT_EQ(databases(), before) << "nothing of the refused write was kept";
      // An install that wrote the agent's files before its records found no room takes them back.
      EXPECT_EQ(testing::differences(testing::tree_of(repo), files_before), "") << "the project's files changed";
      Answer again = send(c.method, c.path, body_of(c), c.headers);
      EXPECT_EQ(again.status, c.success) << again.body;
    }
  }
}

}  // namespace
}  // namespace quorvane::api::handlers
