/*
 * Calls the handlers that read and switch the active project as plain functions, with hand-built
 * requests and no router between. Each test, and each row of the failure table, builds its own
 * state and writes the needed project or registry rows before switching. The outcome is then read
 * from the response, the watcher manager's active id and the captured log records. Database locks
 * taken for the setup are released before a handler runs.
 */
#include "api/handlers/internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "db/project_import.h"
#include "support/scoped_env.h"
#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::internal {
namespace {

// Puts the project id among the route parameters by hand, since no router runs here to take it
// from a path.
Request post_for(std::string project_id) {
  Request request;
  request.method = "POST";
  request.params.emplace_back("project_id", std::move(project_id));
  return request;
}

TEST(ActiveProjectTest, ReadsNullThenTheSwitchedProject) {
  testing::TestState t;
  Request get;
  // Compares the exact text: with nothing active the key is still there, holding null.
  EXPECT_EQ(get_active_project(t.state, get).body, R"({"active_project_id":null})");
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g')"));
    // The connection gives the project its folder; a project without one is refused, as the
    // failure table shows.
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, "p1", t.dir.path().string()));
  }
  Request post = post_for("p1");
  Response switched = set_active_project(t.state, post);
  EXPECT_EQ(switched.status, 200);
  EXPECT_EQ(switched.body, R"({"ok":true})");
  EXPECT_EQ(get_active_project(t.state, get).body, R"({"active_project_id":"p1"})");
}

TEST(ActiveProjectTest, SwitchSurvivesAFailedManifestRewrite) {
  // Declared before the state so that the home is already replaced when the state is built, and is
  // restored only after the state is gone.
  testing::IsolatedHome home;
  testing::TestState t;
  t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", 43210});
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g')"));
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, "p1", t.dir.path().string()));
  }
  // A folder where the manifest belongs: the rewrite fails.
  std::filesystem::create_directories(home.home / ".quorvane" / "manifest.json");
  // Capturing starts after the setup, so the single warning counted below comes from the switch.
  testing::LogCapture logs;
  Request post = post_for("p1");
  Response response = set_active_project(t.state, post);

  EXPECT_EQ(response.status, 200);
  // The answer alone would not prove the switch: the watcher manager must hold the new project
  // although the manifest could not be written.
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), std::optional<std::string>("p1"));
  auto warnings = logs.find("manifest sync after project switch failed (non-fatal)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].field("project_id"), "p1");
}

// A switch that fails answers what the failure means: no such project 404, a project without
// a folder or whose folder is gone 400 with what to do, anything else of ours 500 whatever words
// its text holds.
TEST(ActiveProjectTest, FailedSwitchAnswersWhatItMeans) {
  struct Case {
    bool with_registry;
    std::string id;
    std::string folder;  // the registered folder; "-" for no registry entry
    int status;
    std::string code;
    std::string message;
  };
  // The two ghost rows differ only in the registry. Without it nobody can tell whether the project
  // exists, so the fault is ours and a 500; with it the project is known to be absent, a 404.
  const Case cases[] = {
      {false, "ghost", "-", 500, "INTERNAL_ERROR", "no repo_connection for project and registry database unavailable"},
      {true, "ghost", "-", 404, "NOT_FOUND", "registry entry not found: ghost"},
      {true, "bare", "", 400, "VALIDATION_ERROR",
       "project bare has no folder yet: give it its folder (the project's path setting) before activating it"},
      {true, "gone", "/nonexistent/quorvane-moved", 400, "VALIDATION_ERROR",
       "the folder of project gone is gone: /nonexistent/quorvane-moved; if it was moved, set its new folder (the "
       "project's path setting)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.folder);
    testing::TestState t(c.with_registry);
    // A row that gives a folder, even an empty one, must also have with_registry true, because the
    // registry is locked here. The empty path of "bare" still makes an entry, hence its 400 and
    // not a 404.
    if (c.folder != "-") {
      auto registry = t.state->registry_db->lock();
      // The registry row names this account, so the account goes in first; OR IGNORE accepts one
      // that is already there.
      ASSERT_TRUE(registry->execute("INSERT OR IGNORE INTO account (id, email) VALUES ('acct', 'a@example.com')"));
      ASSERT_TRUE(registry->execute(
          "INSERT INTO project_registry (id, name, path, account_id) VALUES (?1, 'P', ?2, 'acct')", c.id, c.folder));
    }
    Request post = post_for(c.id);
    testing::LogCapture logs;
    Response response = set_active_project(t.state, post);
    // Exactly one event, inside the handler's span, with the error's display text alone: an error
    // line for a fault of ours, a warning for a refusal of the request.
    std::vector<logging::Record> errors;
    for (const auto& record : logs.records()) {
      if (record.message == "set_active_project") errors.push_back(record);
    }
    ASSERT_EQ(errors.size(), 1u);
    // For example, 500 must log an error, while 404 and 400 must log a warning.
    EXPECT_EQ(errors[0].level, c.status >= 500 ? logging::Level::Error : logging::Level::Warn);
    ASSERT_EQ(errors[0].fields.size(), 1u);
    EXPECT_NE(errors[0].field("error").find(c.message), std::string::npos) << errors[0].field("error");
    ASSERT_FALSE(errors[0].spans.empty());
    EXPECT_EQ(errors[0].spans.back().name, "set_active_project");
    ASSERT_EQ(errors[0].spans.back().fields.size(), 1u);
    EXPECT_EQ(errors[0].spans.back().fields[0].name, "project_id");
    EXPECT_EQ(errors[0].spans.back().fields[0].value, c.id);
    EXPECT_EQ(response.status, c.status);
    auto body = nlohmann::json::parse(response.body);
    EXPECT_EQ(body["error"]["code"], c.code);
    EXPECT_EQ(body["error"]["message"], c.message);
    // A refused switch must leave nothing active, as in the new state it began with.
    EXPECT_EQ(t.state->watcher_manager->active_project_id(), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvane::api::handlers::internal
