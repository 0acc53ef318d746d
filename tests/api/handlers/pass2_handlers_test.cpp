/*
 * Tests the routes that price, select and run the second analysis pass over a scan's gaps, with a
 * stub HTTP server in place of the gateway. A run needs a connected repository, selected gaps and
 * a configured gateway; it then makes one gateway call per unprocessed selected gap and stores
 * what comes back as pending findings. Gaps are mostly written straight to the database, so their
 * scan ids are plain labels.
 */
#include "api/handlers/pass2_handlers.h"

#include <gtest/gtest.h>

#include "api/handlers/import_fixture.h"
#include "db/project_import.h"
#include "support/stub_http_server.h"

namespace quorvane::api::handlers::pass2_handlers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using gateway::GatewayClientConfig;
using gateway::GatewayLimits;
using testing::StubReply;

// Shared by the scripted replies; its 40 tokens are what a run reports as `tokens_used` for one
// call.
const std::string kPass2Usage = R"({"tokens_consumed":40,"cost_usd":0.01,"remaining_usd":4.99,"budget_usd":5})";

class Pass2RoutesTest : public testing::ImportRoutesTest {
 protected:
  // Until a test calls this the run route answers 503. The optional static token belongs to the
  // gateway's configuration, not to the caller.
  void configure_gateway(std::optional<std::string> static_token = std::nullopt) {
    GatewayLimits limits;
    limits.request = 5s;
    t.state->gateway.emplace(GatewayClientConfig{stub.base_url(), std::move(static_token)}, limits);
  }
  // `sources` is the text of a JSON array of repository paths, "[]" for none. The connection is
  // held only inside this helper, so it is released before the test sends its next request.
  std::string gap(const std::string& project_id, const std::string& scan_id, const std::string& category,
                  const std::string& sources) {
    auto conn = t.state->db->lock();
    auto created = db::project_import::create_ingestion_gap(*conn, project_id, scan_id, category, "missing", sources);
    EXPECT_TRUE(created) << created.error();
    return created->id;
  }
  api::Response select(const std::string& scan_id, const json& ids) {
    return post(std::string(kImport) + "/gaps/select", {{"scan_id", scan_id}, {"gap_ids", ids}});
  }
  // The default authorization stands for the caller's bearer token; a test passes another scheme
  // to have none.
  api::Response run(const std::string& project_id, const std::string& scan_id,
                    const std::string& authorization = "Bearer caller-token") {
    return post_authorized(std::string(kImport) + "/pass2", {{"project_id", project_id}, {"scan_id", scan_id}},
                           authorization);
  }
  testing::StubHttpServer stub;
};

TEST_F(Pass2RoutesTest, EstimatePricesEveryGapOfTheScan) {
  std::filesystem::create_directories(repo_dir());
  const std::string empty_scan = connect_and_scan(project, repo_dir())["scan_id"];
  auto estimate = send("GET", std::string(kImport) + "/estimate?scan_id=" + empty_scan);
  ASSERT_EQ(estimate.status, 200) << estimate.body;
  json body = body_of(estimate);
  // Scanning an empty folder still yields gaps to price. The cost follows the tokens at 0.000009
  // dollars each: 15000 × 0.000009 = 0.135.
  EXPECT_EQ(body["total_tokens"], 15000);
  EXPECT_DOUBLE_EQ(body["estimated_cost_usd"].get<double>(), 0.135);

  gap(project, "s", "doc", "[]");
  gap(project, "s", "schema", "[]");
  gap(project, "s", "relationship", "[]");
  gap(project, "s", "architecture", "[]");
  body = body_of(send("GET", std::string(kImport) + "/estimate?scan_id=s"));
  // The sum of the four categories, in the order they were made: 2000 + 3000 + 3500 + 4000.
  EXPECT_EQ(body["total_tokens"], 12500);
  std::vector<int64_t> tokens;
  for (const auto& one : body["gap_estimates"]) tokens.push_back(one["tokens"]);
  EXPECT_EQ(tokens, (std::vector<int64_t>{2000, 3000, 3500, 4000}));
  // Index 2 is the relationship gap: 3500 × 0.000009 = 0.0315.
  EXPECT_DOUBLE_EQ(body["gap_estimates"][2]["estimated_cost_usd"].get<double>(), 0.0315);
  // A scan without gaps is not an error: it gets zero totals and an empty list.
  EXPECT_EQ(send("GET", std::string(kImport) + "/estimate?scan_id=none").body,
            R"({"total_tokens":0,"estimated_cost_usd":0.0,"gap_estimates":[]})");
}

// Each step removes the cause of the refusal before it, so the next message shows which check
// comes up next.
TEST_F(Pass2RoutesTest, RunRefusesInOrderBeforeAnyCall) {
  const std::string lone = gap(project, "s1", "spec", "[]");
  auto no_connection = run(project, "s1");
  EXPECT_EQ(no_connection.status, 404);
  EXPECT_EQ(error_message(no_connection), "no repo_connection for project: " + project);
  std::filesystem::create_directories(repo_dir());
  ASSERT_EQ(connect(project, repo_dir().string()).status, 201);
  auto none_selected = run(project, "s1");
  EXPECT_EQ(none_selected.status, 400);
  EXPECT_EQ(error_message(none_selected), "no gaps selected for Pass 2 analysis");
  ASSERT_EQ(select("s1", {lone}).status, 200);
  auto offline = run(project, "s1");
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(error_message(offline), "LLM service not configured");
  configure_gateway();
  // The gap of s1 was recorded for `project`, so naming the other project with this scan is
  // refused even with a gateway configured.
  auto foreign = run(other_project, "s1");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(error_message(foreign), "scan s1 does not belong to project " + other_project);
  // A Basic header holds no bearer token and the gateway was configured without a static one, so
  // the call fails before anything is sent.
  auto no_token = run(project, "s1", "Basic x");
  EXPECT_EQ(no_token.status, 500);
  EXPECT_TRUE(error_message(no_token).starts_with("gateway invoke failed: gateway not configured: ")) << no_token.body;
  // Covers the whole test: none of the refusals reached the gateway.
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Pass2RoutesTest, ASelectedSpecGapBecomesAFindingOnceWithTheCallersBearer) {
  std::string source;
  // 300 lines, longer than the part of a file that is sent, so that the cut can be seen below.
  for (int i = 1; i <= 300; ++i) source += "line " + std::to_string(i) + "\n";
  write_file(repo_dir() / "src/billing.rs", source);
  std::filesystem::create_directories(repo_dir());
  ASSERT_EQ(connect(project, repo_dir().string()).status, 201);
  const std::string spec_gap = gap(project, "s2", "spec", R"(["src/billing.rs"])");
  const std::string doc_gap = gap(project, "s2", "doc", "[]");
  ASSERT_EQ(select("s2", {spec_gap}).status, 200);
  // A static token is set on purpose: the request must still carry the caller's own bearer.
  configure_gateway(std::string("static-token"));
  stub.script("/v1/invoke", {StubReply::json(200, R"({"result":{"module_name":"billing","purpose":"Bills customers",)"
                                                  R"("confidence":0.8},"usage":)" + kPass2Usage + "}")});

  auto first = run(project, "s2");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"items_created":1,"tokens_used":40})");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer caller-token");
  json sent = json::parse(seen[0].body);
  EXPECT_EQ(sent["feature"], "pass2_spec_extraction");
  const std::string content = sent["input"]["module_files"][0]["content"];
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 199);
  EXPECT_TRUE(content.ends_with("line 200"));

  json found = items("s2", "pending");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["pass"], 2);
  EXPECT_EQ(found[0]["category"], "spec");
  EXPECT_EQ(found[0]["title"], "Spec: billing");
  // The comparison holds both ways: the unselected doc gap must have no processed time, and any
  // other gap must have one.
  for (const auto& one : gaps("s2")) EXPECT_EQ(one["processed_at"].is_null(), one["id"] == doc_gap);

  // The gap is still selected, but its processed time keeps it out, so the run succeeds with zero
  // counts and makes no call.
  auto again = run(project, "s2");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"items_created":0,"tokens_used":0})");
  EXPECT_EQ(stub.requests().size(), 1u) << "a processed gap is not sent again";
}

TEST_F(Pass2RoutesTest, AFailingGapEndsTheRunAndARepeatResumesThere) {
  std::filesystem::create_directories(repo_dir());
  ASSERT_EQ(connect(project, repo_dir().string()).status, 201);
  const std::string a = gap(project, "s3", "ci", "[]");
  const std::string b = gap(project, "s3", "relationship", "[]");
  ASSERT_EQ(select("s3", {a, b}).status, 200);
  configure_gateway();
  const std::string edges = R"({"result":{"edges":[{"from":"x","to":"y","kind":"uses"}]},"usage":)" + kPass2Usage + "}";
  // Replies are used in order: the first run takes the good one and the one without edges, the
  // repeat takes the third.
  stub.script("/v1/invoke", {StubReply::json(200, edges), StubReply::json(200, R"({"result":{},"usage":)" + kPass2Usage + "}"),
                             StubReply::json(200, edges)});
  auto failed = run(project, "s3");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(error_message(failed), "parse response failed: missing edges array");
  // The finding of the first gap stays although the run as a whole answered 500.
  EXPECT_EQ(items("s3").size(), 1u);
  auto resumed = run(project, "s3");
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  // Counts this run's item only, not the one kept from the failed run.
  EXPECT_EQ(body_of(resumed)["items_created"], 1);
  // Two calls in the failed run and one in the repeat: the gap that succeeded was not sent again.
  EXPECT_EQ(stub.requests().size(), 3u);
}

}  // namespace
}  // namespace quorvane::api::handlers::pass2_handlers
