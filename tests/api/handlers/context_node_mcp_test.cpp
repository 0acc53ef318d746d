#include "api/handlers/context_node_mcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/handlers/graph_routes_fixture.h"
#include "db/context_edge.h"
#include "db/file_mapping.h"
#include "db/search.h"

namespace quorvane::api::handlers::context_node_mcp {
namespace {

using nlohmann::json;

class ContextNodeMcpTest : public testing::GraphRoutesTest {
 protected:
  void SetUp() override {
    GraphRoutesTest::SetUp();
    alpha = project("Alpha");
    beta = project("Beta");
    token = project_token(alpha);
  }
  // A node stored directly, so contents may exceed what the API accepts in one request.
  std::string stored(const std::string& project_id, const std::string& name, const std::string& content,
                     const std::string& level = "project", const std::string& scope = "",
                     const std::string& type = "rule", bool active = true) {
    auto conn = t.state->db->lock();
    auto n = db::context_node::create_context_node(
        *conn, {.project_id = project_id, .name = name, .type = type, .scope_level = level, .scope_name = scope,
                .content = content});
    EXPECT_TRUE(n) << n.error();
    if (!active) { EXPECT_TRUE(db::context_node::update_context_node(*conn, n->id, {.active = false})); }
    return n ? n->id : std::string();
  }
  // A GET of the agent family; the query string goes where the server puts it.
  Answer agent_get(const std::string& path, const std::string& project_token) {
    api::Request request;
    request.method = "GET";
    request.full_path = "/api/v1/mcp" + path;
    if (auto question = request.full_path.find('?'); question != std::string::npos) {
      request.query = request.full_path.substr(question + 1);
      request.full_path.resize(question);
    }
    request.headers.add("Host", "127.0.0.1:4321");
    request.headers.add("X-Quorvane-Project-Token", project_token);
    api::Response response = app(request);
    return {response.status, response.body};
  }
  std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n["name"]);
    return out;
  }
  std::string alpha, beta, token;
};

TEST_F(ContextNodeMcpTest, ContextResolveUsesThePrefixRuleOnTheTokensProject) {
  stored(alpha, "project rule", "p");
  stored(alpha, "form", "f", "feature", "auth-login-form");
  stored(alpha, "login", "l", "feature", "auth-login", "spec");
  stored(alpha, "auth", "a", "domain", "auth", "standard");
  stored(alpha, "auth-log", "x", "feature", "auth-log");
  stored(alpha, "retired", "r", "project", "", "rule", false);
  stored(beta, "beta rule", "b");

  Answer own = agent_get("/context-resolve?scope=auth-login-form", token);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(member_names(own.body), (std::vector<std::string>{"rules", "specs", "standards"}));
  EXPECT_EQ(names(own.json()["rules"]), (std::vector<std::string>{"project rule", "form"}));
  EXPECT_EQ(names(own.json()["specs"]), (std::vector<std::string>{"login"}));
  EXPECT_EQ(names(own.json()["standards"]), (std::vector<std::string>{"auth"}));
  EXPECT_EQ(own.json()["rules"][0]["content"], "p");  // as stored, no envelope

  EXPECT_EQ(agent_get("/context-resolve?scope=auth-login-form&project_id=" + alpha, token).body, own.body);
  Answer file = agent_get("/context-resolve?scope=file:src/auth/login.ts", token);
  EXPECT_EQ(names(file.json()["rules"]), (std::vector<std::string>{"project rule"}));

  Answer other = agent_get("/context-resolve?scope=x&project_id=" + beta, token);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(error_message(other), "project token does not match requested project");
  Answer missing = agent_get("/context-resolve?project_id=" + alpha, token);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `scope`");
}

TEST_F(ContextNodeMcpTest, ListPagesTheTokensProjectOnly) {
  for (int i = 0; i < 3; ++i) {
    auto id = stored(alpha, fmt::format("n{}", i), "c");
    set_created_at("context_node", id, fmt::format("2024-01-0{}T00:00:00.000Z", i + 1));
  }
  stored(alpha, "retired", "c", "project", "", "rule", false);
  stored(beta, "beta", "c");
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  for (int page = 0; page < 5; ++page) {
    Answer answer = agent_get("/project/context-nodes?limit=0" + (cursor ? "&after=" + *cursor : ""), token);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json body = answer.json();
    ASSERT_EQ(body["data"].size(), 1u);
    seen.push_back(body["data"][0]["name"]);
    if (!body["has_more"].get<bool>()) {
      EXPECT_TRUE(body["next_cursor"].is_null());
      break;
    }
    cursor = body["next_cursor"].get<std::string>();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"retired", "n2", "n1", "n0"}));
}

TEST_F(ContextNodeMcpTest, NodeViewsBySizeHeadingsAndQuery) {
  const std::string big_plain(20000, 'p');
  std::string multibyte;
  for (int i = 0; i < 5000; ++i) multibyte += "é";  // 10000 bytes, 5000 characters
  const std::string doc = "intro text\n# Guide\nabout\n## Setup\n" + std::string(9000, 's') + "\n## Usage\nuse it";
  const auto small = stored(alpha, "small", std::string(8192, 'x'));
  const auto plain = stored(alpha, "plain", big_plain);
  const auto wide = stored(alpha, "wide", multibyte);
  const auto guide = stored(alpha, "guide", doc);
  const auto foreign = stored(beta, "foreign", "c");

  struct Case {
    std::string id, query;
    int status;
    json expect;  // members that must hold these values; for errors, the message
  };
  const std::vector<Case> cases = {
      {small, "?chunk=3", 200, {{"truncated", false}, {"content", std::string(8192, 'x')}}},
      {small, "?sections=x", 200, {{"truncated", false}}},
      {small, "?sections=x&full=true", 400, "sections and full are mutually exclusive"},
      {plain, "", 200, {{"truncated", true}, {"chunk", 0}, {"chunk_count", 3}, {"content", std::string(8192, 'p')}}},
      {plain, "?chunk=2&sections=a", 200, {{"chunk", 2}, {"chunk_count", 3}, {"content", std::string(20000 - 16384, 'p')}}},
      {plain, "?chunk=3", 400, "chunk 3 out of range; chunk_count=3"},
      {plain, "?full=true", 200, {{"truncated", false}, {"content", big_plain}}},
      {wide, "", 200, {{"truncated", true}, {"chunk", 0}, {"chunk_count", 1}, {"content", multibyte}}},
      {guide, "?sections=usage,%20setup", 200,
       {{"sections_returned", json::array({"usage", "setup"})},
        {"content", "## Setup\n" + std::string(9000, 's') + "\n\n## Usage\nuse it"}}},
      {guide, "?sections=setup,,usage", 400, "unknown section id; valid ids: guide, setup, usage"},
      {guide, "?sections=", 400, "unknown section id; valid ids: guide, setup, usage"},
      {foreign, "", 404, "context node " + foreign + " not found"},
      {"nope", "?sections=x&full=true", 404, "context node nope not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + c.query);
    Answer answer = agent_get("/spec/node/" + c.id + c.query, token);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(error_message(answer), c.expect.get<std::string>());
      continue;
    }
    const json body = answer.json();
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(body[key], value) << key;
  }

  Answer outline = agent_get("/spec/node/" + guide, token);
  ASSERT_EQ(outline.status, 200);
  EXPECT_EQ(member_names(outline.body),
            (std::vector<std::string>{"id", "project_id", "name", "type", "scope_level", "scope_name", "content",
                                      "active", "phase_id", "task_id", "created_at", "updated_at", "truncated",
                                      "outline"}));
  const json body = outline.json();
  EXPECT_EQ(body["content"], "intro text");
  EXPECT_EQ(body["outline"].size(), 3u);
  EXPECT_EQ(body["outline"][1], (json{{"section_id", "setup"}, {"heading", "Setup"}, {"level", 2},
                                      {"approx_tokens", (9 + 9000 + 3) / 4}}));

  Answer refused = agent_get("/spec/node/" + plain + "?chunk=-1", token);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string")) << refused.body;
}

TEST_F(ContextNodeMcpTest, NeighboursAnswerSortedKeysAndTheProjectsNodesOnly) {
  const auto lonely = stored(alpha, "lonely", "c");
  Answer empty = agent_get("/spec/node/" + lonely + "/neighbors", token);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, json({{"governs",
                               {{"capped", false}, {"files", json::array()}, {"nodes", json::array()}, {"total", 0},
                                {"total_files", 0}}},
                              {"inbound", json::array()},
                              {"node_id", lonely},
                              {"outbound", json::array()}})
                            .dump());

  const auto a = stored(alpha, "a", "c");
  const auto b = stored(alpha, "b", "c");
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::context_edge::create_context_edge(*conn, a, lonely, "depends_on"));
    ASSERT_TRUE(db::context_edge::create_context_edge(*conn, lonely, b, "related_to"));
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, alpha, "src/*.ts", lonely));
    ASSERT_TRUE(conn->execute("INSERT INTO topology_node (id, project_id, kind, name, source_file) "
                              "VALUES ('t1', ?1, 'module', 'main', 'src/main.ts')",
                              alpha));
  }
  Answer linked = agent_get("/spec/node/" + lonely + "/neighbors", token);
  ASSERT_EQ(linked.status, 200) << linked.body;
  const json body = linked.json();
  EXPECT_EQ(body["inbound"][0]["source_node_id"], a);
  EXPECT_EQ(body["outbound"][0]["target_node_id"], b);
  EXPECT_EQ(body["governs"]["nodes"], json::array({{{"id", "t1"}, {"kind", "module"}, {"name", "main"},
                                                     {"source_file", "src/main.ts"}}}));
  EXPECT_EQ(linked.body, body.dump());  // nlohmann::json sorts keys: the raw text had them sorted too

  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, alpha, "[", lonely));
  }
  Answer bad_glob = agent_get("/spec/node/" + lonely + "/neighbors", token);
  EXPECT_EQ(bad_glob.status, 400);
  EXPECT_TRUE(error_message(bad_glob).starts_with("invalid glob '[': ")) << bad_glob.body;

  const auto foreign = stored(beta, "foreign", "c");
  Answer other = agent_get("/spec/node/" + foreign + "/neighbors", token);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(error_message(other), "context node " + foreign + " not found");
}

TEST_F(ContextNodeMcpTest, ContextPointersAnswerTheMapThenTheStarts) {
  Answer empty = agent_get("/context-pointers?scope=login&project_id=" + alpha, token);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"project_map":{"mode":"full","entries":[]},"suggested_starts":[]})");

  const auto spec = stored(alpha, "login spec", "login flow", "feature", "auth-login", "spec");
  stored(alpha, "a rule", "rule text");
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::search::index_entity(*conn, "context_node", spec));
  }
  Answer answer = agent_get("/context-pointers?scope=login&map_kind=spec&project_id=" + alpha, token);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(member_names(answer.body), (std::vector<std::string>{"project_map", "suggested_starts"}));
  const json body = answer.json();
  EXPECT_EQ(names(body["project_map"]["entries"]), std::vector<std::string>{"login spec"});
  ASSERT_EQ(body["suggested_starts"].size(), 1u);
  EXPECT_EQ(body["suggested_starts"][0]["id"], spec);
  EXPECT_EQ(body["suggested_starts"][0]["graph"], "spec");

  Answer missing = agent_get("/context-pointers?scope=login", token);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `project_id`");
  Answer other = agent_get("/context-pointers?scope=login&project_id=" + beta, token);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(error_message(other), "project token does not match requested project");
}

}  // namespace
}  // namespace quorvane::api::handlers::context_node_mcp
