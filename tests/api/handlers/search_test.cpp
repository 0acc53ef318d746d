// The search endpoints as clients meet them: through the router, its guards and query reader.
#include "api/handlers/search.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "api/routes.h"
#include "app/state.h"
#include "db/project.h"
#include "db/search.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::search {
namespace {

using nlohmann::json;

// Two projects whose goals both contain "testing", while "beta" belongs to the second alone. The
// tests use the shared word to tell a search over everything from one kept inside a project.
class SearchRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set({"127.0.0.1", 4321});
    app = routes::build_router(t.state);
    auto conn = t.state->db->lock();
    alpha = *db::project::create_project(*conn, "Alpha", "we keep testing everything");
    beta = *db::project::create_project(*conn, "Beta", "beta goal about testing too");
    // The projects are put into the index explicitly, since search answers from the index and not
    // from the project table.
    ASSERT_TRUE(db::search::index_project_entity(*conn, alpha));
    ASSERT_TRUE(db::search::index_project_entity(*conn, beta));
  }

  // Sends a GET through the router. The token argument decides which guard is addressed: with one
  // the request carries the agents' header, without one the local token of the desktop routes.
  Response get(const std::string& path_and_query, std::optional<std::string> project_token = std::nullopt) {
    Request request;
    request.method = "GET";
    auto question = path_and_query.find('?');
    // With no `?` in the text, `substr` up to `npos` takes all of it as the path and the query
    // stays empty.
    request.full_path = path_and_query.substr(0, question);
    if (question != std::string::npos) request.query = path_and_query.substr(question + 1);
    request.headers.add("Host", "127.0.0.1:4321");
    if (project_token) {
      request.headers.add("X-Quorvane-Project-Token", *project_token);
    } else {
      request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    }
    return app(request);
  }

  // A set forgets order and repeats, so tests that care about either look at the raw list or the
  // body.
  static std::set<std::string> ids(const Response& response) {
    std::set<std::string> out;
    for (const auto& hit : json::parse(response.body)) out.insert(hit["entity_id"].get<std::string>());
    return out;
  }

  testing::TestState t;
  App app;
  db::project::Project alpha;
  db::project::Project beta;
};

// Neither goal contains "tests". The search matches because "tests" and "testing" are reduced to
// the same stem.
TEST_F(SearchRoutesTest, DesktopSearchFindsStemmedWordsInEveryProject) {
  Response found = get("/api/v1/internal/search?q=tests");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(ids(found), (std::set<std::string>{alpha.id, beta.id}));
  const json first = json::parse(found.body)[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // nlohmann's json sorts keys; the order on the wire is checked on the raw body instead.
  EXPECT_EQ(found.body.find("\"entity_type\""), 2u);
  // `find` gives the first occurrence, so these positions compare the keys of the first hit. That
  // hit starts after `[{`, which puts its first key at offset 2.
  EXPECT_LT(found.body.find("\"entity_type\""), found.body.find("\"entity_id\""));
  EXPECT_LT(found.body.find("\"entity_id\""), found.body.find("\"name\""));
  EXPECT_LT(found.body.find("\"name\""), found.body.find("\"content\""));
  EXPECT_EQ(keys.size(), 4u);
}

// With 25 matching nodes the answer stops at 20, and a `limit=5` in the query does not change
// that.
TEST_F(SearchRoutesTest, TwentyHitsAtMostWhateverElseTheQueryCarries) {
  {
    auto conn = t.state->db->lock();
    for (int i = 0; i < 25; ++i) {
      ASSERT_TRUE(db::search::index_entity(*conn, "context_node", "n" + std::to_string(i), "Node", "common word"));
    }
  }
  for (const auto* path : {"/api/v1/internal/search?q=common", "/api/v1/internal/search?q=common&limit=5"}) {
    SCOPED_TRACE(path);
    Response response = get(path);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(json::parse(response.body).size(), 20u);
  }
}

TEST_F(SearchRoutesTest, OneTypesHitsPageOnFromWhereTheMixedAnswerStopped) {
  {
    auto conn = t.state->db->lock();
    // More tasks and nodes than one answer holds; a word repeated more often ranks higher.
    for (int i = 0; i < 30; ++i) {
      std::string words = "paging";
      // The word appears between one and seven times: once for i = 0, seven times for i = 6 and
      // once again for i = 7. Several entries therefore have equal texts, and paging has to keep
      // even those in a steady order.
      for (int k = 0; k < i % 7; ++k) words += " paging";
      ASSERT_TRUE(db::search::index_entity(*conn, "task", "t" + std::to_string(i), "Task", words + " filler"));
      ASSERT_TRUE(db::search::index_entity(*conn, "context_node", "n" + std::to_string(i), "Node", words + " other"));
    }
  }
  auto hits = [&](const std::string& query) {
    Response response = get("/api/v1/internal/search?" + query);
    EXPECT_EQ(response.status, 200) << response.body;
    std::vector<std::string> out;
    for (const auto& hit : json::parse(response.body)) {
      out.push_back(hit["entity_type"].get<std::string>() + "/" + hit["entity_id"].get<std::string>());
    }
    return out;
  };
  const auto mixed = hits("q=paging");
  ASSERT_EQ(mixed.size(), 20u);
  std::vector<std::string> mixed_tasks;
  for (const auto& id : mixed) {
    if (id.starts_with("task/")) mixed_tasks.push_back(id);
  }
  ASSERT_FALSE(mixed_tasks.empty());

  // The task pages, one after another, hold every task once, starting with the mixed answer's tasks.
  const auto first = hits("q=paging&entity_type=task");
  ASSERT_EQ(first.size(), 20u);
  // Narrowing to one type must not reorder it: the tasks of the mixed answer come first, in the
  // same order.
  EXPECT_TRUE(std::equal(mixed_tasks.begin(), mixed_tasks.end(), first.begin()));
  // The offset counts hits of the chosen type, not of the mixed answer. If 8 of the 20 mixed hits
  // were tasks, this page starts at the ninth task.
  const auto next = hits("q=paging&entity_type=task&offset=" + std::to_string(mixed_tasks.size()));
  std::vector<std::string> all_tasks(mixed_tasks);
  all_tasks.insert(all_tasks.end(), next.begin(), next.end());
  // Putting the tasks into a set drops repeats, so equal sizes mean that no task came back on both
  // pages.
  EXPECT_EQ(std::set<std::string>(all_tasks.begin(), all_tasks.end()).size(), all_tasks.size());
  // Of 30 tasks, an offset of 20 leaves 10 and an offset of 30 leaves none. Running past the end
  // is an empty list, not an error.
  EXPECT_EQ(hits("q=paging&entity_type=task&offset=20").size(), 10u);
  EXPECT_TRUE(hits("q=paging&entity_type=task&offset=30").empty());
  EXPECT_TRUE(hits("q=paging&entity_type=decision").empty());
  for (const auto& id : hits("q=paging&entity_type=context_node&offset=3")) EXPECT_TRUE(id.starts_with("context_node/")) << id;

  // The agents' search pages the same way inside its project.
  Response scoped = get("/api/v1/mcp/search?q=testing&entity_type=project", alpha.mcp_token);
  EXPECT_EQ(ids(scoped), std::set<std::string>{alpha.id});
  // The project has a single hit of this type, so skipping one leaves nothing.
  EXPECT_EQ(get("/api/v1/mcp/search?q=testing&entity_type=project&offset=1", alpha.mcp_token).body, "[]");

  // An offset has to be a whole number of zero or more. Anything else is refused while the query
  // is read, with a plain text answer.
  for (const auto* bad : {"offset=-1", "offset=x", "offset=1.5"}) {
    SCOPED_TRACE(bad);
    Response refused = get(std::string("/api/v1/internal/search?q=paging&") + bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string: ")) << refused.body;
  }
}

TEST_F(SearchRoutesTest, QueryTextsOfEveryShape) {
  struct Case {
    std::string query;
    int status;
    std::string body;  // exact, or empty to only check that the answer is a JSON array
  };
  // An empty `q` and a missing one fail differently: the first gets the JSON error, the second a
  // plain text one. Blank text, where `+` is a space and `%09` a tab, is a valid search without
  // hits. Quotes, brackets, `NEAR`, `*` and `^` mean something in a full-text query, so passing
  // them on as they are could turn a user's text into a syntax error; here they must answer 200.
  const Case cases[] = {
      {"q=", 400, R"({"error":{"code":"VALIDATION_ERROR","message":"query parameter 'q' is required"}})"},
      {"", 400, "Failed to deserialize query string: missing field `q`"},
      {"other=1", 400, "Failed to deserialize query string: missing field `q`"},
      {"q=a&q=b", 400, "Failed to deserialize query string: duplicate field `q`"},
      {"q=%20%20", 200, "[]"},
      {"q=+%09+", 200, "[]"},
      {"q=a%22b%20OR%20NEAR", 200, ""},
      {"q=%22", 200, "[]"},
      {"q=testing%22", 200, ""},
      {"q=(testing", 200, ""},
      {"q=goal:testing", 200, "[]"},
      {"q=%00", 200, "[]"},
      {"q=%01%1F%7F", 200, "[]"},
      {"q=NEAR(a%20b,%202)%20*%20^x", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each query runs on the desktop route without a project token and on the agents' route with
    // Alpha's, and both must give the same result.
    for (const auto& token : {std::optional<std::string>(), std::optional<std::string>(alpha.mcp_token)}) {
      const std::string prefix = token ? "/api/v1/mcp/search" : "/api/v1/internal/search";
      Response response = get(prefix + (c.query.empty() ? "" : "?" + c.query), token);
      EXPECT_EQ(response.status, c.status) << response.body;
      if (!c.body.empty()) {
        EXPECT_EQ(response.body, c.body);
      } else {
        EXPECT_TRUE(json::parse(response.body).is_array());
      }
    }
  }
}

// Beta's goal contains "testing" as well, so a search that ignored the project would return two
// ids. A word found only in Beta gives an empty list, which does not tell the agent that it exists
// elsewhere.
TEST_F(SearchRoutesTest, AnAgentSeesOnlyItsOwnProject) {
  Response own = get("/api/v1/mcp/search?q=testing", alpha.mcp_token);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(ids(own), std::set<std::string>{alpha.id});
  Response other = get("/api/v1/mcp/search?q=beta", alpha.mcp_token);
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "[]");
  EXPECT_EQ(get("/api/v1/mcp/search?q=testing", std::string(64, '0')).status, 401);

  // Called without the guard's scope, the handler searches nothing.
  Request bare;
  bare.query = "q=testing";
  EXPECT_EQ(search_specs_mcp(t.state, bare).status, 401);
}

TEST_F(SearchRoutesTest, AFailingIndexIsAnInternalError) {
  // The lock is a temporary and ends with this statement, so the request below can use the
  // database. Without its table the search fails inside SQLite.
  ASSERT_TRUE(t.state->db->lock()->exec("DROP TABLE specs_fts"));
  Response response = get("/api/v1/internal/search?q=testing");
  EXPECT_EQ(response.status, 500);
  const json body = json::parse(response.body);
  EXPECT_EQ(body["error"]["code"], "INTERNAL_ERROR");
  // Only the start is fixed, because the rest of the message is SQLite's own wording.
  EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with("database error: ")) << response.body;
  // A blank query never reaches the database.
  EXPECT_EQ(get("/api/v1/internal/search?q=%20").body, "[]");
}

}  // namespace
}  // namespace quorvane::api::handlers::search
