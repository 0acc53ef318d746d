/*
 * Sends one apply with a stub HTTP server in the gateway's place and checks the enforcement
 * derivation that follows it in the background. The handler is called directly with a hand-built
 * request, and the recording object supplies its enforcement steps. The test waits on that
 * object's future before reading the stub's request log, because the 200 answer alone does not
 * show that the derivation has run.
 */
#include <gtest/gtest.h>

#include <future>

#include "api/handlers/import_apply.h"
#include "api/handlers/import_fixture.h"
#include "support/stub_http_server.h"
#include "workflows/import_enforcement_fixture.h"

namespace quorvane::api::handlers::project_import {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StubReply;

class EnforcementAfterImportTest : public testing::ImportRoutesTest {
 protected:
  void configure_gateway(std::optional<std::string> static_token = std::nullopt) {
    gateway::GatewayLimits limits;
    limits.request = 5s;
    t.state->gateway.emplace(gateway::GatewayClientConfig{stub.base_url(), std::move(static_token)}, limits);
  }

  testing::StubHttpServer stub;
  testing::RecordingEnforcementSteps recording;
};

TEST_F(EnforcementAfterImportTest, AnApplyDerivesProposalsInTheBackgroundWithTheCallersBearer) {
  // A static token is configured as well, so the Authorization check below shows that the caller's
  // bearer is used in its place.
  configure_gateway(std::string("static"));
  stub.script("/v1/invoke", {StubReply::json(200, R"({"result":{"proposals":[1]},"usage":{"tokens_consumed":1,)"
                                                  R"("cost_usd":0,"remaining_usd":0,"budget_usd":0}})")});
  api::Request request;
  request.method = "POST";
  request.full_path = request.path = std::string(kImport) + "/apply";
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Authorization", "Bearer apply-token");
  request.body = json{{"project_id", project}, {"scan_id", "none"}}.dump();
  workflows::import_apply::ApplySteps apply_steps;
  apply_steps.enforcement = recording.steps;
  auto applied = apply_items_with(t.state, request, apply_steps);
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto done = recording.stored.get_future();
  // The bounded wait turns a derivation that stores nothing into a failure; get() alone would
  // hang.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), project + "|import|[1]|texts");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer apply-token");
  EXPECT_EQ(json::parse(seen[0].body)["feature"], "pass2_enforcement_derivation");
  EXPECT_EQ(json::parse(seen[0].body)["input"], json({{"project", project}}));
}

}  // namespace
}  // namespace quorvane::api::handlers::project_import
