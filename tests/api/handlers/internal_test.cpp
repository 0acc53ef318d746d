#include "api/handlers/internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/state.h"
#include "db/project_import.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::internal {
namespace {

Request post_for(std::string project_id) {
  Request request;
  request.method = "POST";
  request.params.emplace_back("project_id", std::move(project_id));
  return request;
}

TEST(ActiveProjectTest, ReadsNullThenTheSwitchedProject) {
  testing::TestState t;
  Request get;
  EXPECT_EQ(get_active_project(t.state, get).body, R"({"active_project_id":null})");
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g')"));
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, "p1", t.dir.path().string()));
  }
  Request post = post_for("p1");
  Response switched = set_active_project(t.state, post);
  EXPECT_EQ(switched.status, 200);
  EXPECT_EQ(switched.body, R"({"ok":true})");
  EXPECT_EQ(get_active_project(t.state, get).body, R"({"active_project_id":"p1"})");
}

TEST(ActiveProjectTest, FailedSwitchIsAlwaysInternal) {
  struct Case {
    bool with_registry;
    std::string message;
  };
  const Case cases[] = {
      {false, "no repo_connection for project and registry database unavailable"},
      // The text holds "not found" and still answers 500, not 404.
      {true, "registry entry not found: ghost"},
  };
  for (const auto& c : cases) {
    testing::TestState t(c.with_registry);
    Request post = post_for("ghost");
    Response response = set_active_project(t.state, post);
    EXPECT_EQ(response.status, 500);
    auto body = nlohmann::json::parse(response.body);
    EXPECT_EQ(body["error"]["code"], "INTERNAL_ERROR");
    EXPECT_EQ(body["error"]["message"], c.message);
    EXPECT_EQ(t.state->watcher_manager->active_project_id(), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvane::api::handlers::internal
