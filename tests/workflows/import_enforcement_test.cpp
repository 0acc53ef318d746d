/*
 * Drives the derivation of enforcement proposals after an import through its failure points and
 * one successful run. The outcome is read from the captured log and from what was stored, because
 * the call itself hands nothing back to check. One test passes in recording steps, whose input
 * building can be made to fail and whose promise tells whether a store took place; the other
 * leaves the steps out and works on the test database. Both share a state whose gateway is absent
 * until configure_gateway adds one, and a stub server that needs its reply scripted before the
 * derivation runs.
 */
#include "workflows/import_enforcement.h"

#include <gtest/gtest.h>

#include <future>

#include "db/enforcement_proposal.h"
#include "db/project.h"
#include "support/log_capture.h"
#include "support/stub_http_server.h"
#include "support/test_state.h"
#include "workflows/import_enforcement_fixture.h"

namespace quorvane::workflows::import_enforcement {
namespace {

using namespace std::chrono_literals;
using testing::StubReply;

class ImportEnforcementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = t.state->db->lock();
    auto created = db::project::create_project(*conn, "Alpha", "g");
    ASSERT_TRUE(created) << created.error();
    project = created->id;
  }

  // Points the gateway client in the shared state at the stub server. Without a static token the
  // client has no credential of its own, so a call then depends on the bearer handed to the
  // derivation.
  void configure_gateway(std::optional<std::string> static_token = std::nullopt) {
    gateway::GatewayLimits limits;
    limits.request = 5s;
    t.state->gateway.emplace(gateway::GatewayClientConfig{stub.base_url(), std::move(static_token)}, limits);
  }

  quorvane::testing::TestState t;
  std::string project;
  testing::StubHttpServer stub;
  testing::RecordingEnforcementSteps recording;
};

TEST_F(ImportEnforcementTest, FailuresAreWarningsAndStoreNothing) {
  struct Case {
    const char* label;
    bool gateway;
    std::optional<std::string> static_token;
    bool fail_build;
    std::string answer;
    std::string message;
    logging::Level level;
  };
  // The tail of a reply: it starts with a comma and ends with two braces, the first closing usage
  // and the second the whole object. A case therefore writes just the opening brace and its result
  // before it.
  const std::string usage = R"(,"usage":{"tokens_consumed":1,"cost_usd":0,"remaining_usd":0,"budget_usd":0}})";
  const Case cases[] = {
      {"offline", false, std::nullopt, false, "", "skipping post-apply enforcement derivation: gateway not configured",
       logging::Level::Debug},
      {"no token at all", true, std::nullopt, false, "", "post-apply enforcement derivation: gateway invoke failed (non-fatal)",
       logging::Level::Warn},
      {"input cannot be built", true, "static", true, "", "post-apply enforcement derivation: build_input failed (non-fatal)",
       logging::Level::Warn},
      {"no proposals array", true, "static", false, R"({"result":{})" + usage,
       "post-apply enforcement derivation: parse response failed (non-fatal)", logging::Level::Warn},
  };
  for (const auto& c : cases) {
    // Takes away the client of the previous case, so that a row with gateway set to false is
    // offline wherever it stands in the table.
    t.state->gateway.reset();
    if (c.gateway) configure_gateway(c.static_token);
    if (!c.answer.empty()) stub.script("/v1/invoke", {StubReply::json(200, c.answer)});
    recording.fail_build = c.fail_build;
    // A new capture for each case, since the check below expects exactly one matching message.
    testing::LogCapture logs;
    derive_enforcement_best_effort(t.state, project, std::nullopt, recording.steps);
    auto found = logs.find(c.message);
    ASSERT_EQ(found.size(), 1u) << c.label;
    EXPECT_EQ(found[0].level, c.level) << c.label;
    if (c.level == logging::Level::Warn) {
      EXPECT_EQ(found[0].field("project_id"), project) << c.label;
    }
  }
  // A promise hands out its future only once, so this is asked after the loop and covers the four
  // cases together. The zero wait merely polls: timeout means that no value was ever set.
  EXPECT_EQ(recording.stored.get_future().wait_for(0s), std::future_status::timeout) << "nothing was stored";
}

// The real steps, with a project whose constraints the derivation names: a derivation replaces
// the project's pending proposals with its own, of source "import", sent with the caller's
// bearer; each failure is one warning and leaves the proposals as they were.
TEST_F(ImportEnforcementTest, TheImportStepDerivesWithSourceImportAndOnlyLogsFailures) {
  auto import_derivation_answer = [](const std::string& proposals) {
    return R"({"result":{"proposals":[)" + proposals +
           R"(]},"usage":{"tokens_consumed":123,"cost_usd":0.01,"remaining_usd":4.99,"budget_usd":5}})";
  };
  // A failed read is recorded and then returned as an empty list, so the size checks fail instead
  // of an error being dereferenced. The connection is given back when the lambda returns.
  auto stored_proposals = [&] {
    auto conn = t.state->db->lock();
    auto listed = db::enforcement_proposal::list_by_project(*conn, project, std::nullopt);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<db::enforcement_proposal::EnforcementProposal>{};
  };
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("UPDATE project SET constraints = ?2, non_goals = ?3 WHERE id = ?1", project,
                              std::string(R"(["No TODOs","Small files"])"), std::string(R"(["No mobile"])")));
  }
  testing::LogCapture logs;
  derive_enforcement_best_effort(t.state, project, std::string("t1"));
  EXPECT_EQ(logs.find("skipping post-apply enforcement derivation: gateway not configured").size(), 1u);

  // No static token here, so the "Bearer t1" expected below can come only from the caller's
  // argument.
  configure_gateway();
  {
    // A proposal the user derived by hand, still pending.
    auto conn = t.state->db->lock();
    // It differs from the derived proposal in both source and target: "manual" on constraints[1]
    // against "import" on constraints[0]. One remaining row afterwards therefore shows that the
    // replacement covers the project's pending proposals as a whole, not just those with the same
    // source or target.
    db::enforcement_proposal::NewProposal manual;
    manual.target_kind = "constraint";
    manual.target_ref = "constraints[1]";
    manual.payload = R"({"pattern":"x"})";
    manual.item_text = "Small files";
    ASSERT_TRUE(db::enforcement_proposal::replace_pending(*conn, project, "manual", {manual}));
  }
  stub.script("/v1/invoke", {StubReply::json(200, import_derivation_answer(
                                                      R"({"target_kind":"constraint","target_ref":"constraints[0]","pattern":"TODO"})"))});
  derive_enforcement_best_effort(t.state, project, std::string("t1"));
  EXPECT_EQ(stub.requests().back().header("Authorization"), "Bearer t1");
  auto listed = stored_proposals();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].source, "import");
  EXPECT_EQ(listed[0].target_ref, "constraints[0]");

  struct Case {
    const char* label;
    StubReply reply;
    std::string project;
    std::string message;
    std::string error;
  };
  // The rows fail one stage later each time: building the input, calling the gateway, parsing the
  // reply. The error field keeps the cause, so status 502 with the body "down" is logged as
  // "gateway error [HTTP_502]: down".
  const Case cases[] = {
      {"no project", StubReply::json(200, import_derivation_answer("")), "nope",
       "post-apply enforcement derivation: build_input failed (non-fatal)", "project not found: nope"},
      {"gateway failure", StubReply::json(502, "down"), project,
       "post-apply enforcement derivation: gateway invoke failed (non-fatal)", "gateway error [HTTP_502]: down"},
      {"no proposals array", StubReply::json(200, R"({"result":{},"usage":{"tokens_consumed":1,"cost_usd":0,)"
                                                  R"("remaining_usd":0,"budget_usd":0}})"),
       project, "post-apply enforcement derivation: parse response failed (non-fatal)",
       "derivation response missing proposals array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stub.script("/v1/invoke", {c.reply});
    testing::LogCapture failures;
    derive_enforcement_best_effort(t.state, c.project, std::string("t1"));
    auto warned = failures.find(c.message);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, logging::Level::Warn);
    EXPECT_EQ(warned[0].field("project_id"), c.project);
    EXPECT_EQ(warned[0].field("error"), c.error);
    // Counts the proposals of the fixture's project, even in the row that derives for "nope". The
    // one left is the import proposal from the successful run above, so a failure neither clears
    // nor adds to it.
    EXPECT_EQ(stored_proposals().size(), 1u);
  }
}

}  // namespace
}  // namespace quorvane::workflows::import_enforcement
