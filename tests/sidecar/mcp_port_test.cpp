#include "sidecar/mcp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/address_sanitizer.h"
#include "support/scoped_env.h"
#include "support/free_port.h"
#include "support/log_capture.h"

namespace quorvane::sidecar::mcp_port {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::LogCapture;
using testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A TCP socket on 127.0.0.1, closed with the object.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  bool bind(uint16_t port) {
    auto address = loopback(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  void close() {
    ::close(fd);
    fd = -1;
  }
};

using quorvane::testing::free_port;

struct ContentCase {
  const char* label;
  std::optional<std::string> content;  // "{}" stands for a free port; nullopt: no file
  bool keeps_stored;
};

// gtest prints a case by its label (the test names carry it too).
void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.label; }

class ResolveAtTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ResolveAtTest, StoredPortKeptOnlyWhenValidAndFree) {
  const ContentCase& c = GetParam();
  TempDir dir;
  fs::path file = dir / "mcp-http-port";
  const uint16_t stored = free_port();
  std::string content;
  if (c.content) {
    content = *c.content;
    if (auto at = content.find("{}"); at != std::string::npos) content.replace(at, 2, std::to_string(stored));
    std::ofstream(file, std::ios::binary) << content;
  }

  auto resolved = resolve_at(file);
  ASSERT_TRUE(resolved) << resolved.error();
  if (c.keeps_stored) {
    EXPECT_EQ(*resolved, (Resolution{stored, false}));
    EXPECT_EQ(read_file(file), content) << "a usable file is not rewritten";
  } else {
    EXPECT_TRUE(resolved->changed);
    EXPECT_GE(resolved->port, 1024);
    EXPECT_EQ(read_file(file), std::to_string(resolved->port));
    EXPECT_FALSE(fs::exists(dir / "mcp-http-port.tmp"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveAtTest,
                         ::testing::Values(ContentCase{"plain", "{}", true},
                                           ContentCase{"blanks_and_newline", "  {}\n", true},
                                           ContentCase{"plus_sign", "+{}", true},
                                           ContentCase{"unicode_space", "\u00a0{}\u2003", true},
                                           ContentCase{"minus_sign", "-{}", false},
                                           ContentCase{"trailing_letter", "{}a", false},
                                           ContentCase{"lone_sign", "+", false},
                                           ContentCase{"empty", "", false},
                                           ContentCase{"too_large", "70000", false},
                                           ContentCase{"privileged", "80", false},
                                           ContentCase{"zero", "0", false},
                                           ContentCase{"not_utf8", "{}\xff", false},
                                           ContentCase{"missing", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(McpPortTest, TakenPortIsReplacedAndStored) {
  TempDir dir;
  fs::path file = dir / "mcp-http-port";
  Socket listener;
  ASSERT_TRUE(listener.bind(0));
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  std::ofstream(file) << listener.port();

  auto resolved = resolve_at(file);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->changed);
  EXPECT_NE(resolved->port, listener.port());
  EXPECT_EQ(read_file(file), std::to_string(resolved->port));
}

TEST(McpPortTest, PortWithConnectionsInTimeWaitIsReused) {
  TempDir dir;
  // Servers set address reuse, and their connections' TIME_WAIT entries keep it.
  Socket listener;
  int on = 1;
  ASSERT_EQ(::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
  ASSERT_TRUE(listener.bind(0));
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  const uint16_t port = listener.port();
  {
    Socket client;
    auto address = loopback(port);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    int accepted = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the server side closes first and so holds the TIME_WAIT
    char byte;
    ASSERT_EQ(::read(client.fd, &byte, 1), 0);
  }
  listener.close();
  // The lingering connection blocks a plain bind; the probe's address reuse does not mind it.
  Socket plain;
  ASSERT_FALSE(plain.bind(port)) << "expected the port to be in TIME_WAIT";

  fs::path file = dir / "mcp-http-port";
  std::ofstream(file) << port;
  auto resolved = resolve_at(file);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, (Resolution{port, false}));
}

TEST(McpPortTest, UnstorablePortIsAnError) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "x";
  auto resolved = resolve_at(dir / "blocker" / "mcp-http-port");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), ErrorKind::Io);
}

TEST(McpPortTest, ResolveIsStableAcrossStartsInThePrivateHomeFolder) {
  IsolatedHome isolated;
  fs::path folder = isolated.home / ".quorvane";
  ASSERT_EQ(default_port_path(), folder / "mcp-http-port");
  EXPECT_FALSE(fs::exists(folder));

  Resolution first = resolve();
  EXPECT_TRUE(first.changed);
  EXPECT_NE(first.port, 0);
  EXPECT_EQ(read_file(folder / "mcp-http-port"), std::to_string(first.port));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_EQ(resolve(), (Resolution{first.port, false}));

  // Once taken, the next start moves and says so.
  Socket holder;
  ASSERT_TRUE(holder.bind(first.port));
  ASSERT_EQ(::listen(holder.fd, 1), 0);
  Resolution moved = resolve();
  EXPECT_TRUE(moved.changed);
  EXPECT_NE(moved.port, first.port);
  EXPECT_EQ(read_file(folder / "mcp-http-port"), std::to_string(moved.port));
}

TEST(McpPortTest, UnwritableHomeFolderGivesAFreshUnstoredPortEveryTime) {
  IsolatedHome isolated;
  std::ofstream(isolated.home / ".quorvane") << "not a folder";
  for (int start = 0; start < 2; ++start) {
    Resolution resolved = resolve();
    EXPECT_TRUE(resolved.changed);
    EXPECT_NE(resolved.port, 0);
  }
  EXPECT_EQ(read_file(isolated.home / ".quorvane"), "not a folder");
}

TEST(McpPortTest, NoLoopbackSocketGivesZeroAndOneErrorEvent) {
  // The sanitizers' runtime opens a pipe to check memory before reporting; with no descriptor
  // left it reports a fault of its own, so this case runs in the plain build only.
  if (quorvane::testing::under_address_sanitizer()) GTEST_SKIP() << "needs descriptors the sanitizer runtime uses";
  IsolatedHome isolated;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LogCapture logs;
    rlimit none{0, 0};
    getrlimit(RLIMIT_NOFILE, &none);
    none.rlim_cur = 0;  // no new descriptor: neither the file nor a socket can be opened
    setrlimit(RLIMIT_NOFILE, &none);
    Resolution resolved = resolve();
    auto events = logs.find(
        "could not allocate a free loopback port; returning 0 (HTTP MCP unavailable, will fall back to stdio)");
    bool ok = resolved == Resolution{0, true} && events.size() == 1 &&
              events[0].field("event") == "mcp.port.unavailable" && !events[0].field("error").empty() &&
              events[0].field("prior_error") != "null" && logging::Level::Error == events[0].level;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvane::sidecar::mcp_port
