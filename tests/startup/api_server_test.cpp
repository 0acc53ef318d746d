/*
 * Exercises how the local API obtains its loopback port, keeps it unique between runs and
 * publishes it. The bind step yields a non-blocking listener, records its port in a history file
 * when given one, and writes a manifest under the home folder. The combined start also stores the
 * address in the shared state and lists the projects, which needs the main database lock. Tests
 * that go through these start-up calls create an isolated home first, because the manifest path is
 * derived from it. Raw sockets then play the outside programs: a browser, a health client and a
 * rival for the IPv6 address.
 */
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
#include <set>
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

// A path that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison or parse in the test and not as an exception.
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

  auto bound = logs.find("API server bound to a port no earlier run served at");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].field("address"), fmt::format("127.0.0.1:{}", listener->port));
  bool written = false;
  // The manifest record is picked out by its event field, so the wording of its message can change
  // without breaking this check.
  for (const auto& record : logs.records()) written |= record.field("event") == "manifest.written";
  EXPECT_TRUE(written);

  // The first listener is still open here, so the second bind has to settle on a different port.
  auto other = bind_api_server();
  ASSERT_TRUE(other);
  EXPECT_NE(other->port, listener->port);
}

TEST(BindApiServerTest, AManifestThatCannotBeWrittenDoesNotStopTheBind) {
  IsolatedHome isolated;
  // A plain file now occupies the folder's name, so no path below it can be created. The temporary
  // stream closes at the end of this statement, which puts the file in place before the bind.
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
    // The lock must be gone before the server starts: listing the projects takes this same lock,
    // and holding it on the calling thread would block the start for good.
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
  // Two layers are checked: the result above for an error, and here the pointer inside it, before
  // it is followed for the port.
  ASSERT_TRUE(*server) << "the API serves";
  EXPECT_EQ((*server)->port(), address->port);
  (*server)->stop();
}


using quorvane::testing::free_port;

// A set iterates in ascending order, so {40000, 8080} becomes "8080\n40000\n" whatever order the
// ports were taken in, and an empty set gives an empty text.
std::string history_text(const std::set<uint16_t>& ports) {
  std::string text;
  for (uint16_t port : ports) text += fmt::format("{}\n", port);
  return text;
}

// The page's origin lasts one run: each start serves at a port no earlier run had (the last
// one's included, even when it is free again), and records it before serving.
TEST(BindApiServerTest, EveryStartTakesAPortNoEarlierRunHad) {
  IsolatedHome isolated;
  const fs::path file = isolated.home / "data" / kApiPortsFileName;
  std::set<uint16_t> earlier;
  for (int run = 0; run < 5; ++run) {
    auto bound = bind_api_server(file);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_FALSE(earlier.contains(bound->port)) << "run " << run << " took port " << bound->port;
    earlier.insert(bound->port);
    // The exact comparison requires ascending order, one line per port and no duplicates, even if
    // a later run got a lower port than an earlier one.
    EXPECT_EQ(read_file(file), history_text(earlier));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }  // each listener closes, as at exit, leaving its port free for the operating system to offer
}

// Whatever the operating system offers, a port of the history is never served: with every port
// of its range recorded, the port comes from outside it. The single port an earlier version
// remembered counts too, and goes into the history.
TEST(BindApiServerTest, APortOfAnEarlierRunIsNeverServedAgain) {
  IsolatedHome isolated;
  const fs::path data = isolated.home / "data";
  fs::create_directories(data);
  const uint16_t legacy = free_port();
  std::ofstream(data / kLegacyApiPortFileName) << legacy;
  std::set<uint16_t> history;
  // These bounds remain in force when the kernel's range file cannot be opened, because a failed
  // stream leaves both variables untouched.
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // The counter is an int because the range may end at 65535; a 16-bit counter would wrap to 0
  // there and the loop would not end.
  for (int port = low; port <= high; ++port) history.insert(static_cast<uint16_t>(port));
  // The valid lines are surrounded by ones that must be skipped: a word, zero, and 70000, which
  // exceeds the 16-bit port range.
  std::ofstream(data / kApiPortsFileName) << "junk\n" << history_text(history) << "0\n70000\n";

  auto bound = bind_api_server(data / kApiPortsFileName);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_FALSE(history.contains(bound->port)) << bound->port;
  EXPECT_NE(bound->port, legacy);
  // Ports below 1024 normally need privileges on Linux, so a choice made outside the kernel's
  // range still has to stay above them.
  EXPECT_GE(bound->port, 1024);
  history.insert(legacy);
  history.insert(bound->port);
  // The file must now hold the seeded range plus the remembered port and the new one. The junk
  // lines are absent from the expected set, so accepting one of them would fail here.
  EXPECT_EQ(read_port_history(data / kApiPortsFileName), history);
  EXPECT_FALSE(fs::exists(data / kLegacyApiPortFileName));
}

TEST(BindApiServerTest, ReadsOnePortALineAndSkipsTheRest) {
  struct Case {
    std::string content;
    std::set<uint16_t> ports;
  };
  // The cases pin the line rules: surrounding blanks and a carriage return are tolerated, empty
  // lines are skipped and repeats collapse. The limits 1 and 65535 are accepted while 0 and 65536
  // are not. A line is taken whole or dropped, so "80x" does not count as 80, and a leading plus
  // sign is refused.
  const std::vector<Case> cases = {
      {"", {}},
      {"8080", {8080}},
      {" 8080 \n40000\n\n40000\n", {8080, 40000}},
      {"1\n65535\n", {1, 65535}},
      {"0\n65536\n-1\n+80\nabc\n123456\n80x\n", {}},
      {"44000\r\n", {44000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    IsolatedHome isolated;
    const fs::path file = isolated.home / kApiPortsFileName;
    std::ofstream(file) << c.content;
    EXPECT_EQ(read_port_history(file), c.ports);
  }
  IsolatedHome isolated;
  EXPECT_TRUE(read_port_history(isolated.home / "missing").empty());
}

TEST(BindApiServerTest, AHistoryThatCannotBeWrittenIsLoggedAndTheStartGoesOn) {
  IsolatedHome isolated;
  const fs::path blocker = isolated.home / "not-a-folder";
  std::ofstream(blocker) << "x";
  LogCapture logs;
  // The parent of this path is a regular file, so the history can be neither read nor created
  // there, yet a usable port must still come back.
  auto bound = bind_api_server(blocker / kApiPortsFileName);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_NE(bound->port, 0);
  EXPECT_EQ(logs.find("could not record this run's API port; a later run may serve at it again").size(), 1u);
}

// Whether this machine has an IPv6 loopback address to bind.
bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  // The port stays zero, which lets the kernel choose a free one; a failure then points to the
  // address and not to one busy port.
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Binds [::1]:port as another program would, with every sharing option it may set; the errno of a
// refused bind, 0 when it got the address.
int squat_ipv6(uint16_t port, bool share) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  if (share) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  // The errno is read in the same expression as the bind, before closing the descriptor can
  // overwrite it.
  const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// A browser asked for `localhost` may go to [::1] first: while the API serves, no one else can
// listen there at its port, and a connection there is refused at once (never left hanging).
TEST(BindApiServerTest, HoldsTheIpv6LoopbackAtItsPortWhileItServes) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  IsolatedHome isolated;
  testing::TestState fixture;
  auto server = bind_and_start_api_server(fixture.state, {}, isolated.home / kApiPortsFileName);
  ASSERT_TRUE(server && *server);
  const uint16_t port = (*server)->port();
  // Linux shares an address through these options only when the sockets already on it set them
  // too, so the refusal must hold with and without them on the rival's side.
  for (bool share : {false, true}) EXPECT_EQ(squat_ipv6(port, share), EADDRINUSE) << "sharing " << share;

  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  // A socket that is bound but not listening makes the kernel reset the connection, which the
  // client sees at once as ECONNREFUSED.
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const int error = errno;
  ::close(fd);
  EXPECT_EQ(connected, -1);
  EXPECT_EQ(error, ECONNREFUSED);

  (*server)->stop();
  // The address is probed after the server object itself is destroyed, not merely stopped.
  server->reset();
  EXPECT_EQ(squat_ipv6(port, false), 0) << "the address is given back with the server";
}

// A port whose [::1] twin another program already holds is not safe for the page.
TEST(BindApiServerTest, APortWhoseIpv6TwinIsTakenIsRefused) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto listener = api::server::bind_loopback();
  ASSERT_TRUE(listener);
  int squatter = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(listener->port);
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(squatter, 4), 0);
  EXPECT_FALSE(api::server::hold_ipv6_loopback(*listener));
  EXPECT_EQ(listener->ipv6_hold, -1);
  ::close(squatter);
  // The same listener can try again: the refusal left its hold at -1, and with the rival gone the
  // second attempt succeeds.
  EXPECT_TRUE(api::server::hold_ipv6_loopback(*listener));
  EXPECT_GE(listener->ipv6_hold, 0);
}


// One GET of health on a fresh connection, waiting at most `limit` for the answer; the status
// line, or empty.
std::string startup_health_status(uint16_t port, std::chrono::seconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // This limit bounds the receive. When it expires, recv returns -1 and the answer stays empty,
  // which the caller sees as a mismatch and not as a hang.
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
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the whole
    // test process.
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
  // The start begins once the lock is known to be held; otherwise it could list the projects first
  // and the test would prove nothing.
  holding.get_future().wait();
  auto started = std::async(std::launch::async, [&] { return bind_and_start_api_server(fixture.state); });
  // The lock goes back on every way out, before the start-up is waited for.
  struct Unhold {
    std::promise<void>& release;
    std::thread& holder;
    // Safe to call twice: after the join the thread is no longer joinable. Without that check the
    // destructor would set the promise a second time, and the exception would terminate the
    // process.
    void now() {
      if (!holder.joinable()) return;
      release.set_value();
      holder.join();
    }
    ~Unhold() { now(); }
  } unhold{release, holder};
  std::optional<app::state::SocketAddress> address;
  // Polls up to 500 times at 10 ms, about five seconds, for the address, which has to appear
  // before the project listing can finish.
  for (int i = 0; i < 500 && !address; ++i) {
    address = fixture.state->api_address.get();
    if (!address) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(address);
  EXPECT_EQ(startup_health_status(address->port, std::chrono::seconds(5)), "HTTP/1.1 200 OK");
  EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // the sync still waits

  // The lock must be released before the future is read, since the start is waiting for it and
  // get() would block forever.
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
