#include "workflows/import_enforcement.h"

#include <gtest/gtest.h>

#include <future>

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
    t.state->gateway.reset();
    if (c.gateway) configure_gateway(c.static_token);
    if (!c.answer.empty()) stub.script("/v1/invoke", {StubReply::json(200, c.answer)});
    recording.fail_build = c.fail_build;
    testing::LogCapture logs;
    derive_enforcement_best_effort(t.state, project, std::nullopt, recording.steps);
    auto found = logs.find(c.message);
    ASSERT_EQ(found.size(), 1u) << c.label;
    EXPECT_EQ(found[0].level, c.level) << c.label;
    if (c.level == logging::Level::Warn) {
      EXPECT_EQ(found[0].field("project_id"), project) << c.label;
    }
  }
  EXPECT_EQ(recording.stored.get_future().wait_for(0s), std::future_status::timeout) << "nothing was stored";
}

}  // namespace
}  // namespace quorvane::workflows::import_enforcement
