#include "api/handlers/import_enforcement.h"

#include <gtest/gtest.h>

#include <future>

#include "api/handlers/import_apply.h"
#include "api/handlers/import_fixture.h"
#include "support/log_capture.h"
#include "support/stub_http_server.h"

namespace quorvane::api::handlers::project_import {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StubReply;
using db::enforcement_proposal::NewProposal;
using quorvane::enforcement::derivation::DerivationInput;
using quorvane::enforcement::derivation::DerivationTexts;

// A stand-in for the enforcement subsystem: records what reaches each step.
class EnforcementAfterImportTest : public testing::ImportRoutesTest {
 protected:
  void SetUp() override {
    ImportRoutesTest::SetUp();
    steps.build_input = [this](db::Connection&, std::string_view project_id) -> Result<DerivationInput> {
      if (fail_build) return fail_other("project not found: x");
      DerivationInput input{json{{"project", std::string(project_id)}}, {}};
      input.texts.insert("marker", "ref", "texts");
      return input;
    };
    steps.parse_response = [](const json& result, const DerivationTexts& texts) -> Result<std::vector<NewProposal>> {
      if (!result.contains("proposals")) return fail_other("derivation response missing proposals array");
      NewProposal proposal;
      proposal.target_kind = result["proposals"].dump();
      proposal.item_text = texts.get("marker", "ref");
      return std::vector<NewProposal>{proposal};
    };
    steps.replace_pending = [this](db::Connection&, std::string_view project_id, std::string_view source,
                                   const std::vector<NewProposal>& proposals) -> Result<uint64_t> {
      stored.set_value(std::string(project_id) + "|" + std::string(source) + "|" + proposals.at(0).target_kind + "|" +
                       proposals.at(0).item_text);
      return 1;
    };
  }

  void configure_gateway(std::optional<std::string> static_token = std::nullopt) {
    gateway::GatewayLimits limits;
    limits.request = 5s;
    t.state->gateway.emplace(gateway::GatewayClientConfig{stub.base_url(), std::move(static_token)}, limits);
  }

  testing::StubHttpServer stub;
  EnforcementSteps steps;
  bool fail_build = false;
  std::promise<std::string> stored;
};

TEST_F(EnforcementAfterImportTest, AnApplyDerivesProposalsInTheBackgroundWithTheCallersBearer) {
  configure_gateway(std::string("static"));
  stub.script("/v1/invoke", {StubReply::json(200, R"({"result":{"proposals":[1]},"usage":{"tokens_consumed":1,)"
                                                  R"("cost_usd":0,"remaining_usd":0,"budget_usd":0}})")});
  api::Request request;
  request.method = "POST";
  request.full_path = request.path = std::string(kImport) + "/apply";
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Authorization", "Bearer apply-token");
  request.body = json{{"project_id", project}, {"scan_id", "none"}}.dump();
  ApplySteps apply_steps;
  apply_steps.enforcement = steps;
  auto applied = apply_items_with(t.state, request, apply_steps);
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
    derive_enforcement_best_effort(t.state, project, std::nullopt, steps);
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
