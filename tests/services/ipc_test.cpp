#include "services/ipc.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/state.h"
#include "db/project_import.h"
#include "manifest/manifest.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::ipc {
namespace {

namespace fs = std::filesystem;

const std::string kToken = std::string(64, 'd');

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void add_project(testing::TestState& t, const std::string& id, const fs::path& root) {
  auto conn = t.state->db->lock();
  ASSERT_TRUE(conn->exec(fmt::format(
      "INSERT INTO project (id, name, goal_statement, mcp_token, agent_adapter_id) VALUES ('{}', 'One', 'g', '{}', "
      "'cursor')",
      id, kToken)));
  ASSERT_TRUE(db::project_import::create_repo_connection(*conn, id, root.string()));
}

TEST(SetActiveProjectTest, RewritesTheManifestWithTheProjects) {
  testing::IsolatedHome home;
  testing::TestState t;
  t.state->api_address.set(api::state::SocketAddress{"127.0.0.1", 43210});
  add_project(t, "p1", t.dir.path());

  ASSERT_TRUE(set_active_project_impl(t.state, "p1"));

  auto manifest = manifest::parse(read_file(home.home / ".quorvane" / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->app.port, 43210);
  ASSERT_EQ(manifest->projects.size(), 1u);
  EXPECT_EQ(manifest->projects[0].id, "p1");
  EXPECT_EQ(manifest->projects[0].token, kToken);
  EXPECT_EQ(manifest->projects[0].adapter_hint, manifest::AdapterHint::Cursor);
}

TEST(SetActiveProjectTest, AFailedManifestRewriteDoesNotFailTheSwitch) {
  testing::IsolatedHome home;
  testing::TestState t;
  t.state->api_address.set(api::state::SocketAddress{"127.0.0.1", 43210});
  add_project(t, "p1", t.dir.path());
  // A folder where the manifest belongs: the rename onto it fails.
  fs::create_directories(home.home / ".quorvane" / "manifest.json");

  testing::LogCapture logs;
  ASSERT_TRUE(set_active_project_impl(t.state, "p1"));
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), "p1");
  auto warned = logs.find("manifest sync after project switch failed (non-fatal)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
}

}  // namespace
}  // namespace quorvane::ipc
