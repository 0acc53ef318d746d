/*
 * Exercises the agent-facing GET routes under /api/v1/mcp against a real database: scope
 * resolution, node listing, node views, neighbours and context pointers. The fixture creates two
 * projects and one token for the first, so the tests can check both what a token reaches and what
 * it is refused. Nodes go straight into the database through stored, edges and mappings through
 * the db functions, and agent_get then builds a request and hands it to the app. A test therefore
 * writes its rows first, lets go of the connection, and only then asks the route. Answers are
 * compared as parsed JSON, or as raw text where member order or a plain-text refusal matters.
 */
#include "api/handlers/context_node_mcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/handlers/graph_routes_fixture.h"
#include "db/context_edge.h"
#include "db/file_mapping.h"
#include "db/search.h"
#include "mcp_server/tools.h"
#include "support/temp_dir.h"

namespace quorvane::api::handlers::context_node_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Holds the two-project setup shared by the tests. Rows stored under beta are bait: with alpha's
// token they must stay out of answers, or come back as 403 or 404.
class ContextNodeMcpTest : public testing::GraphRoutesTest {
 protected:
  // The base setup has to run first, because project and project_token work on the state it
  // prepares. The token belongs to alpha, and no token is made for beta.
  void SetUp() override {
    GraphRoutesTest::SetUp();
    alpha = project("Alpha");
    beta = project("Beta");
    token = project_token(alpha);
  }
  // A node stored directly, so contents may exceed what the API accepts in one request. Nodes
  // list in the order of their millisecond creation times: each takes a millisecond of its own,
  // so the order is the order stored.
  std::string stored(const std::string& project_id, const std::string& name, const std::string& content,
                     const std::string& level = "project", const std::string& scope = "",
                     const std::string& type = "rule", bool active = true) {
    // The sleep comes before the lock is taken, so waiting does not keep other users of the
    // database out.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The connection stays locked until the helper returns, covering both the insert and the
    // optional deactivation. Call it outside a block that already holds the lock, as the tests
    // here do.
    auto conn = t.state->db->lock();
    auto n = db::context_node::create_context_node(
        *conn, {.project_id = project_id, .name = name, .type = type, .scope_level = level, .scope_name = scope,
                .content = content});
    EXPECT_TRUE(n) << n.error();
    // The node is inserted first and switched off by a second write, so an inactive node still has
    // an ordinary creation time and place in the order.
    if (!active) {
      db::context_node::ContextNodeUpdate deactivate;
      deactivate.active = false;
      EXPECT_TRUE(db::context_node::update_context_node(*conn, n->id, deactivate));
    }
    // A failed insert has already been reported by the EXPECT above, which does not stop the test.
    // The empty id then lets the caller run on without reading a missing node.
    return n ? n->id : std::string();
  }
  // A GET of the agent family; the query string goes where the server puts it.
  Answer agent_get(const std::string& path, const std::string& project_token) {
    // Builds the request by hand because the token is a parameter here and the path is relative to
    // the agent prefix. The caller must percent-encode parameter values itself, since the text is
    // passed on unchanged.
    api::Request request;
    request.method = "GET";
    request.full_path = "/api/v1/mcp" + path;
    // Splits at the first question mark: "/context-resolve?scope=x" leaves the path ending in
    // "/context-resolve" and the query "scope=x". The query is copied out before the path is
    // shortened, otherwise its text would be gone. Without a question mark the query stays unset.
    if (auto question = request.full_path.find('?'); question != std::string::npos) {
      request.query = request.full_path.substr(question + 1);
      request.full_path.resize(question);
    }
    request.headers.add("Host", "127.0.0.1:4321");
    request.headers.add("X-Quorvane-Project-Token", project_token);
    api::Response response = app(request);
    return {response.status, response.body};
  }
  // Keeps the order of the list, so comparing the result also checks ordering. A JSON null
  // iterates as empty and gives the same result as an empty array.
  std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n["name"]);
    return out;
  }
  std::string alpha, beta, token;
};

// Checks which scopes count as ancestors. For "auth-login-form" these are the scope itself,
// "auth-login" and "auth", cut at hyphens, plus the project-level nodes. The node type decides
// which of the three lists a node lands in.
TEST_F(ContextNodeMcpTest, ContextResolveUsesThePrefixRuleOnTheTokensProject) {
  stored(alpha, "project rule", "p");
  stored(alpha, "form", "f", "feature", "auth-login-form");
  stored(alpha, "login", "l", "feature", "auth-login", "spec");
  stored(alpha, "auth", "a", "domain", "auth", "standard");
  // "auth-log" is a textual prefix of "auth-login-form" but ends inside the segment "login". A
  // plain starts-with comparison would wrongly add this node to the rules.
  stored(alpha, "auth-log", "x", "feature", "auth-log");
  stored(alpha, "retired", "r", "project", "", "rule", false);
  stored(beta, "beta rule", "b");

  // No project_id is given, so the project comes from the token alone. The inactive node and
  // beta's rule must both be absent from the lists below.
  Answer own = agent_get("/context-resolve?scope=auth-login-form", token);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(member_names(own.body), (std::vector<std::string>{"rules", "specs", "standards"}));
  EXPECT_EQ(names(own.json()["rules"]), (std::vector<std::string>{"project rule", "form"}));
  EXPECT_EQ(names(own.json()["specs"]), (std::vector<std::string>{"login"}));
  EXPECT_EQ(names(own.json()["standards"]), (std::vector<std::string>{"auth"}));
  EXPECT_EQ(own.json()["rules"][0]["content"], "p");  // as stored, no envelope

  // Naming the token's own project explicitly is allowed and yields a byte-identical answer.
  EXPECT_EQ(agent_get("/context-resolve?scope=auth-login-form&project_id=" + alpha, token).body, own.body);
  // A file no mapping covers gets the project level.
  Answer file = agent_get("/context-resolve?scope=file:src/auth/login.ts", token);
  EXPECT_EQ(names(file.json()["rules"]), (std::vector<std::string>{"project rule"}));

  // A project_id that contradicts the token is refused with 403 instead of being ignored in favour
  // of the token's project.
  Answer other = agent_get("/context-resolve?scope=x&project_id=" + beta, token);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(error_message(other), "project token does not match requested project");
  // A query that cannot be read is refused in plain text, so the whole body is compared here and
  // not a JSON error message.
  Answer missing = agent_get("/context-resolve?project_id=" + alpha, token);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `scope`");
}

// A path is first reduced to its place in the project, then matched against the file mappings. The
// mapped node brings in its own scope, the ancestors of that scope and the nodes it depends on. A
// path outside the project, or one no mapping covers, falls back to the project level.
TEST_F(ContextNodeMcpTest, ContextResolveTakesAFileThroughItsMappingsScopesAndDependencies) {
  testing::TempDir repo;
  fs::create_directories(repo / "real/src/auth");
  // Two links test path resolution. "link" is another name for the project folder, while
  // "real/src/escape" leads back to the folder above it. So "real/src/escape/real/src/auth" ends
  // up inside the project again, but "real/src/escape/outside.ts" really lies outside, although
  // its text starts with the project root.
  fs::create_directory_symlink(repo / "real", repo / "link");
  fs::create_directory_symlink(repo.path(), repo / "real/src/escape");
  // The project's root is stored through a link; paths are compared as real paths.
  connect_repo(alpha, (repo / "link").string());
  // canonical needs an existing path, so the folders are made first. It also resolves links in the
  // temporary folder's own path, which would otherwise make the expected root differ from the real
  // one.
  const std::string root = fs::canonical(repo / "real").string();
  // A worktree of the project's repository beside its folder, as git writes one.
  const std::string beside = fs::canonical(repo.path()).string() + "/beside";
  fs::create_directories(repo / "real/.git/worktrees/beside");
  fs::create_directories(repo / "beside/src/auth");
  // The two files point at each other: the worktree's .git file names its entry under the main
  // repository, and that entry's gitdir file names the worktree's .git. Each stream is a temporary
  // that closes at the end of its statement, so the text is on disk before a request reads it.
  std::ofstream(repo / "beside/.git") << "gitdir: " << root << "/.git/worktrees/beside\n";
  std::ofstream(repo / "real/.git/worktrees/beside/gitdir") << beside << "/.git\n";

  stored(alpha, "project rule", "p");
  const std::string auth = stored(alpha, "Auth", "a", "feature", "auth-login");
  // This node has no mapping of its own. It is expected because it shares the scope "auth-login"
  // with the mapped node, just as "auth domain" is expected through the ancestor scope "auth".
  stored(alpha, "login form", "f", "feature", "auth-login", "spec");
  stored(alpha, "auth domain", "d", "domain", "auth", "standard");
  // Neither mapped, depended on nor in an ancestor scope, so it must not turn up in any case.
  stored(alpha, "billing", "b", "feature", "billing");
  const std::string crypto = stored(alpha, "crypto", "c", "feature", "crypto");
  // Beta gets the same scope and the same glob as alpha, so a mapping lookup that forgot the
  // project would show "beta auth" among the rules.
  const std::string foreign = stored(beta, "beta auth", "x", "feature", "auth-login");
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, alpha, "src/auth/**", auth));
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, beta, "src/auth/**", foreign));
    // The dependency is the one way "crypto" can be reached, since its scope is unrelated to
    // "auth-login" and it has no mapping.
    ASSERT_TRUE(db::context_edge::create_context_edge(*conn, auth, crypto, "depends_on"));
  }

  // Expected node names for one scope, in answer order; an empty list means the type must have no
  // nodes at all.
  struct Case {
    std::string scope;
    std::vector<std::string> rules, specs, standards;
  };
  // The order is part of the expectation: the mapped node leads, the project rule follows and the
  // dependency closes. This differs from the order of storing, where "project rule" came first.
  const std::vector<std::string> governed_rules = {"Auth", "project rule", "crypto"};
  const std::vector<std::string> project_level = {"project rule"};
  // The login.ts and new-file.ts files are not created, so a path need not exist to be resolved.
  // "src/billing/../auth/login.ts" stays inside and becomes "src/auth/login.ts".
  // "src/billing/../../../real/src/auth/login.ts" climbs above the root on its third step up and
  // gets the project level, even though it comes back down. The last case names the scope
  // directly: it lists in stored order and leaves out the dependency "crypto".
  const Case cases[] = {
      {"file:src/auth/login.ts", governed_rules, {"login form"}, {"auth domain"}},
      {"src/auth/login.ts", governed_rules, {"login form"}, {"auth domain"}},
      {"file:./src/billing/../auth/login.ts", governed_rules, {"login form"}, {"auth domain"}},
      {"file:" + root + "/src/auth/login.ts", governed_rules, {"login form"}, {"auth domain"}},
      {root + "/src/auth/new-file.ts", governed_rules, {"login form"}, {"auth domain"}},
      {(repo / "link/src/auth/login.ts").string(), governed_rules, {"login form"}, {"auth domain"}},
      {"file:/elsewhere/src/auth/login.ts", project_level, {}, {}},
      {root + "/src/escape/real/src/auth/login.ts", governed_rules, {"login form"}, {"auth domain"}},
      {root + "/src/escape/outside.ts", project_level, {}, {}},
      {"file:../real/src/auth/login.ts", project_level, {}, {}},
      {"file:docs/readme.md", project_level, {}, {}},
      {"file:src/billing/../../../real/src/auth/login.ts", project_level, {}, {}},
      {beside + "/src/auth/login.ts", governed_rules, {"login form"}, {"auth domain"}},
      {"file:" + root, project_level, {}, {}},
      {"file:" + root + "/", project_level, {}, {}},
      {"file:.", project_level, {}, {}},
      {"file:", project_level, {}, {}},
      {"auth-login", {"project rule", "Auth"}, {"login form"}, {"auth domain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    // Encoding keeps characters of the temporary path from being read as query syntax, and
    // agent_get would otherwise cut at a question mark in the scope.
    Answer answer = agent_get("/context-resolve?scope=" + mcp_server::percent_encode(c.scope), token);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json bundle = answer.json();
    EXPECT_EQ(names(bundle["rules"]), c.rules);
    EXPECT_EQ(names(bundle["specs"]), c.specs);
    EXPECT_EQ(names(bundle["standards"]), c.standards);
    EXPECT_EQ(answer.body.find("<quorvane_user_context"), std::string::npos) << "contents as stored";
  }
}

// Walks the list one node at a time. The numbered nodes are moved to January 2024, so "retired",
// which keeps its present creation time, comes first: newest first gives retired, n2, n1, n0.
// Inactive nodes are listed, unlike in resolution, and beta's node is not.
TEST_F(ContextNodeMcpTest, ListPagesTheTokensProjectOnly) {
  for (int i = 0; i < 3; ++i) {
    auto id = stored(alpha, fmt::format("n{}", i), "c");
    set_created_at("context_node", id, fmt::format("2024-01-0{}T00:00:00.000Z", i + 1));
  }
  stored(alpha, "retired", "c", "project", "", "rule", false);
  stored(beta, "beta", "c");
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // Four nodes need four pages; the bound of five ends the loop even if a faulty cursor kept
  // reporting more.
  for (int page = 0; page < 5; ++page) {
    // limit=0 is answered as a page of one. The first request has no cursor, and later ones pass
    // back the cursor of the page before.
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

// Covers the forms one node can be answered in: whole, in chunks, by chosen sections, or as an
// outline. Content up to 8192 bytes comes whole. Beyond that, text without headings is cut into
// chunks and text with headings is answered as an outline.
TEST_F(ContextNodeMcpTest, NodeViewsBySizeHeadingsAndQuery) {
  const std::string big_plain(20000, 'p');
  std::string multibyte;
  for (int i = 0; i < 5000; ++i) multibyte += "é";  // 10000 bytes, 5000 characters
  const std::string doc = "intro text\n# Guide\nabout\n## Setup\n" + std::string(9000, 's') + "\n## Usage\nuse it";
  // Exactly 8192 bytes, which must still count as small and come back untruncated.
  const auto small = stored(alpha, "small", std::string(8192, 'x'));
  const auto plain = stored(alpha, "plain", big_plain);
  const auto wide = stored(alpha, "wide", multibyte);
  const auto guide = stored(alpha, "guide", doc);
  const auto foreign = stored(beta, "foreign", "c");

  // For status 200 expect is an object whose members are looked up in the answer; for other
  // statuses it is the error message as a JSON string.
  struct Case {
    std::string id, query;
    int status;
    json expect;  // members that must hold these values; for errors, the message
  };
  // 20000 bytes make chunks of 8192, 8192 and 3616, hence a count of 3 and a last valid index of
  // 2. The two-byte text exceeds the limit in bytes, so it is marked truncated, yet its 5000
  // characters fit one chunk. Sections are reported in the order asked but their text follows the
  // document, and an empty section name is an error. The unknown node is answered 404 before its
  // conflicting parameters are looked at, and a foreign node reads the same as an unknown one.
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
    // Checks the listed members alone, so a case can leave out those it is not about.
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(body[key], value) << key;
  }

  Answer outline = agent_get("/spec/node/" + guide, token);
  ASSERT_EQ(outline.status, 200);
  // Asked without parameters, a large document with headings answers an outline in place of chunk
  // and chunk_count. Its content is cut down to the text before the first heading.
  EXPECT_EQ(member_names(outline.body),
            (std::vector<std::string>{"id", "project_id", "name", "type", "scope_level", "scope_name", "content",
                                      "active", "phase_id", "task_id", "created_at", "updated_at", "truncated",
                                      "outline"}));
  const json body = outline.json();
  EXPECT_EQ(body["content"], "intro text");
  EXPECT_EQ(body["outline"].size(), 3u);
  // The estimate is a quarter of the section's length, rounded up: 9 for the heading line with its
  // newline plus 9000 of text is 9009, and adding 3 before dividing by 4 gives 2253.
  EXPECT_EQ(body["outline"][1], (json{{"section_id", "setup"}, {"heading", "Setup"}, {"level", 2},
                                      {"approx_tokens", (9 + 9000 + 3) / 4}}));

  // A negative chunk fails while the query is read and gets a plain-text refusal, unlike chunk 3
  // above, which is a valid number and fails the range check.
  Answer refused = agent_get("/spec/node/" + plain + "?chunk=-1", token);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string")) << refused.body;
}

// Follows one node from having no links to having an edge each way and a mapping, then adds
// unusable patterns. The lists are present even when empty, so a client need not test for missing
// members.
TEST_F(ContextNodeMcpTest, NeighboursAnswerSortedKeysAndTheProjectsNodesOnly) {
  const auto lonely = stored(alpha, "lonely", "c");
  Answer empty = agent_get("/spec/node/" + lonely + "/neighbors", token);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, json({{"governs",
                               {{"capped", false},
                                {"files", json::array()},
                                {"invalid_patterns", json::array()},
                                {"nodes", json::array()},
                                {"total", 0},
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

  // Patterns stored before they were checked where they are written: the answer names each one
  // that can never work, and the node's good pattern still answers what it governs.
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, alpha, "src/[db", lonely));
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, alpha, "../outside/**", lonely));
  }
  Answer bad_glob = agent_get("/spec/node/" + lonely + "/neighbors", token);
  ASSERT_EQ(bad_glob.status, 200) << bad_glob.body;
  const json reported = bad_glob.json()["governs"];
  EXPECT_EQ(reported["nodes"], body["governs"]["nodes"]);
  json invalid = reported["invalid_patterns"];
  std::sort(invalid.begin(), invalid.end(), [](const json& a, const json& b) { return a["pattern"] < b["pattern"]; });
  EXPECT_EQ(invalid, json::array({{{"pattern", "../outside/**"},
                                   {"reason", "a '..' segment leaves the project's folder, so no project file matches it"}},
                                  {{"pattern", "src/[db"}, {"reason", "unclosed character class; missing ']'"}}}));

  const auto foreign = stored(beta, "foreign", "c");
  Answer other = agent_get("/spec/node/" + foreign + "/neighbors", token);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(error_message(other), "context node " + foreign + " not found");
}

// A long pattern takes far longer to compile than the node's reads: the main database stays
// free for everyone else meanwhile, and the answer is still what the pattern matches.
TEST_F(ContextNodeMcpTest, NeighboursCompileALongPatternWithoutHoldingTheDatabase) {
  const auto wide = stored(alpha, "wide", "c");
  std::string glob = "{";
  for (int i = 0; i < 4000; ++i) glob += fmt::format("{}dir{}/**/*.rs", i == 0 ? "" : ",", i);
  glob += "}";
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, alpha, glob, wide));
    ASSERT_TRUE(conn->execute("INSERT INTO topology_node (id, project_id, kind, name, source_file) VALUES "
                              "('t1', ?1, 'module', 'seven', 'dir7\\a\\b.rs'), "
                              "('t2', ?1, 'module', 'outside', 'src/b.rs')",
                              alpha));
    // One of the three files matches: "c.ts" has the wrong ending, and "dir4000" is one past the
    // last alternative.
    ASSERT_TRUE(conn->execute("INSERT INTO fs_snapshot (project_id, relative_path, size, mtime_ms) VALUES "
                              "(?1, 'dir42/c.rs', 1, 1), (?1, 'dir42/c.ts', 1, 1), (?1, 'dir4000/d.rs', 1, 1)",
                              alpha));
  }

  using Clock = std::chrono::steady_clock;
  std::atomic<bool> answered{false};
  const auto began = Clock::now();
  // launch::async forces a thread of its own. A deferred task would not start until get is called,
  // and the loop below, which waits for the flag, would never end.
  auto request = std::async(std::launch::async, [&] {
    Answer answer = agent_get("/spec/node/" + wide + "/neighbors", token);
    answered = true;
    return answer;
  });
  // Another user of the main database, all the while.
  Clock::duration longest_wait{};
  while (!answered) {
    // The clock starts before the lock is asked for and is read after the block has released it,
    // so a sample covers the wait plus one short query.
    const auto asked = Clock::now();
    {
      auto conn = t.state->db->lock();
      ASSERT_TRUE(conn->query_int64("SELECT COUNT(*) FROM project"));
    }
    longest_wait = std::max(longest_wait, Clock::now() - asked);
    // The pause leaves the lock free between samples, so this loop does not itself hold up the
    // request it measures.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Answer neighbours = request.get();
  // The whole request is the yardstick for the final check: if it took 400 ms, the longest wait
  // must stay under 100 ms. Comparing the two keeps the test independent of the machine's speed.
  const auto took = Clock::now() - began;

  ASSERT_EQ(neighbours.status, 200) << neighbours.body;
  const json governs = neighbours.json()["governs"];
  EXPECT_EQ(governs["nodes"], json::array({{{"id", "t1"}, {"kind", "module"}, {"name", "seven"},
                                            {"source_file", "dir7\\a\\b.rs"}}}));
  EXPECT_EQ(governs["files"], json::array({"dir42/c.rs"}));
  EXPECT_EQ(governs["total_files"], 1);
  // Held for the reads alone: had the pattern compiled under the lock, one wait would have
  // lasted nearly the whole request.
  EXPECT_LT(longest_wait * 4, took) << "longest wait " << std::chrono::duration<double, std::milli>(longest_wait).count()
                                    << " ms of " << std::chrono::duration<double, std::milli>(took).count() << " ms";
}

// Checks the combined answer of a project map and suggested starting nodes, first for an empty
// project and then with one matching spec.
TEST_F(ContextNodeMcpTest, ContextPointersAnswerTheMapThenTheStarts) {
  Answer empty = agent_get("/context-pointers?scope=login&project_id=" + alpha, token);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Compared as raw text because "mode" before "entries" is not alphabetical order, a difference
  // that parsing would hide.
  EXPECT_EQ(empty.body, R"({"project_map":{"mode":"full","entries":[]},"suggested_starts":[]})");

  const auto spec = stored(alpha, "login spec", "login flow", "feature", "auth-login", "spec");
  stored(alpha, "a rule", "rule text");
  {
    auto conn = t.state->db->lock();
    // stored bypasses the create route, which is what adds the search row, so the spec is indexed
    // here by hand.
    ASSERT_TRUE(db::search::index_entity(*conn, "context_node", spec));
  }
  // map_kind=spec narrows the map, which is why "a rule" is missing from the entries although it
  // belongs to the same project.
  Answer answer = agent_get("/context-pointers?scope=login&map_kind=spec&project_id=" + alpha, token);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(member_names(answer.body), (std::vector<std::string>{"project_map", "suggested_starts"}));
  const json body = answer.json();
  EXPECT_EQ(names(body["project_map"]["entries"]), std::vector<std::string>{"login spec"});
  ASSERT_EQ(body["suggested_starts"].size(), 1u);
  EXPECT_EQ(body["suggested_starts"][0]["id"], spec);
  EXPECT_EQ(body["suggested_starts"][0]["graph"], "spec");

  // project_id is required on this route, whereas context-resolve can do without it and take the
  // project from the token.
  Answer missing = agent_get("/context-pointers?scope=login", token);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `project_id`");
  Answer other = agent_get("/context-pointers?scope=login&project_id=" + beta, token);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(error_message(other), "project token does not match requested project");
}

}  // namespace
}  // namespace quorvane::api::handlers::context_node_mcp
