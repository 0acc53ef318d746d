// A create naming an id that does not exist, or repeating a link that exists, is the caller's
// mistake on every create route: 404 or 409 with the reason, nothing stored, and a warning (never
// an error line) in the log.
#include <gtest/gtest.h>

#include "api/handlers/graph_routes_fixture.h"
#include "support/log_capture.h"

namespace quorvane::api::handlers {
namespace {

using nlohmann::json;

// Seeds one project with two nodes, so that a case can pair a real id with an unknown one.
class CreateRefusalsTest : public testing::GraphRoutesTest {
 protected:
  void SetUp() override {
    GraphRoutesTest::SetUp();
    // The project comes first because node() needs its id.
    project_id = project();
    a = node(project_id, "A")["id"];
    b = node(project_id, "B")["id"];
  }
  std::string project_id, a, b;
};

TEST_F(CreateRefusalsTest, UnknownIdsAnswer404AndRepeatsAnswer409WithTheReason) {
  // This edge and the mapping after it are the rows that "the same edge twice" and "the same
  // mapping twice" run into. They are asserted because without them those two creates would be
  // first-time ones and could not answer 409.
  ASSERT_EQ(send("POST", "/api/v1/internal/context-edges",
                 json{{"source_node_id", a}, {"target_node_id", b}, {"relationship", "depends_on"}})
                .status,
            201);
  ASSERT_EQ(send("POST", "/api/v1/internal/file-mappings",
                 json{{"project_id", project_id}, {"glob_pattern", "src/**"}, {"context_node_id", a}})
                .status,
            201);
  const std::string internal = "/api/v1/internal";
  struct Case {
    // The label names the failing case in the trace, and the path is appended to `internal`.
    std::string label, path;
    json body;
    int status;
    std::string message;
    std::string table;  // where nothing may have been added
  };
  // In each 404 row one id is a ghost and any other id is real, so the message can only be about
  // the ghost. The message names the kind of row, not the body's field: an unknown source_node_id
  // and an unknown target_node_id both read "context_node not found".
  const std::vector<Case> cases = {
      {"phase of no project", "/phase", json{{"project_id", "ghost-project"}, {"name", "P"}, {"phase_order", 1}}, 404,
       "project not found: ghost-project", "phase"},
      {"task of no phase", "/task", json{{"phase_id", "ghost-phase"}, {"name", "T"}}, 404,
       "phase not found: ghost-phase", "task"},
      {"decision of no project", "/decision",
       json{{"project_id", "ghost-project"}, {"decision", "d"}, {"rationale", "r"}}, 404,
       "project not found: ghost-project", "decision_log"},
      {"node of no project", "/context-nodes",
       json{{"project_id", "ghost-project"}, {"name", "N"}, {"type", "rule"}, {"scope_level", "project"},
            {"content", "c"}},
       404, "project not found: ghost-project", "context_node"},
      {"node of no phase", "/context-nodes",
       json{{"project_id", project_id}, {"name", "N"}, {"type", "rule"}, {"scope_level", "project"},
            {"content", "c"}, {"phase_id", "ghost-phase"}},
       404, "phase not found: ghost-phase", "context_node"},
      {"node of no task", "/context-nodes",
       json{{"project_id", project_id}, {"name", "N"}, {"type", "rule"}, {"scope_level", "project"},
            {"content", "c"}, {"task_id", "ghost-task"}},
       404, "task not found: ghost-task", "context_node"},
      {"edge from no node", "/context-edges",
       json{{"source_node_id", "ghost-node"}, {"target_node_id", b}, {"relationship", "depends_on"}}, 404,
       "context_node not found: ghost-node", "context_edge"},
      {"edge to no node", "/context-edges",
       json{{"source_node_id", a}, {"target_node_id", "ghost-node"}, {"relationship", "depends_on"}}, 404,
       "context_node not found: ghost-node", "context_edge"},
      {"the same edge twice", "/context-edges",
       json{{"source_node_id", a}, {"target_node_id", b}, {"relationship", "depends_on"}}, 409,
       "context_edge already exists: " + a + " depends_on " + b, "context_edge"},
      {"mapping of no node", "/file-mappings",
       json{{"project_id", project_id}, {"glob_pattern", "x/**"}, {"context_node_id", "ghost-node"}}, 404,
       "context_node not found: ghost-node", "file_mapping"},
      {"mapping of no project", "/file-mappings",
       json{{"project_id", "ghost-project"}, {"glob_pattern", "x/**"}, {"context_node_id", a}}, 404,
       "project not found: ghost-project", "file_mapping"},
      {"the same mapping twice", "/file-mappings",
       json{{"project_id", project_id}, {"glob_pattern", "src/**"}, {"context_node_id", a}}, 409,
       "file_mapping already exists: src/** for context_node " + a, "file_mapping"},
      {"hook of no project", "/hook",
       json{{"project_id", "ghost-project"}, {"name", "h"}, {"trigger_event", "stop"}, {"action", "a"}}, 404,
       "project not found: ghost-project", "hook"},
  };
  // Declared after the seeding requests, so that the records checked below come from the refused
  // creates.
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Counted afresh for each case, not compared with zero, since some tables already hold rows:
    // context_node has A and B, and context_edge and file_mapping have one seeded row each.
    const int64_t before = count("SELECT COUNT(*) FROM " + c.table);
    Answer answer = send("POST", internal + c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // With the wrong status the body is already printed above, so a second failure about its
    // message would add nothing.
    if (answer.status == c.status) {
      EXPECT_EQ(error_message(answer), c.message);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + c.table), before) << "nothing stored";
  }
  // A refusal is the caller's mistake: a warning at most, never an error line.
  bool warned = false;
  for (const auto& record : logs.records()) {
    EXPECT_NE(record.level, logging::Level::Error) << record.message << " " << record.field("error");
    // One flag serves the whole run: a single warning from any case sets it, while a single error
    // line from any case fails the test.
    warned = warned || record.level == logging::Level::Warn;
  }
  EXPECT_TRUE(warned) << "the refusals are still told";
}

}  // namespace
}  // namespace quorvane::api::handlers
