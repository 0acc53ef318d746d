// End-to-end: the application binary supervising the MCP server built beside it.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/process.h"
#include "sidecar/http_client.h"
#include "supervisor/supervision.h"
#include "support/build_paths.h"
#include "support/proc_files.h"
#include "support/scoped_env.h"

namespace quorvane::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built application as a child process and checks from outside that it brings up the MCP
// server staged beside it and takes that server down when it ends. The process event callback
// hands the API port, or news of an early end, to the test thread through one mutex and condition
// variable. After that, /proc supplies the server's pid, executable and environment, and the
// health port found in that environment is polled over HTTP. SIGTERM comes last because the
// earlier checks need both processes alive.
constexpr std::string_view kListeningPrefix = "API listening on http://127.0.0.1:";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The children of `parent` whose program is `name`.
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::read_proc_file(entry.path() / "stat");
    // The program name in stat is wrapped in parentheses and may itself contain spaces or ')', so
    // parsing starts after the last one. In "12 (a) b) S 7", close + 2 lands on "S", which gives
    // state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::error_code ec;
    // With an error_code, a process that has ended meanwhile or whose link may not be read is
    // skipped instead of throwing out of the scan.
    fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ppid == parent && !ec && exe.filename() == name) out.push_back(std::stoi(pid_text));
  }
  return out;
}

// GET /health on the loopback port.
sidecar::http_client::HttpRequest health_request(auto port) {
  sidecar::http_client::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/health", port);
  return request;
}

TEST(AppSupervisesMcpServer, StartsTheStagedServerAndTakesItDownAtExit) {
  testing::IsolatedHome home;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<uint16_t> api_port;
  bool ended = false;
  shell::SpawnRequest request;
  request.program = quorvane::testing::quorvane_binary().string();
  auto app = shell::spawn_process(request, [&](const shell::ProcessEvent& event) {
    std::lock_guard lock(mutex);
    if (event.kind == shell::ProcessEvent::Kind::Stdout && event.line.starts_with(kListeningPrefix)) {
      api_port = static_cast<uint16_t>(std::stoi(event.line.substr(kListeningPrefix.size())));
    }
    if (event.kind == shell::ProcessEvent::Kind::Terminated) ended = true;
    changed.notify_all();
  });
  ASSERT_TRUE(app);
  const pid_t app_pid = (*app)->pid();
  {
    std::unique_lock lock(mutex);
    // Waiting for `ended` too makes an application that dies during start-up fail at the next
    // assertion at once, not after 90 seconds.
    ASSERT_TRUE(changed.wait_for(lock, 90s, [&] { return api_port.has_value() || ended; }));
    ASSERT_TRUE(api_port);
  }

  const fs::path staged = quorvane::testing::build_dir() / "binaries/quorvane-mcp-server";
  EXPECT_TRUE(fs::is_regular_file(staged));
  std::vector<pid_t> servers;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A freshly forked child still has the application as its exe link until it execs the server, so
  // the scan repeats until the name matches.
  while (servers.empty() && std::chrono::steady_clock::now() < deadline) {
    servers = children_named(app_pid, "quorvane-mcp-server");
    if (servers.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(servers.size(), 1u);
  const pid_t server = servers[0];
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", server)), staged);

  auto env = testing::process_environ(server);
  EXPECT_EQ(env["QUORVANE_PARENT_PID"], std::to_string(app_pid));
  EXPECT_EQ(env["QUORVANE_DIE_WITH_PARENT"], "1");
  EXPECT_EQ(env["QUORVANE_PROJECT_TOKEN"], "");
  EXPECT_TRUE(env.contains("QUORVANE_PARENT_START_HINT"));
  EXPECT_EQ(env["QUORVANE_MCP_HTTP_PORT"], read_file(home.home / ".quorvane/mcp-http-port"));
  // The port stays text here: it is only compared with "0" and formatted into the URL.
  const std::string health_port = env["QUORVANE_SIDECAR_HEALTH_PORT"];
  ASSERT_NE(health_port, "0");
  bool healthy = false;
  for (int attempt = 0; attempt < 200 && !healthy; ++attempt) {
    auto answer = sidecar::http_client::send(health_request(health_port));
    healthy = answer && answer->status == 200;
    if (!healthy) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(healthy);

  ASSERT_TRUE((*app)->send_signal(SIGTERM));
  ASSERT_TRUE((*app)->wait_for(15s));
  // The server is not this test's child, so its end is observed through the pid noted before the
  // signal.
  EXPECT_TRUE(wait_for_pid_gone(server, 5s)) << "the server went with the application, reaped";
  EXPECT_FALSE(fs::exists(home.home / ".quorvane/manifest.json"));
}

}  // namespace
}  // namespace quorvane::supervisor
