// The supervisor against real child processes: small shell programs stand in for the MCP
// server, so each test decides how its "server" behaves.
#include "supervisor/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/server.h"
#include "workflows/followups.h"
#include "sidecar/http_client.h"
#include "shell/headless.h"
#include "support/build_paths.h"
#include "support/log_capture.h"
#include "support/proc_files.h"
#include "support/scoped_env.h"
#include "support/free_port.h"
#include "support/test_state.h"

namespace quorvane::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// True when the command line of `pid` names `program` (the stand-in has exec'd it).
bool runs(pid_t pid, std::string_view program) {
  // Between fork and exec a child still shows the command line of the process that forked it, so a
  // pid alone does not prove that the program is running.
  return testing::process_cmdline(pid).find(program) != std::string::npos;
}

using quorvane::testing::free_port;

// A health endpoint that answers `failures` times 503, then 200.
class HealthServer {
 public:
  // The handler captures `this`, so the object must stay where it was built. The counter rises
  // before the comparison: with failures = 2, calls 1 and 2 get 503 and call 3 gets 200; with 0,
  // the first call already gets 200.
  explicit HealthServer(int failures) {
    auto listener = api::server::bind_loopback();
    port = listener->port;
    server = std::move(*api::server::Server::start(std::move(*listener), [this, failures](api::Request&) {
      return ++calls <= failures ? api::Response::text(503, "not yet") : api::Response::text(200, "ok");
    }));
  }
  uint16_t port = 0;
  std::atomic<int> calls{0};
  // Declared last and so destroyed first, while the counter its handler uses still exists.
  std::unique_ptr<api::server::Server> server;
};

// Events and logs belong to the fixture, not to a manager. A test that builds several managers in
// a loop therefore sees the earlier rounds' entries too and has to take a baseline or look at the
// last entry.
class SidecarManagerTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
  testing::TempDir exe_dir;
  shell::HeadlessShell shell;
  testing::LogCapture logs;
  app::StateHandle state;  // what the managed-state lookup finds; none by default
  SidecarTimings timings = short_timings();

  // Keeps restarts and health failures within milliseconds. Several sleeps in the tests are chosen
  // to outlast these values, so raising one here can make a "nothing happened" check pass too
  // early.
  static SidecarTimings short_timings() {
    SidecarTimings t;
    t.restart_backoff = 20ms;
    t.repick_wait = 5ms;
    t.health_first_delay = 5ms;
    t.health_max_delay = 20ms;
    t.health_request_timeout = 500ms;
    t.health_attempts = 3;
    return t;
  }

  // The stand-in MCP server: a shell program.
  void write_program(const std::string& body) {
    // The path matches the one the manager looks up below the handle's directory, as the
    // missing-binary test spells out.
    const fs::path program = exe_dir / "binaries/quorvane-mcp-server";
    fs::create_directories(program.parent_path());
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable and run.
    std::ofstream(program, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(program, fs::perms::owner_all);
  }

  AppHandle app() {
    // The lookup reads `state` when it is called, not when the handle is made, and it refers to
    // the fixture, which outlives the managers built inside a test body.
    return AppHandle{&shell, [this] { return state; }, exe_dir.path()};
  }

  std::vector<json> status_events() const {
    std::vector<json> out;
    // Reads the whole event history from the start on each call, so results grow during a test and
    // can be compared by size.
    for (const auto& event : const_cast<shell::HeadlessShell&>(shell).events().events_after(0)) {
      if (event.name == kStatusEventName) out.push_back(json::parse(event.payload));
    }
    return out;
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& event : status_events()) out.push_back(event["status"]);
    return out;
  }

  // Waits until the manager holds a process other than `old` that has exec'd `program`.
  std::optional<pid_t> wait_for_new_child(SidecarManager& manager, std::optional<pid_t> old,
                                          std::string_view program = "sleep") {
    std::optional<pid_t> found;
    // All three conditions are needed: the pid must differ from the old one, the exec must have
    // happened so that /proc shows the new program and environment, and the manager must have
    // reached Running. The script's own command line contains no "sleep", so the default name
    // matches only after `exec sleep`. On timeout `found` stays empty.
    wait_until([&] {
      auto pid = manager.pid();
      if (pid && pid != old && runs(*pid, program) && manager.status().kind() == SidecarStatus::Kind::Running) {
        found = pid;
        return true;
      }
      return false;
    });
    return found;
  }
};

// The name is checked before "starting" is reported, so a bad configuration leaves neither an
// event nor a changed status, unlike a missing binary in the next test.
TEST_F(SidecarManagerTest, AnEmptyBinaryNameFailsWithoutAnyEvent) {
  SidecarConfig config;
  config.binary_name = "";
  SidecarManager manager(config, timings);
  manager.set_app_handle(app());
  auto started = manager.start(app());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "sidecar binary_name must not be empty");
  EXPECT_TRUE(status_events().empty());
  EXPECT_EQ(manager.status(), SidecarStatus::stopped());
}

TEST_F(SidecarManagerTest, AMissingBinaryReportsStartingThenFailedNamingIt) {
  SidecarManager manager(SidecarConfig{}, timings);
  manager.set_app_handle(app());
  auto started = manager.start(app());
  ASSERT_FALSE(started);
  const std::string expected = fmt::format(
      "Quorvane helper failed to start — try reinstalling the app. (binary not found: {})",
      (exe_dir / "binaries/quorvane-mcp-server").string());
  // The same text must reach the caller as the error and the user interface as the event's
  // message.
  EXPECT_EQ(started.error().display(), expected);
  const auto events = status_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json::parse(R"({"status":"starting","message":null,"restart_count":0,"will_restart":false})"));
  EXPECT_EQ(events[1]["status"], "failed");
  EXPECT_EQ(events[1]["message"], expected);
  EXPECT_NE(events[1]["message"].get<std::string>().find("binary not found"), std::string::npos);
  EXPECT_EQ(manager.status().text(), "failed");
  EXPECT_FALSE(manager.pid());
}

TEST_F(SidecarManagerTest, TheChildGetsTheSixVariablesAndStopLeavesNoProcess) {
  write_program("exec sleep 30");
  HealthServer healthy(0);
  struct Case {
    uint16_t health_port;
    uint16_t mcp_port;
  };
  // The first case has no health port and no MCP port, so the port variable must be absent rather
  // than "0". The second sets both, which also brings in the health thread and its extra event.
  for (const Case c : {Case{0, 0}, Case{healthy.port, 45678}}) {
    SCOPED_TRACE(c.mcp_port);
    SidecarConfig config;
    config.health_port = c.health_port;
    config.mcp_http_port = c.mcp_port;
    SidecarManager manager(config, timings);
    manager.set_app_handle(app());
    const auto before = std::chrono::system_clock::now();
    // Events from the first case are still in the shell, so the second case counts from here.
    const auto events_at_start = status_events().size();
    ASSERT_TRUE(manager.start(app()));
    auto pid = wait_for_new_child(manager, std::nullopt);
    ASSERT_TRUE(pid);
    EXPECT_EQ(manager.status().text(), "running");

    auto env = testing::process_environ(*pid);
    EXPECT_EQ(env["QUORVANE_PROJECT_TOKEN"], "");
    EXPECT_EQ(env["QUORVANE_SIDECAR_HEALTH_PORT"], std::to_string(c.health_port));
    EXPECT_EQ(env["QUORVANE_DIE_WITH_PARENT"], "1");
    EXPECT_EQ(env["QUORVANE_PARENT_PID"], std::to_string(::getpid()));
    const auto hint = std::stoll(env["QUORVANE_PARENT_START_HINT"]);
    // The hint is in whole seconds since the epoch; five seconds of tolerance absorb rounding and
    // a slow start.
    EXPECT_NEAR(hint, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 5);
    if (c.mcp_port == 0) {
      EXPECT_FALSE(env.contains("QUORVANE_MCP_HTTP_PORT"));
    } else {
      EXPECT_EQ(env["QUORVANE_MCP_HTTP_PORT"], std::to_string(c.mcp_port));
    }

    // A second start while running spawns nothing and says nothing. The health check's own
    // event comes from its thread; it is awaited first so it is not counted as the start's.
    if (c.health_port != 0) {
      ASSERT_TRUE(wait_until([&] { return status_events().size() >= events_at_start + 3; }))
          << "starting, running, then the health check's event";
    }
    const auto events_before = status_events().size();
    ASSERT_TRUE(manager.start(app()));
    EXPECT_EQ(manager.pid(), pid);
    EXPECT_EQ(status_events().size(), events_before);

    ASSERT_TRUE(manager.stop_and_wait(5s));
    // A limit of 0ms allows no grace: the process must already be gone when stop_and_wait returns.
    EXPECT_TRUE(wait_for_pid_gone(*pid, 0ms)) << "killed and reaped, not a zombie";
    EXPECT_EQ(manager.status(), SidecarStatus::stopped());
    EXPECT_TRUE(wait_until([&] { return logs.contains("sidecar monitor superseded by stop/restart; exiting without restart"); }));
    // Five times the 20ms back-off, long enough for a wrongly scheduled restart to show up as a
    // pid.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(manager.pid()) << "no restart after a stop";
    EXPECT_EQ(status_events().back()["status"], "stopped");
  }
  EXPECT_FALSE(logs.contains("sidecar PID still present after stop timeout; proceeding (watchdog will reap)"));
}

// Exit code 0 counts as a deliberate end: the status goes to stopped and the restart budget is not
// touched. The 100ms pause outlasts the back-off, so a restart would appear as a further
// "starting" in the list.
TEST_F(SidecarManagerTest, ACleanExitStopsWithoutRestart) {
  write_program("exit 0");
  SidecarManager manager(SidecarConfig{}, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  ASSERT_TRUE(wait_until([&] { return manager.status() == SidecarStatus::stopped(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "running", "stopped"}));
  EXPECT_TRUE(logs.contains("sidecar terminated cleanly"));
}

TEST_F(SidecarManagerTest, FourKillsWithinTheWindowRestartThreeTimesThenFail) {
  write_program("exec sleep 30");
  SidecarManager manager(SidecarConfig{}, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  std::optional<pid_t> pid = wait_for_new_child(manager, std::nullopt);
  ASSERT_TRUE(pid);
  std::vector<pid_t> killed;
  // Kills 1 to 3 are each answered with a new process. The fourth exceeds the budget of three, so
  // the loop leaves without waiting for a replacement that will not come.
  for (int round = 1; round <= 4; ++round) {
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    killed.push_back(*pid);
    if (round == 4) break;
    pid = wait_for_new_child(manager, pid);
    ASSERT_TRUE(pid) << "round " << round;
  }
  ASSERT_TRUE(wait_until([&] { return manager.status().kind() == SidecarStatus::Kind::Failed; }));
  EXPECT_EQ(manager.status(), SidecarStatus::failed("Restart limit exceeded"));

  std::vector<json> expected = {
      json::parse(R"({"status":"starting","message":null,"restart_count":0,"will_restart":false})"),
      json::parse(R"({"status":"running","message":null,"restart_count":0,"will_restart":false})")};
  // The count travels only with "starting": the restarts report 1, 2 and 3 with will_restart true,
  // while each "running" reports 0. With the first pair and the final failure that makes 2 + 3 * 2
  // + 1 = 9 events, compared in exact order.
  for (int count = 1; count <= 3; ++count) {
    expected.push_back({{"status", "starting"}, {"message", nullptr}, {"restart_count", count}, {"will_restart", true}});
    expected.push_back(json::parse(R"({"status":"running","message":null,"restart_count":0,"will_restart":false})"));
  }
  expected.push_back(json::parse(
      R"({"status":"failed","message":"Restart limit exceeded","restart_count":3,"will_restart":false})"));
  EXPECT_EQ(status_events(), expected);
  // A killed child stays a zombie until its parent collects it, so this also covers the reaping of
  // each replaced process.
  for (pid_t gone : killed) EXPECT_TRUE(wait_for_pid_gone(gone, 2s)) << "reaped: " << gone;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  // The iteration itself holds one descriptor on the directory, which is counted each time and
  // cancels out when two results are compared.
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++count;
  return count;
}

TEST_F(SidecarManagerTest, RestartsKeepNothingOfTheProcessesThatEnded) {
  write_program("exec sleep 30");
  // Each restart waits out the 20ms back-off, so two kills are always further apart than this
  // window and do not add up. Without it the fourth kill would end in "failed" and the later
  // rounds would find no new child.
  timings.restart_window = 1ms;  // the budget never runs out here
  SidecarManager manager(SidecarConfig{}, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  std::optional<pid_t> pid = wait_for_new_child(manager, std::nullopt);
  ASSERT_TRUE(pid);
  // Passing the old pid makes the wait skip the process just killed, which the manager may still
  // hold for a moment.
  auto restart = [&] {
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    pid = wait_for_new_child(manager, pid);
    ASSERT_TRUE(pid);
  };
  restart();  // the steady state: one process, its monitor, the last monitor's thread
  const std::size_t descriptors = open_descriptors();
  constexpr int kRestarts = 6;
  for (int round = 0; round < kRestarts; ++round) {
    SCOPED_TRACE(round);
    restart();
  }
  // No growth: a leak adds descriptors with every restart. Fewer is fine, since in a process that
  // runs many tests another test's leftovers may close theirs meanwhile.
  EXPECT_LE(open_descriptors(), descriptors) << "after " << kRestarts << " restarts";
  ASSERT_TRUE(manager.stop_and_wait(5s));
}

// A kept-alive connection to the API, as a browser tab holds one: a request answered, the
// connection left open.
int open_kept_alive_connection(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{5, 0};  // an answer that never comes fails the test rather than hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The comma expression closes the socket and then yields -1, so a failed attempt leaves no
  // descriptor behind.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return ::close(fd), -1;
  const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return ::close(fd), -1;
  }
  char answer[512];
  // Receiving some bytes is enough here: it shows that the server has accepted the connection, so
  // its own end exists before the child is started.
  if (::recv(fd, answer, sizeof answer, 0) <= 0) return ::close(fd), -1;
  return fd;
}

// For sockets the link target carries the inode, as in "socket:[4711]". A descriptor inherited
// across fork shows the same target in parent and child, which makes comparing plain strings
// enough to find a shared socket.
std::set<std::string> socket_targets(const std::map<int, std::string>& descriptors) {
  std::set<std::string> out;
  for (const auto& [fd, target] : descriptors) {
    if (target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

// The MCP server, started and restarted while the API has connections open, holds none of the
// application's sockets: a copy held by the child would keep each connection open after the
// application closed its own, and the client would wait for an answer that never comes.
TEST_F(SidecarManagerTest, TheRestartedServerHoldsNoneOfTheApplicationsSockets) {
  // Serves only as an HTTP server with open connections; the manager is not given its port.
  HealthServer api(0);
  std::vector<int> connections;
  for (int i = 0; i < 4; ++i) {
    connections.push_back(open_kept_alive_connection(api.port));
    ASSERT_GE(connections.back(), 0);
  }
  write_program("exec sleep 30");
  SidecarManager manager(SidecarConfig{}, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  std::optional<pid_t> first = wait_for_new_child(manager, std::nullopt);
  ASSERT_TRUE(first);
  // The killed child makes the manager fork again from its restart path, with the connections
  // still open, so the second process is the one examined.
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  std::optional<pid_t> second = wait_for_new_child(manager, first);
  ASSERT_TRUE(second);

  const std::set<std::string> ours = socket_targets(testing::open_descriptors(0));
  // The API's listener and its four accepted connections at least, besides the clients' ends.
  ASSERT_GE(ours.size(), 9u);
  // The child may still be starting (its C library opens and closes locale files then), so a
  // descriptor past the standard streams counts only if it is still there once the child has
  // settled; one it inherited never goes away. None may ever be one of ours.
  std::map<int, std::string> child;
  std::string leaked;
  // Stops early on either outcome: a shared socket was seen, or the child's highest descriptor is
  // at most 2. The map is ordered by descriptor, so its last key is the highest. `leaked` is never
  // cleared, so a socket seen once fails the test even if the child closes it afterwards.
  const bool settled = wait_until([&] {
    child = testing::open_descriptors(*second);
    for (const auto& [fd, target] : child) {
      if (ours.contains(target)) leaked = fmt::format("descriptor {} of the child is our {}", fd, target);
    }
    return !leaked.empty() || (!child.empty() && child.rbegin()->first <= 2);
  }, 3s);
  EXPECT_EQ(leaked, "");
  ASSERT_FALSE(child.empty());
  // Reached when 3 seconds passed without either outcome, or when a leak ended the wait; each
  // extra descriptor is then named in its own failure.
  if (!settled) {
    for (const auto& [fd, target] : child) {
      EXPECT_LE(fd, 2) << "descriptor " << fd << " (" << target << ") beyond the standard streams";
    }
  }
  // The connections opened before the restarts go on being answered.
  const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", api.port);
  // Uses the same sockets again, without reconnecting, to show that forking and killing children
  // did not disturb them.
  for (int fd : connections) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char answer[512];
    const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    ASSERT_GT(got, 0);
    EXPECT_TRUE(std::string_view(answer, static_cast<std::size_t>(got)).starts_with("HTTP/1.1 200"));
  }
  ASSERT_TRUE(manager.stop_and_wait(5s));
  for (int fd : connections) ::close(fd);
}

TEST_F(SidecarManagerTest, AStopDuringARestartWaitLeavesNoProcessRunning) {
  const fs::path starts = exe_dir / "starts";
  struct Case {
    std::string name;
    std::string program;
    uint16_t mcp_port;
  };
  // Each run of the program appends its pid to the file, so the number of lines is the number of
  // starts. The first program has to be killed by the test and leads to the back-off; the second
  // exits with 48 by itself and, with an MCP port configured, leads to the pause before a new port
  // is tried.
  const Case cases[] = {
      {"back-off", fmt::format("echo $$ >> {}\nexec sleep 30", starts.string()), 0},
      {"re-pick pause", fmt::format("echo $$ >> {}\nexit 48", starts.string()), free_port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty record, since both cases use the same file.
    fs::remove(starts);
    write_program(c.program);
    // The log still holds the first case's termination, so the second case waits for the count to
    // rise above this number rather than for any match.
    const auto ended_before = logs.find("sidecar terminated abnormally").size();
    // Both waits are stretched from a few milliseconds to 400ms so that the stop below falls
    // inside them.
    timings.restart_backoff = 400ms;
    timings.repick_wait = 400ms;
    SidecarConfig config;
    config.mcp_http_port = c.mcp_port;
    SidecarManager manager(config, timings);
    manager.set_app_handle(app());
    ASSERT_TRUE(manager.start(app()));
    if (c.mcp_port == 0) {
      auto pid = wait_for_new_child(manager, std::nullopt);
      ASSERT_TRUE(pid);
      ::kill(*pid, SIGKILL);
      // Running was already seen by the wait above, so "starting" can only mean that the kill was
      // noticed and the back-off has begun.
      ASSERT_TRUE(wait_until([&] { return manager.status() == SidecarStatus::starting(); }));
    } else {
      ASSERT_TRUE(wait_until([&] { return logs.find("sidecar terminated abnormally").size() > ended_before; }));
    }
    ASSERT_TRUE(manager.stop());
    // Longer than either 400ms wait, so a restart that survived the stop would have written a
    // second line by now.
    std::this_thread::sleep_for(700ms);
    std::ifstream in(starts);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_EQ(lines, 1) << "nothing started after the stop";
    EXPECT_FALSE(manager.pid());
    EXPECT_EQ(manager.status(), SidecarStatus::stopped());
    EXPECT_EQ(status_events().back()["status"], "stopped");
  }
}

TEST_F(SidecarManagerTest, ExitFortyEightMovesToANewPortAndResyncsTheAgents) {
  testing::TestState test_state;
  // Set before the manager runs, so that its lookup finds a state and the resync step is reached;
  // with the empty default the resync is skipped.
  state = test_state.state;
  // The stored port is held by someone else, so a re-pick cannot keep it.
  auto holder = api::server::bind_loopback();
  ASSERT_TRUE(holder);
  const uint16_t taken = holder->port;
  fs::create_directories(home.home / ".quorvane");
  std::ofstream(home.home / ".quorvane/mcp-http-port") << taken;

  std::vector<std::pair<uint16_t, bool>> resyncs;
  // The resync step may be called from a thread other than the test's, so the record is guarded on
  // both sides.
  std::mutex resyncs_mutex;
  auto steps = testing::quiet_followups();
  steps.resync_agents = [&](const app::StateHandle&, uint16_t port, bool force) {
    std::lock_guard lock(resyncs_mutex);
    resyncs.emplace_back(port, force);
    // The list holds one text, which matches the single "resync warning" line expected in the log
    // further down.
    return workflows::followups::ResyncSummary{1, {"codex: skipped"}};
  };
  test_state.set_followups(std::move(steps));

  // The script exits with 48 only when it is handed the occupied port and sleeps on any other, so
  // exactly one re-pick is needed.
  write_program(fmt::format("[ \"$QUORVANE_MCP_HTTP_PORT\" = \"{}\" ] && exit 48\nexec sleep 30", taken));
  SidecarConfig config;
  config.mcp_http_port = taken;
  SidecarManager manager(config, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  // The first process exits before reaching `sleep`, so the pid found here belongs to the second
  // one, on the new port.
  auto pid = wait_for_new_child(manager, std::nullopt);
  ASSERT_TRUE(pid);

  std::ifstream port_file(home.home / ".quorvane/mcp-http-port");
  uint16_t stored = 0;
  port_file >> stored;
  // The new port must show up in four places with the same value: the port file, the child's
  // environment, the state and the resync call. Any one left on the old port would send clients to
  // whoever holds it.
  EXPECT_NE(stored, taken);
  EXPECT_GE(stored, 1024);
  EXPECT_EQ(testing::process_environ(*pid)["QUORVANE_MCP_HTTP_PORT"], std::to_string(stored));
  EXPECT_EQ(state->mcp_port.load(), stored);
  {
    std::lock_guard lock(resyncs_mutex);
    EXPECT_EQ(resyncs, (std::vector<std::pair<uint16_t, bool>>{{stored, true}}));
  }
  EXPECT_EQ(logs.find("resync warning").size(), 1u);
  auto repick = logs.find("sidecar reported port in use; re-picking port and re-syncing configs");
  ASSERT_EQ(repick.size(), 1u);
  EXPECT_EQ(repick[0].field("attempt"), "1");
  EXPECT_EQ(repick[0].field("old_port"), std::to_string(taken));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "running", "starting", "running"}));
  EXPECT_EQ(status_events()[2]["will_restart"], true);

  ASSERT_TRUE(manager.stop_and_wait(5s));
}

TEST_F(SidecarManagerTest, TheRealServerOnATakenPortComesBackOnANewOne) {
  const fs::path program = exe_dir / "binaries/quorvane-mcp-server";
  fs::create_directories(program.parent_path());
  // The copy keeps the file's permissions, so the server stays executable without the explicit
  // step that write_program needs.
  fs::copy_file(quorvane::testing::mcp_server_binary().string(), program);
  // The listener stays bound until the test ends, so the real server cannot bind this port and has
  // to report it as in use.
  auto holder = api::server::bind_loopback();
  ASSERT_TRUE(holder);
  SidecarConfig config;
  config.mcp_http_port = holder->port;
  SidecarManager manager(config, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  ASSERT_TRUE(wait_until([&] { return logs.contains("sidecar restarted on re-picked port"); }));
  auto moved = logs.find("sidecar restarted on re-picked port");
  const std::string new_port = moved[0].field("new_port");
  EXPECT_NE(new_port, std::to_string(holder->port));
  // The log line can come before the new child has exec'd the server: until then its
  // environment is still the parent's.
  auto pid = wait_for_new_child(manager, std::nullopt, "quorvane-mcp-server");
  ASSERT_TRUE(pid);
  EXPECT_EQ(testing::process_environ(*pid)["QUORVANE_MCP_HTTP_PORT"], new_port);

  // The new process serves MCP there: without a token it is refused, as any caller would be.
  sidecar::http_client::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/mcp", new_port);
  request.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Left empty until a response arrives, so a server that never answers is told apart from one
  // that answers with another status.
  std::optional<int> status;
  // The process can be running before it listens; failed connections are retried, and the first
  // HTTP answer of whatever status ends the loop.
  wait_until([&] {
    auto answer = sidecar::http_client::send(request);
    if (answer) status = answer->status;
    return answer.has_value();
  });
  EXPECT_EQ(status, 401);
  // Noted before the stop, because the manager holds no pid afterwards.
  const auto old_pid = manager.pid();
  ASSERT_TRUE(manager.stop_and_wait(5s));
  EXPECT_TRUE(wait_for_pid_gone(*old_pid, 0ms));
}

// The program gives up on any port, so each re-pick leads straight to the next exit: the first
// start and five re-picks make six runs, and the sixth exit is refused. The final event still has
// restart_count 0, since port changes are counted apart from crashes.
TEST_F(SidecarManagerTest, FivePortRePicksAtMostThenFailed) {
  write_program("exit 48");
  SidecarConfig config;
  config.mcp_http_port = free_port();
  SidecarManager manager(config, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  ASSERT_TRUE(wait_until([&] { return manager.status().kind() == SidecarStatus::Kind::Failed; }));
  const std::string limit = "Port re-pick limit (5) exceeded; every freshly-picked port was instantly occupied";
  EXPECT_EQ(manager.status(), SidecarStatus::failed(limit));
  auto repicks = logs.find("sidecar reported port in use; re-picking port and re-syncing configs");
  ASSERT_EQ(repicks.size(), 5u);
  for (std::size_t i = 0; i < repicks.size(); ++i) EXPECT_EQ(repicks[i].field("attempt"), std::to_string(i + 1));
  // The fixture's state is empty here; the missing resync is logged each time and does not stop
  // the re-picks.
  EXPECT_EQ(logs.find("AppState unavailable; skipped resync after port change").size(), 5u);
  auto refused = logs.find(limit);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("attempts"), "5");
  EXPECT_EQ(status_events().back(), (json{{"status", "failed"}, {"message", limit}, {"restart_count", 0}, {"will_restart", false}}));
}

TEST_F(SidecarManagerTest, HealthPassingAtTheThirdAttemptKeepsRunning) {
  write_program("exec sleep 30");
  // Two failures against three allowed attempts: calls 1 and 2 return 503 and call 3 returns 200,
  // the last chance to pass.
  HealthServer health(2);
  SidecarConfig config;
  config.health_port = health.port;
  // The third of the three attempts must pass: on a busy machine an answer can take longer than
  // the fixture's short request budget, which this test is not about.
  timings.health_request_timeout = 5s;
  SidecarManager manager(config, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  ASSERT_TRUE(wait_until([&] { return logs.contains("sidecar health check passed"); }));
  auto passed = logs.find("sidecar health check passed");
  EXPECT_EQ(passed[0].field("attempt"), "3");
  auto non_ok = logs.find("sidecar health check returned non-200");
  ASSERT_EQ(non_ok.size(), 2u);
  EXPECT_EQ(non_ok[0].field("status"), "503");
  EXPECT_EQ(manager.status(), SidecarStatus::running());
  // The health thread logs the pass before it sends its event.
  EXPECT_TRUE(wait_until([&] { return statuses().size() >= 3; }));
  // The second "running" is the health check's own event; the first only says that the process was
  // started.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "running", "running"}));
  ASSERT_TRUE(manager.stop_and_wait(5s));
}

TEST_F(SidecarManagerTest, HealthNeverPassingMarksFailedButLeavesTheProcess) {
  write_program("exec sleep 30");
  // Far more failures than the three attempts, so the endpoint cannot recover within the probe.
  HealthServer health(1000);
  SidecarConfig config;
  config.health_port = health.port;
  SidecarManager manager(config, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  ASSERT_TRUE(wait_until([&] { return manager.status().kind() == SidecarStatus::Kind::Failed; }));
  // Exactly the configured number of attempts, with no further request after the status turned to
  // failed.
  EXPECT_EQ(health.calls.load(), 3);
  // The stored status and the event differ in the first letter: "health" here, "Health" in the
  // message sent out. Code that matches on the text has to use the right one.
  EXPECT_EQ(manager.status(), SidecarStatus::failed("health check timed out"));
  EXPECT_EQ(status_events().back(),
            json::parse(R"({"status":"failed","message":"Health check timed out","restart_count":0,"will_restart":false})"));
  const auto first = manager.pid();
  ASSERT_TRUE(first) << "a failed health check leaves the process alone";

  // Starting again replaces that process instead of running a second one beside it.
  ASSERT_TRUE(manager.start(app()));
  // The pid may be empty while the processes are swapped, so a missing value must not count as a
  // different process.
  ASSERT_TRUE(wait_until([&] { return manager.pid() && manager.pid() != first; }));
  EXPECT_TRUE(wait_for_pid_gone(*first, 2s));
  ASSERT_TRUE(manager.stop_and_wait(5s));
}

TEST_F(SidecarManagerTest, AProbeStillRunningAfterStopNeverReportsFailed) {
  write_program("exec sleep 30");
  // With 60ms before the first attempt, the stop normally lands while the probe is still waiting.
  // Three such delays come to about 180ms, and a closed loopback port refuses at once, so the
  // 400ms pause below covers all the attempts.
  timings.health_first_delay = 60ms;
  timings.health_max_delay = 60ms;
  SidecarConfig config;
  config.health_port = free_port();  // nothing answers there
  SidecarManager manager(config, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  ASSERT_TRUE(manager.stop_and_wait(5s));
  std::this_thread::sleep_for(400ms);  // longer than the whole probe
  EXPECT_EQ(manager.status(), SidecarStatus::stopped());
  // A probe that outlived its process would add "failed" after "stopped" and overwrite the status
  // of a server that was stopped on purpose.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "running", "stopped"}));
  EXPECT_FALSE(logs.contains("sidecar health checks exhausted"));
}

TEST_F(SidecarManagerTest, StandardErrorJsonLinesAreReloggedAtTheirLevel) {
  // The lines cover both streams and the awkward inputs: a level in capitals, JSON without a
  // message, a byte that is not valid UTF-8 (octal 377), and 300000 opening brackets on one line.
  // The last echo shows that reading goes on after that line, and `exec sleep` keeps the process
  // alive while the log is checked.
  write_program(R"(echo '{"level":"warn","message":"port busy soon","target":"mcp::http"}' >&2
echo '{"level":"WARN","message":"shouty"}' >&2
echo '{"level":"error","target":"x"}' >&2
echo '{"level":"info","message":"from stdout"}'
printf '{"level":"info","message":"caf\377 ok"}\n' >&2
head -c 300000 /dev/zero | tr '\0' '[' >&2
echo >&2
echo '{"level":"info","message":"after the deep line"}' >&2
exec sleep 30)");
  SidecarManager manager(SidecarConfig{}, timings);
  manager.set_app_handle(app());
  ASSERT_TRUE(manager.start(app()));
  // Standard output and standard error have no fixed order between them, so the stdout line is
  // awaited separately from the last lines of stderr.
  ASSERT_TRUE(wait_until([&] {
    return logs.contains("caf\xEF\xBF\xBD ok") && logs.contains(R"({"level":"info","message":"from stdout"})") &&
           logs.contains("after the deep line");
  }));
  struct Case {
    std::string message;
    logging::Level level;
    std::string field, value;
  };
  // Level names match in lower case only: "WARN" drops to Debug although its message is still
  // extracted. JSON without a message is logged whole as plain text at Debug, with its stream as a
  // field. Lines from stdout are treated that way even when they are valid JSON. The invalid byte
  // comes out as the replacement character, EF BF BD in UTF-8.
  const Case cases[] = {
      {"port busy soon", logging::Level::Warn, "js_target", "mcp::http"},
      {"shouty", logging::Level::Debug, "js_target", ""},
      {R"({"level":"error","target":"x"})", logging::Level::Debug, "stream", "stderr"},
      {R"({"level":"info","message":"from stdout"})", logging::Level::Debug, "stream", "stdout"},
      {"caf\xEF\xBF\xBD ok", logging::Level::Info, "js_target", ""},
      // A line nested far too deep for anyone to handle is plain text; the next one still reads.
      {std::string(300000, '['), logging::Level::Debug, "stream", "stderr"},
      {"after the deep line", logging::Level::Info, "js_target", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    auto found = logs.find(c.message);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, c.level);
    EXPECT_EQ(found[0].field(c.field), c.value);
    EXPECT_EQ(found[0].target, "quorvane::sidecar");
  }
  ASSERT_TRUE(manager.stop_and_wait(5s));
}

TEST_F(SidecarManagerTest, StopWithoutAProcessStillReportsStopped) {
  SidecarManager manager(SidecarConfig{}, timings);
  manager.set_app_handle(app());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager.stop_and_wait(5s));
  // Well below the 5 second limit, so the call must return because there is nothing to wait for
  // and not because the time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The event is sent even though the status was already stopped, so a listener gets an answer to
  // each stop request.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"stopped"}));
}

}  // namespace
}  // namespace quorvane::supervisor
