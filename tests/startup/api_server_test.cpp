#include "startup/api_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "manifest/manifest.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/free_port.h"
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


using quorvane::testing::free_port;

// The origin of the page is the API's address, so a restart must bind the port it had before
// whenever it can; a stored port that is taken, or a file that holds no usable port, gives a
// fresh port that is then remembered.
TEST(BindApiServerTest, TakesTheRememberedPortAgainAndRemembersANewOneOnlyWhenItMustChange) {
  IsolatedHome isolated;
  const fs::path file = isolated.home / "data" / kApiPortFileName;

  // First start: nothing remembered.
  uint16_t first_port = 0;
  {
    LogCapture logs;
    auto first = bind_api_server(file);
    ASSERT_TRUE(first) << first.error();
    first_port = first->port;
    EXPECT_EQ(read_file(file), std::to_string(first_port));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(logs.find("API server bound to OS-assigned port").size(), 1u);
  }  // the listener closes, as at exit

  // A restart with the port free: the same port, the file untouched.
  {
    LogCapture logs;
    auto again = bind_api_server(file);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->port, first_port);
    EXPECT_EQ(logs.find("API server bound to its remembered port").size(), 1u);
    EXPECT_TRUE(logs.find("API server bound to OS-assigned port").empty());

    // Another instance while this one listens: a new port, logged and remembered.
    LogCapture taken_logs;
    auto other = bind_api_server(file);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->port, first_port);
    auto warned = taken_logs.find("remembered API port is taken; binding a new one (open pages must be opened again)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("port"), std::to_string(first_port));
    EXPECT_EQ(read_file(file), std::to_string(other->port));
  }
}

TEST(BindApiServerTest, AFileWithoutAUsablePortGivesAFreshRememberedOne) {
  const uint16_t free = free_port();
  struct Case {
    std::string content;
    std::optional<uint16_t> remembered;
  };
  const std::vector<Case> cases = {
      {fmt::format(" {}\n", free), free},  // white space around the number is allowed
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"80", std::nullopt},     // below 1024: never taken from the file
      {"70000", std::nullopt},  // not a port
      {"-1", std::nullopt},
      {"+8080", std::nullopt},
      {"123456", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    IsolatedHome isolated;
    const fs::path file = isolated.home / kApiPortFileName;
    std::ofstream(file) << c.content;
    EXPECT_EQ(read_remembered_port(file), c.remembered);
    auto bound = bind_api_server(file);
    ASSERT_TRUE(bound) << bound.error();
    if (c.remembered) {
      EXPECT_EQ(bound->port, *c.remembered);
      EXPECT_EQ(read_file(file), c.content) << "a usable file is left as it was";
    } else {
      EXPECT_EQ(read_file(file), std::to_string(bound->port));
    }
  }
}

TEST(BindApiServerTest, APortFileThatCannotBeWrittenOnlyCostsTheStableOrigin) {
  IsolatedHome isolated;
  const fs::path blocker = isolated.home / "not-a-folder";
  std::ofstream(blocker) << "x";
  LogCapture logs;
  auto bound = bind_api_server(blocker / kApiPortFileName);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_NE(bound->port, 0);
  EXPECT_EQ(logs.find("could not remember the API port; the next start may serve at another address (non-fatal)").size(), 1u);
}


// One GET of health on a fresh connection, waiting at most `limit` for the answer; the status
// line, or empty.
std::string startup_health_status(uint16_t port, std::chrono::seconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval timeout{.tv_sec = limit.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request =
        fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// The start-up back-fill may hold the main database for seconds on a large project: the API
// answers meanwhile, and the manifest lists the projects once the database is free.
TEST(BindAndStartApiServerTest, ConnectionsAreAcceptedWhileTheMainDatabaseIsHeld) {
  IsolatedHome isolated;
  testing::TestState fixture;
  {
    auto db = fixture.state->db->lock();
    ASSERT_TRUE(db->execute("INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('p1', 'n', 'g', ?1)",
                            std::string(64, 'f')));
  }
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    auto db = fixture.state->db->lock();
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  auto started = std::async(std::launch::async, [&] { return bind_and_start_api_server(fixture.state); });
  // The lock goes back on every way out, before the start-up is waited for.
  struct Unhold {
    std::promise<void>& release;
    std::thread& holder;
    void now() {
      if (!holder.joinable()) return;
      release.set_value();
      holder.join();
    }
    ~Unhold() { now(); }
  } unhold{release, holder};
  std::optional<app::state::SocketAddress> address;
  for (int i = 0; i < 500 && !address; ++i) {
    address = fixture.state->api_address.get();
    if (!address) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(address);
  EXPECT_EQ(startup_health_status(address->port, std::chrono::seconds(5)), "HTTP/1.1 200 OK");
  EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // the sync still waits

  unhold.now();
  auto server = started.get();
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(*server);
  auto manifest = manifest::parse(read_file(isolated.home / ".quorvane" / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_EQ(manifest->projects.size(), 1u);
  (*server)->stop();
}

}  // namespace
}  // namespace quorvane::startup
