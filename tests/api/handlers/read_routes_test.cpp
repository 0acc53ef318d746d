// The read routes answer from read-only connections: never queued behind the main database's
// lock, and always the last committed state.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "api/handlers/runtime_fixture.h"
#include "db/search.h"

namespace quorvane::api::handlers {
namespace {

using namespace std::chrono_literals;

class ReadRoutesTest : public testing::RuntimeRoutesTest {};

// Starts one GET per route on its own thread while this thread keeps the main connection's lock
// and an open, uncommitted update. Each answer must come back in time, carry the old text and show
// nothing of the update.
TEST_F(ReadRoutesTest, ReadRoutesAnswerWhileAnotherConnectionHoldsALongWriteTransaction) {
  ASSERT_TRUE(t.state->read_db);
  auto rule = node(project, "House rule", "rule", "project", "", "be kind");
  auto login = node(project, "Login", "spec", "feature", "auth", "tokens expire");
  map(project, "src/auth/**", login.id);
  {
    // Both search cases expect `login.id` for `q=tokens`, so the node is indexed and committed
    // before the writer starts. The block gives the lock back before the writer below asks for it.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::search::index_entity(*conn, "context_node", login.id));
  }
  struct Case {
    std::string label;
    std::string path;
    std::string committed;  // a text of the last committed state the answer carries
  };
  const std::vector<Case> cases = {
      {"agent context-resolve", "/api/v1/mcp/context-resolve?scope=auth-login", "tokens expire"},
      {"desktop context-resolve", "/api/v1/internal/context-resolve?project_id=" + project + "&scope=auth",
       "tokens expire"},
      {"agent node list", "/api/v1/mcp/project/context-nodes?limit=5", "tokens expire"},
      {"desktop node list", "/api/v1/internal/project/" + project + "/context-nodes", "be kind"},
      {"mapping list", "/api/v1/internal/project/" + project + "/file-mappings", "src/auth/**"},
      {"agent search", "/api/v1/mcp/search?q=tokens", login.id},
      {"desktop search", "/api/v1/internal/search?q=tokens", login.id},
      {"project list", "/api/v1/internal/projects", project},
  };

  // Declared outside the writer's block on purpose. A future from `std::async` joins its thread
  // when destroyed, so if an ASSERT below returns early, the writer's lock goes first and a stuck
  // request can finish.
  std::vector<std::future<api::Response>> answers;
  {
    // Another connection holds a write transaction open for the whole time: the main one.
    auto writer = t.state->db->lock();
    // `BEGIN IMMEDIATE` takes SQLite's write lock at once, not at the first changed row.
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(writer->execute("UPDATE context_node SET content = 'rewritten' WHERE id IN (?1, ?2)", rule.id,
                                login.id));
    for (const auto& c : cases) {
      answers.push_back(std::async(std::launch::async, [this, path = c.path] { return send("GET", path); }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // The wait has to happen inside this block: once the writer is gone, a read that had queued
      // behind it would look ready too.
      ASSERT_EQ(answers[i].wait_for(5s), std::future_status::ready) << cases[i].label << " waited for the writer";
    }
    // Ends the transaction while the lock is still held, so the shared connection is not handed on
    // in the middle of one.
    ASSERT_TRUE(writer->exec("ROLLBACK"));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto answer = answers[i].get();
    EXPECT_EQ(answer.status, 200) << cases[i].label << ": " << answer.body;
    EXPECT_NE(answer.body.find(cases[i].committed), std::string::npos) << cases[i].label << ": " << answer.body;
    EXPECT_EQ(answer.body.find("rewritten"), std::string::npos) << cases[i].label;
  }
}

// Reads the same route before and after a committed write. A read connection stuck on an older
// state would miss "second" in the later answer, and its absence from the earlier one shows that
// the write brought it.
TEST_F(ReadRoutesTest, AReadSeesEveryWriteCommittedBeforeIt) {
  node(project, "Login", "spec", "feature", "auth", "first");
  auto before = send("GET", "/api/v1/mcp/context-resolve?scope=auth");
  ASSERT_EQ(before.status, 200);
  node(project, "Logout", "spec", "feature", "auth", "second");
  auto after = send("GET", "/api/v1/mcp/context-resolve?scope=auth");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(before.body.find("second"), std::string::npos);
  EXPECT_NE(after.body.find("second"), std::string::npos) << after.body;
}

}  // namespace
}  // namespace quorvane::api::handlers
