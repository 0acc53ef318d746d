#include "api/handlers/import_enforcement.h"

#include <gtest/gtest.h>

#include <future>

#include "api/handlers/import_fixture.h"
#include "support/log_capture.h"
#include "support/stub_http_server.h"

namespace quorvane::api::handlers::project_import {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StubReply;

// A stand-in for the enforcement subsystem: records what reaches each step.
class EnforcementAfterImportTest : public testing::ImportRoutesTest {
 protected:
  void SetUp() override {
    ImportRoutesTest::SetUp();
    EnforcementSeam seam;
    seam.build_input = [this](db::Connection&, std::string_view project_id) -> Result<DerivationDraft> {
      if (fail_build) return fail_other("project not found: x");
      return DerivationDraft{json{{"project", std::string(project_id)}}, std::string("texts")};
    };
    seam.parse_response = [](const json& result, const std::any& texts) -> Result<std::any> {
      if (!result.contains("proposals")) return fail_other("derivation response missing proposals array");
      return std::any(result["proposals"].dump() + "|" + std::any_cast<std::string>(texts));
    };
    seam.replace_pending = [this](db::Connection&, std::string_view project_id, std::string_view source,
                                  const std::any& proposals) -> Result<std::size_t> {
      stored.set_value(std::string(project_id) + "|" + std::string(source) + "|" + std::any_cast<std::string>(proposals));
      return 1;
    };
    previous = install_enforcement_seam(std::move(seam));
  }
  void TearDown() override { install_enforcement_seam(std::move(previous)); }

  void configure_gateway(std::optional<std::string> static_token = std::nullopt) {
    gateway::GatewayLimits limits;
    limits.request = 5s;
    t.state->gateway.emplace(gateway::GatewayClientConfig{stub.base_url(), std::move(static_token)}, limits);
  }

  testing::StubHttpServer stub;
  EnforcementSeam previous;
  bool fail_build = false;
  std::promise<std::string> stored;
};

TEST_F(EnforcementAfterImportTest, AnApplyDerivesProposalsInTheBackgroundWithTheCallersBearer) {
  configure_gateway(std::string("static"));
  stub.script("/v1/invoke", {StubReply::json(200, R"({"result":{"proposals":[1]},"usage":{"tokens_consumed":1,)"
                                                  R"("cost_usd":0,"remaining_usd":0,"budget_usd":0}})")});
  auto applied = post_authorized(std::string(kImport) + "/apply", {{"project_id", project}, {"scan_id", "none"}},
                                 "Bearer apply-token");
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto done = stored.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), project + "|import|[1]|texts");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer apply-token");
  EXPECT_EQ(json::parse(seen[0].body)["feature"], "pass2_enforcement_derivation");
  EXPECT_EQ(json::parse(seen[0].body)["input"], json({{"project", project}}));
}

TEST_F(EnforcementAfterImportTest, FailuresAreWarningsAndStoreNothing) {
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
    fail_build = c.fail_build;
    testing::LogCapture logs;
    derive_enforcement_best_effort(t.state, project, std::nullopt);
    auto found = logs.find(c.message);
    ASSERT_EQ(found.size(), 1u) << c.label;
    EXPECT_EQ(found[0].level, c.level) << c.label;
    if (c.level == logging::Level::Warn) {
      EXPECT_EQ(found[0].field("project_id"), project) << c.label;
    }
  }
  EXPECT_EQ(stored.get_future().wait_for(0s), std::future_status::timeout) << "nothing was stored";
}

}  // namespace
}  // namespace quorvane::api::handlers::project_import
