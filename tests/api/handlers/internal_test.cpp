#include "api/handlers/internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/state.h"
#include "db/project_import.h"
#include "support/scoped_env.h"
#include "support/log_capture.h"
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

TEST(ActiveProjectTest, SwitchSurvivesAFailedManifestRewrite) {
  testing::IsolatedHome home;
  testing::TestState t;
  t.state->api_address.set(api::state::SocketAddress{"127.0.0.1", 43210});
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g')"));
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, "p1", t.dir.path().string()));
  }
  // A folder where the manifest belongs: the rewrite fails.
  std::filesystem::create_directories(home.home / ".quorvane" / "manifest.json");
  testing::LogCapture logs;
  Request post = post_for("p1");
  Response response = set_active_project(t.state, post);

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), std::optional<std::string>("p1"));
  auto warnings = logs.find("manifest sync after project switch failed (non-fatal)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].field("project_id"), "p1");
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
    testing::LogCapture logs;
    Response response = set_active_project(t.state, post);
    // Exactly one error event, inside the handler's span, with the error's display text alone.
    std::vector<logging::Record> errors;
    for (const auto& record : logs.records()) {
      if (record.level == logging::Level::Error) errors.push_back(record);
    }
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_EQ(errors[0].fields.size(), 1u);
    EXPECT_EQ(errors[0].field("error"), "internal error: " + c.message);
    ASSERT_FALSE(errors[0].spans.empty());
    EXPECT_EQ(errors[0].spans.back().name, "set_active_project");
    ASSERT_EQ(errors[0].spans.back().fields.size(), 1u);
    EXPECT_EQ(errors[0].spans.back().fields[0].name, "project_id");
    EXPECT_EQ(errors[0].spans.back().fields[0].value, "ghost");
    EXPECT_EQ(response.status, 500);
    auto body = nlohmann::json::parse(response.body);
    EXPECT_EQ(body["error"]["code"], "INTERNAL_ERROR");
    EXPECT_EQ(body["error"]["message"], c.message);
    EXPECT_EQ(t.state->watcher_manager->active_project_id(), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvane::api::handlers::internal
