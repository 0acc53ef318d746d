// The project routes as a client meets them: through the router, its guards and its layers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "api/routes.h"
#include "app/state.h"
#include "manifest/manifest.h"
#include "support/test_state.h"

namespace quorvane::api {
namespace {

using nlohmann::json;

class ProjectRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set({"127.0.0.1", 4321});
    app = routes::build_router(t.state);
    auto steps = testing::quiet_followups();
    // Stands in for the discovery manifest: the tokens it would publish, read when it is written.
    steps.sync_manifest = [this](const app::StateHandle& state) -> Status {
      auto conn = state->db->lock();
      auto stmt = conn->prepare("SELECT mcp_token FROM project");
      manifest_tokens.clear();
      while (*stmt->step()) manifest_tokens.push_back(*stmt->text(0));
      return {};
    };
    t.set_followups(std::move(steps));
  }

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

// The same routes with the follow-ups wired as the application wires them at start-up: the real
// spec-node sync and the real discovery manifest (in the test process's temporary home).
// A body may also be the array of the record's values in field order, with the same refusals
// for a wrong count or type.
TEST_F(ProjectRoutesTest, CreateAcceptsTheArrayFormOfItsBody) {
  Response created =
      send("POST", "/api/v1/internal/project", json::parse(R"(["Positional","g",null,null,null,null,null])"));
  ASSERT_EQ(created.status, 201) << created.body;
  const json project = json::parse(created.body);
  EXPECT_EQ(project["name"], "Positional");
  EXPECT_EQ(project["goal_statement"], "g");

  const std::pair<const char*, const char*> refused[] = {
      {R"(["Short","g"])", "invalid length 2, expected a sequence of 7 elements"},
      {R"(["Typed",7,null,null,null,null,null])", "goal_statement: invalid type: integer `7`, expected a string"},
  };
  for (const auto& [body, reason] : refused) {
    Response answer = send("POST", "/api/v1/internal/project", json::parse(body));
    EXPECT_EQ(answer.status, 422) << body;
    EXPECT_EQ(answer.body, std::string("Failed to deserialize the JSON body into the target type: ") + reason);
  }
}

class ProjectRoutesWiredTest : public ProjectRoutesTest {
 protected:
  void SetUp() override {
    ProjectRoutesTest::SetUp();
    t.state->followup_steps.store(nullptr);  // every step as the application runs it
  }

  std::vector<std::pair<std::string, std::string>> spec_nodes(const std::string& project_id) {
    auto conn = t.state->db->lock();
    auto stmt = conn->prepare("SELECT name, content FROM context_node WHERE project_id = ?1 AND active = 1 ORDER BY name");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, project_id));
    std::vector<std::pair<std::string, std::string>> nodes;
    while (*stmt->step()) nodes.emplace_back(*stmt->text(0), *stmt->text(1));
    return nodes;
  }
  // The project's full-text row as "name|content"; empty when it has none.
  std::string search_row(const std::string& project_id) {
    auto conn = t.state->db->lock();
    auto stmt = conn->prepare(
        "SELECT name || '|' || content FROM specs_fts WHERE entity_type = 'project' AND entity_id = ?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, project_id));
    std::string row;
    int rows = 0;
    while (*stmt->step()) {
      row = *stmt->text(0);
      ++rows;
    }
    EXPECT_LE(rows, 1);
    return row;
  }
  // The project entries of the manifest on disk: id -> token.
  std::map<std::string, std::string> manifest_projects() {
    auto path = manifest::default_manifest_path();
    EXPECT_TRUE(path);
    std::ifstream in(*path);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = manifest::parse(text.str());
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    std::map<std::string, std::string> projects;
    if (parsed) {
      for (const auto& p : parsed->projects) projects[p.id] = p.token;
    }
    return projects;
  }
};

TEST_F(ProjectRoutesWiredTest, WritesSyncSpecNodesAndTheManifestFollowsTokens) {
  Response created = send("POST", "/api/v1/internal/project",
                          json{{"name", "Alpha"}, {"goal_statement", "ship it"}, {"tech_stack", R"({"lang":"c++"})"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json alpha = json::parse(created.body);
  const std::string id = alpha["id"];
  const std::string token = alpha["mcp_token"];

  EXPECT_EQ(search_row(id), "Alpha| ship it {\"lang\":\"c++\"} [] []");

  auto nodes = spec_nodes(id);
  std::vector<std::string> names;
  for (const auto& [name, content] : nodes) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Project Goal", "Tech Stack"}));

  Response updated = send("PUT", "/api/v1/internal/project/" + id, json{{"goal_statement", "ship it well"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  nodes = spec_nodes(id);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].first, "Project Goal");
  EXPECT_NE(nodes[0].second.find("ship it well"), std::string::npos) << nodes[0].second;

  EXPECT_EQ(search_row(id), "Alpha| ship it well {\"lang\":\"c++\"} [] []");

  // Rotation publishes the new bearer in the manifest the MCP server reads; the old one is gone.
  Response rotated = send("POST", "/api/v1/internal/project/" + id + "/rotate-mcp-token");
  ASSERT_EQ(rotated.status, 200);
  const std::string fresh = json::parse(rotated.body)["mcp_token"];
  ASSERT_NE(fresh, token);
  auto published = manifest_projects();
  ASSERT_TRUE(published.contains(id));
  EXPECT_EQ(published[id], fresh);
  EXPECT_EQ(agent("GET", "/project", token).status, 401);
  EXPECT_EQ(agent("GET", "/project", fresh).status, 200);

  // Deletion takes the project out of the manifest.
  ASSERT_EQ(send("DELETE", "/api/v1/internal/project/" + id).status, 204);
  EXPECT_FALSE(manifest_projects().contains(id));
  EXPECT_EQ(search_row(id), "");
}

}  // namespace
}  // namespace quorvane::api
