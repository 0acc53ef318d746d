/*
 * Checks that rotating a project's token replaces it in the database and then refreshes what was
 * built from it, the manifest and the agent configs. The fixture swaps both follow-up steps for
 * recorders, one of which reads the tokens back from the database when it is called. Old and new
 * tokens are tried on the project-token guard itself. Failures in the steps become log records and
 * leave the answer at 200.
 */
#include "api/handlers/projects_token.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/middleware/project_token.h"
#include "app/state.h"
#include "db/project.h"
#include "workflows/followups.h"
#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::projects_token {
namespace {

using nlohmann::json;

// The tokens a manifest written at that moment would carry, read as the manifest does.
std::vector<std::string> stored_tokens(const app::StateHandle& state) {
  auto conn = state->db->lock();
  std::vector<std::string> tokens;
  auto projects = db::project::list_projects(*conn);
  EXPECT_TRUE(projects) << projects.error();
  if (projects) {
    for (const auto& p : *projects) tokens.push_back(p.mcp_token);
  }
  return tokens;
}

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto steps = testing::quiet_followups();
    steps.sync_manifest = [this](const app::StateHandle& state) -> Status {
      manifest_tokens = stored_tokens(state);  // also proves the main database is not held here
      // Read at the time of the call, so a test can turn the failure on after SetUp. The tokens
      // are captured before it, even when the step fails.
      if (manifest_fails) return fail(QuorvaneError::io("manifest directory not writable"));
      return {};
    };
    // Always reports one config rewritten and one warning, so a test can check how both are
    // logged.
    steps.resync_agents = [this](const app::StateHandle&, uint16_t, bool force) {
      forced = force;
      return workflows::followups::ResyncSummary{1, {"codex config unreadable"}};
    };
    t.set_followups(std::move(steps));
    auto conn = t.state->db->lock();
    // Made straight in the database, not through the handler, so manifest_tokens is still empty
    // when a test starts.
    project = *db::project::create_project(*conn, "A", "g");
    other = *db::project::create_project(*conn, "B", "g");
  }

  Response rotate_id(const std::string& id) {
    Request request;
    request.method = "POST";
    request.params.emplace_back("id", id);
    request.headers.add("X-Quorvane-Account", "someone-else");  // no account check here
    return rotate(t.state, request);
  }
  // What the project-token guard answers for this token.
  int guard_status(const std::string& token) {
    Request request;
    request.headers.add("X-Quorvane-Project-Token", token);
    // The callback runs when the guard lets the request through, so 200 means accepted; a refused
    // token gets 401.
    return middleware::project_token::require_project_token(t.state, request, [](Request&) {
      return Response::empty(200);
    }).status;
  }

  testing::TestState t;
  db::project::Project project;
  db::project::Project other;
  std::vector<std::string> manifest_tokens;
  bool manifest_fails = false;
  // Empty until the agent step runs, which keeps "not called" apart from "called without force".
  std::optional<bool> forced;
};

TEST_F(RotateTest, NewTokenReplacesTheOldEverywhere) {
  Response first = rotate_id(project.id);
  ASSERT_EQ(first.status, 200) << first.body;
  Response second = rotate_id(project.id);
  ASSERT_EQ(second.status, 200);
  const std::string one = json::parse(first.body)["mcp_token"];
  const std::string two = json::parse(second.body)["mcp_token"];
  EXPECT_EQ(two.size(), 64u);
  EXPECT_EQ(two.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(one, two);
  EXPECT_EQ(guard_status(project.mcp_token), 401);
  EXPECT_EQ(guard_status(one), 401);
  EXPECT_EQ(guard_status(two), 200);
  EXPECT_EQ(guard_status(other.mcp_token), 200);
  // Each sync overwrites the list, so this is what the second one saw. Holding the new token but
  // not the previous one shows that the manifest step runs after the database has changed.
  EXPECT_NE(std::find(manifest_tokens.begin(), manifest_tokens.end(), two), manifest_tokens.end());
  EXPECT_EQ(std::find(manifest_tokens.begin(), manifest_tokens.end(), one), manifest_tokens.end());
  EXPECT_EQ(forced, true);
}

TEST_F(RotateTest, FollowUpFailuresAreLoggedAndTheRotationStands) {
  testing::LogCapture logs;
  manifest_fails = true;
  Response response = rotate_id(project.id);
  ASSERT_EQ(response.status, 200);
  const std::string token = json::parse(response.body)["mcp_token"];
  EXPECT_EQ(guard_status(token), 200);

  auto manifest = logs.find(
      "token rotated, but manifest re-sync failed; sidecar may still resolve the old bearer until next manifest "
      "write");
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].field("project_id"), project.id);
  auto warning = logs.find("resync_all warning during token rotation");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].field("warning"), "codex config unreadable");
  // Logged although the manifest step failed, so that failure does not keep the agent configs from
  // being refreshed.
  auto done = logs.find("token rotated; re-synced installed agent configs to new bearer");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("resynced"), "1");
  EXPECT_EQ(done[0].field("warnings"), "1");
  for (const auto& record : logs.records()) {
    for (const auto& field : record.fields) EXPECT_EQ(field.value.dump().find(token), std::string::npos);
  }
}

TEST_F(RotateTest, MissingProjectChangesNothing) {
  Response response = rotate_id("ghost");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(json::parse(response.body)["error"]["message"], "project not found: ghost");
  // A sync would have stored the tokens of both projects here, so an empty list means the step was
  // never reached.
  EXPECT_TRUE(manifest_tokens.empty());
  EXPECT_EQ(forced, std::nullopt);
  EXPECT_EQ(guard_status(project.mcp_token), 200);
}

}  // namespace
}  // namespace quorvane::api::handlers::projects_token
