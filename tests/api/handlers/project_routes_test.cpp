// The project routes as a client meets them: through the router, its guards and its layers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "api/state.h"
#include "services/followups.h"
#include "support/test_state.h"

namespace quorvane::api {
namespace {

using nlohmann::json;

class ProjectRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set({"127.0.0.1", 4321});
    app = routes::build_router(t.state);
    services::followups::Seams seams;
    // Stands in for the discovery manifest: the tokens it would publish, read when it is written.
    seams.sync_manifest = [this](const StateHandle& state) -> Status {
      auto conn = state->db->lock();
      auto stmt = conn->prepare("SELECT mcp_token FROM project");
      manifest_tokens.clear();
      while (*stmt->step()) manifest_tokens.push_back(*stmt->text(0));
      return {};
    };
    previous = services::followups::install_seams(std::move(seams));
  }
  void TearDown() override { services::followups::install_seams(std::move(previous)); }

  Response send(std::string method, std::string path, std::optional<json> body = std::nullopt,
                std::vector<std::pair<std::string, std::string>> headers = {}, bool internal = true) {
    Request request;
    request.method = std::move(method);
    auto question = path.find('?');
    if (question != std::string::npos) {
      request.query = path.substr(question + 1);
      path.resize(question);
    }
    request.full_path = std::move(path);
    request.headers.add("Host", "127.0.0.1:4321");
    if (internal) request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();
    }
    for (auto& [name, value] : headers) request.headers.add(name, value);
    return app(request);
  }
  Response agent(std::string method, std::string path, const std::string& token,
                 std::optional<json> body = std::nullopt) {
    return send(std::move(method), "/api/v1/mcp" + path, std::move(body), {{"X-Quorvane-Project-Token", token}},
                false);
  }

  testing::TestState t;
  App app;
  services::followups::Seams previous;
  std::vector<std::string> manifest_tokens;
};

TEST_F(ProjectRoutesTest, LifecycleThroughBothFamilies) {
  Response created = send("POST", "/api/v1/internal/project", json{{"name", "Alpha"}, {"goal_statement", "g"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json alpha = json::parse(created.body);
  const std::string id = alpha["id"];
  const std::string token = alpha["mcp_token"];

  EXPECT_EQ(send("GET", "/api/v1/internal/project/" + id).status, 200);
  Response own = agent("GET", "/project", token);
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(json::parse(own.body)["id"], id);

  Response listed = send("GET", "/api/v1/internal/projects?limit=0");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(json::parse(listed.body)["data"].size(), 1u);
  EXPECT_EQ(send("GET", "/api/v1/internal/projects?limit=x").status, 400);

  // Settings on both families.
  EXPECT_EQ(agent("PUT", "/project/settings", token, json{{"report_hook_enabled", true}}).status, 200);
  EXPECT_EQ(send("GET", "/api/v1/internal/projects/" + id + "/settings").body, R"({"report_hook_enabled":true})");
  EXPECT_EQ(send("PUT", "/api/v1/internal/projects/" + id + "/settings", json{{"report_hook_enabled", "true"}}).status,
            422);
  EXPECT_EQ(agent("GET", "/project/settings", token).body, R"({"report_hook_enabled":true})");

  // Rotation: the old token is refused at once, the new one accepted and published.
  Response rotated = send("POST", "/api/v1/internal/project/" + id + "/rotate-mcp-token");
  ASSERT_EQ(rotated.status, 200);
  const std::string fresh = json::parse(rotated.body)["mcp_token"];
  EXPECT_EQ(agent("GET", "/project", token).status, 401);
  EXPECT_EQ(agent("GET", "/project", fresh).status, 200);
  EXPECT_EQ(manifest_tokens, std::vector<std::string>{fresh});

  // An agent may create a further project; it gets that project's own token.
  Response other = agent("POST", "/project", fresh, json{{"name", "Beta"}, {"goal_statement", "g"}});
  ASSERT_EQ(other.status, 201);
  EXPECT_NE(json::parse(other.body)["mcp_token"], fresh);

  EXPECT_EQ(send("DELETE", "/api/v1/internal/project/" + id, std::nullopt, {{"X-Quorvane-Account", "acct"}}).status,
            403);
  Response deleted = send("DELETE", "/api/v1/internal/project/" + id);
  EXPECT_EQ(deleted.status, 204);
  Response gone = send("GET", "/api/v1/internal/project/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json::parse(gone.body)["error"]["message"], "project not found: " + id);
  EXPECT_EQ(agent("GET", "/project", fresh).status, 401);
}

}  // namespace
}  // namespace quorvane::api
