#include "startup/api_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "manifest/manifest.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::startup {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::LogCapture;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(BindApiServerTest, BindsLoopbackNonBlockingAndWritesTheFirstManifest) {
  IsolatedHome isolated;
  testing::ScopedEnv gateway("QUORVANE_GATEWAY_URL", std::string("https://gw.example.test"));
  LogCapture logs;
  auto listener = bind_api_server();
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_NE(listener->port, 0);
  EXPECT_TRUE(::fcntl(listener->fd, F_GETFL) & O_NONBLOCK);

  auto manifest = manifest::parse(read_file(isolated.home / ".quorvane" / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->app.port, listener->port);
  EXPECT_EQ(manifest->app.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(manifest->gateway.url, "https://gw.example.test");
  EXPECT_TRUE(manifest->projects.empty());

  auto bound = logs.find("API server bound to OS-assigned port");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].field("address"), fmt::format("127.0.0.1:{}", listener->port));
  bool written = false;
  for (const auto& record : logs.records()) written |= record.field("event") == "manifest.written";
  EXPECT_TRUE(written);

  auto other = bind_api_server();
  ASSERT_TRUE(other);
  EXPECT_NE(other->port, listener->port);
}

TEST(BindApiServerTest, AManifestThatCannotBeWrittenDoesNotStopTheBind) {
  IsolatedHome isolated;
  std::ofstream(isolated.home / ".quorvane") << "not a folder";
  LogCapture logs;
  auto listener = bind_api_server();
  ASSERT_TRUE(listener);
  std::vector<logging::Record> failed;
  for (const auto& record : logs.records()) {
    if (record.field("event") == "manifest.write_failed") failed.push_back(record);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Error);
  EXPECT_EQ(failed[0].field("path"), (isolated.home / ".quorvane" / "manifest.json").string());
}

TEST(BindAndStartApiServerTest, StoresTheAddressAndListsTheProjectsAtOnce) {
  IsolatedHome isolated;
  testing::TestState fixture;
  {
    auto db = fixture.state->db->lock();
    ASSERT_TRUE(db->execute("INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('p1', 'n', 'g', ?1)",
                            std::string(64, 'f')));
  }
  LogCapture logs;
  auto server = bind_and_start_api_server(fixture.state);
  ASSERT_TRUE(server) << server.error();
  auto address = fixture.state->api_address.get();
  ASSERT_TRUE(address);
  auto manifest = manifest::parse(read_file(isolated.home / ".quorvane" / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->app.port, address->port);
  ASSERT_EQ(manifest->projects.size(), 1u);
  EXPECT_EQ(manifest->projects[0].id, "p1");
  EXPECT_FALSE(logs.contains("eager manifest sync at boot failed (non-fatal)"));
  ASSERT_TRUE(*server) << "the API serves";
  EXPECT_EQ((*server)->port(), address->port);
  (*server)->stop();
}

}  // namespace
}  // namespace quorvane::startup
