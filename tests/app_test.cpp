// End-to-end: the built application binary, started as a child process with a fresh home and
// fresh XDG directories.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "db/corrupt_helpers.h"
#include "db/project_import.h"
#include "db/sqlite.h"
#include "logging/format.h"
#include "manifest/manifest.h"
#include "shell/process.h"
#include "support/file_tree.h"
#include "support/build_paths.h"
#include "support/scoped_env.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::IsolatedHome;

constexpr std::string_view kListeningPrefix = "API listening on http://127.0.0.1:";
constexpr std::string_view kLaunchPrefix = "Open Quorvane at ";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The application running as a child process.
class AppProcess {
 public:
  // `runtime_dir` false starts it as cron or an ssh session would, without XDG_RUNTIME_DIR.
  // `extra_env` adds variables (a display, a PATH with stub programs).
  // `wrapper` runs the application through another program: its first element the program, the
  // others its arguments ahead of the application's path.
  explicit AppProcess(const IsolatedHome& home, std::vector<std::string> args = {}, bool runtime_dir = true,
                      std::vector<std::pair<std::string, std::string>> extra_env = {},
                      std::vector<std::string> wrapper = {}) {
    shell::SpawnRequest request;
    request.program = quorvane::testing::quorvane_binary().string();
    request.args = std::move(args);
    if (!wrapper.empty()) {
      request.args.insert(request.args.begin(), request.program.string());
      request.args.insert(request.args.begin(), wrapper.begin() + 1, wrapper.end());
      request.program = wrapper.front();
    }
    request.env = {{"HOME", home.home.string()}, {"XDG_DATA_HOME", home.data.string()}};
    request.env.insert(request.env.end(), extra_env.begin(), extra_env.end());
    testing::ScopedEnv session;
    if (runtime_dir) {
      request.env.emplace_back("XDG_RUNTIME_DIR", home.runtime.string());
    } else {
      session.unset("XDG_RUNTIME_DIR");
    }
    auto child = shell::spawn_process(request, [this](const shell::ProcessEvent& event) { on_event(event); });
    EXPECT_TRUE(child) << child.error();
    if (child) child_ = std::move(*child);
  }
  ~AppProcess() {
    if (child_ && !child_->finished()) {
      (void)child_->send_signal(SIGKILL);
      child_->wait_for(5s);
    }
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // The API port once the application says it listens; none when it ended or took too long. The
  // limit is generous: a sanitized build on a busy machine takes many seconds to start.
  std::optional<uint16_t> wait_for_api(std::chrono::milliseconds limit = 90s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return port_.has_value() || ended_; });
    return port_;
  }

  // The launch address the application prints after the API line.
  std::optional<std::string> wait_for_launch_address(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return launch_.has_value() || ended_; });
    return launch_;
  }

  // The exit status once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!child_ || !child_->wait_for(limit)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

  void signal(int number) { ASSERT_TRUE(child_->send_signal(number)); }

  std::vector<std::string> stderr_lines() const {
    std::lock_guard lock(mutex_);
    return stderr_;
  }

  std::vector<std::string> stdout_lines() const {
    std::lock_guard lock(mutex_);
    return stdout_;
  }

 private:
  void on_event(const shell::ProcessEvent& event) {
    std::lock_guard lock(mutex_);
    switch (event.kind) {
      case shell::ProcessEvent::Kind::Stdout:
        stdout_.push_back(event.line);
        if (event.line.starts_with(kListeningPrefix)) {
          port_ = static_cast<uint16_t>(std::stoi(event.line.substr(kListeningPrefix.size())));
        }
        if (event.line.starts_with(kLaunchPrefix)) launch_ = event.line.substr(kLaunchPrefix.size());
        break;
      case shell::ProcessEvent::Kind::Stderr: stderr_.push_back(event.line); break;
      case shell::ProcessEvent::Kind::Terminated:
        ended_ = true;
        exit_code_ = event.exit_code;
        break;
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<uint16_t> port_;
  std::optional<std::string> launch_;
  std::vector<std::string> stderr_;
  std::vector<std::string> stdout_;
  bool ended_ = false;
  std::optional<int> exit_code_;
  std::unique_ptr<shell::Child> child_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One blocking HTTP/1.1 request on the loopback port.
std::optional<HttpAnswer> http_send(uint16_t port, std::string_view method, std::string_view path,
                                    std::string_view extra_headers, std::string_view body);

// One blocking HTTP/1.1 GET on the loopback port.
std::optional<HttpAnswer> http_get(uint16_t port, std::string_view path, std::string_view extra_headers = "") {
  return http_send(port, "GET", path, extra_headers, "");
}

std::optional<HttpAnswer> http_send(uint16_t port, std::string_view method, std::string_view path,
                                    std::string_view extra_headers, std::string_view body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Generous: an agent install in a sanitized build on a small, busy machine takes seconds; an
  // answer ends the wait at once.
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n", method, path,
                                    port, extra_headers);
  if (!body.empty()) {
    request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request += body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) raw.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return std::nullopt;
  HttpAnswer answer;
  answer.status = std::stoi(raw.substr(9, 3));
  if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) answer.body = raw.substr(end + 4);
  return answer;
}

class ApplicationTest : public ::testing::Test {
 protected:
  fs::path home_folder() const { return isolated.home / ".quorvane"; }
  fs::path data_folder() const { return isolated.app_data() / ".quorvane"; }
  fs::path log_folder() const { return isolated.data / "quorvane" / "logs"; }

  // Every line of every daily log file, each parsed as JSON (a line that does not parse fails
  // the test).
  std::vector<nlohmann::json> log_lines() const {
    std::vector<nlohmann::json> lines;
    for (const auto& entry : fs::directory_iterator(log_folder())) {
      if (!entry.path().filename().string().starts_with("quorvane.log.")) continue;
      std::istringstream in(read_file(entry.path()));
      for (std::string line; std::getline(in, line);) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << line;
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
      }
    }
    return lines;
  }

  std::vector<nlohmann::json> log_lines_with(std::string_view message) const {
    std::vector<nlohmann::json> found;
    for (auto& line : log_lines()) {
      if (line["fields"].value("message", "") == message) found.push_back(line);
    }
    return found;
  }

  IsolatedHome isolated;
};

TEST_F(ApplicationTest, StartsServesAndShutsDownInOrder) {
  // A log file from 31 days ago goes at start.
  fs::create_directories(log_folder());
  const fs::path old_log = log_folder() / "quorvane.log.2000-01-01";
  std::ofstream(old_log) << "{}\n";
  fs::last_write_time(old_log, fs::file_time_type::clock::now() - 31 * 24h);

  AppProcess app(isolated);
  auto port = app.wait_for_api();
  ASSERT_TRUE(port) << "the application did not report its API address";
  EXPECT_FALSE(fs::exists(old_log));

  // The stores of a fresh installation.
  EXPECT_TRUE(fs::is_regular_file(data_folder() / "quorvane.db"));
  EXPECT_TRUE(fs::is_regular_file(data_folder() / "quorvane.version.db"));
  EXPECT_TRUE(fs::is_regular_file(home_folder() / "registry.db"));
  {
    auto auth = db::Connection::open((home_folder() / "auth.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(auth) << auth.error();
    EXPECT_EQ(auth->query_int64("PRAGMA user_version"), 1);
    EXPECT_EQ(auth->query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'auth_token'"), 1);
  }
  EXPECT_EQ(mode_of(home_folder()), 0700u);
  const std::string token = read_file(home_folder() / "local-api.token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(home_folder() / "local-api.token"), 0600u);
  EXPECT_EQ(read_file(home_folder() / "migrated_mcp_http"), "0.1.43");
  const std::string mcp_port = read_file(home_folder() / "mcp-http-port");
  EXPECT_GE(std::stoi(mcp_port), 1024);

  // The discovery manifest names this process and its API port.
  auto manifest = manifest::parse(read_file(home_folder() / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->schema_version, 2u);
  EXPECT_EQ(manifest->app.pid, static_cast<uint32_t>(app.pid()));
  EXPECT_EQ(manifest->app.port, *port);
  EXPECT_EQ(mode_of(home_folder() / "manifest.json"), 0600u);

  auto health = http_get(manifest->app.port, "/api/v1/health", "X-Quorvane-Local-Token: " + token + "\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;

  // A second launch only reveals the running one, prints where its page is, and ends at once.
  const auto launch = app.wait_for_launch_address();
  ASSERT_TRUE(launch);
  EXPECT_EQ(*launch, fmt::format("http://127.0.0.1:{}/#token={}", *port, token));
  {
    AppProcess second(isolated);
    EXPECT_EQ(second.wait_exit(5s), 0);
    EXPECT_FALSE(second.wait_for_api(0ms));
    EXPECT_EQ(second.wait_for_launch_address(0ms), launch);
  }
  EXPECT_EQ(read_file(home_folder() / "local-api.token"), token) << "a second launch leaves the running one's token";
  EXPECT_TRUE(http_get(*port, "/api/v1/health"));
  // The address stands apart from the log lines: a blank line before and after its lines.
  {
    const auto lines = app.stdout_lines();
    auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with(kListeningPrefix); });
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at, lines.begin());
    EXPECT_EQ(*(at - 1), "");
    ASSERT_GE(lines.end() - at, 4);
    EXPECT_TRUE((at + 1)->starts_with(kLaunchPrefix));
    EXPECT_NE((at + 2)->find("launch Quorvane again"), std::string::npos) << *(at + 2);
    EXPECT_EQ(*(at + 3), "");
  }

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(6s), 0);
  EXPECT_FALSE(fs::exists(home_folder() / "manifest.json"));

  EXPECT_EQ(log_lines_with("second app instance attempted to launch; revealing the existing window").size(), 1u);
  EXPECT_EQ(log_lines_with("manifest removed").size(), 1u);
  auto started = log_lines_with("quorvane started");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0]["fields"]["os"], "linux");
  for (const auto& line : log_lines()) {
    EXPECT_TRUE(line.contains("timestamp") && line.contains("level") && line.contains("target")) << line;
    EXPECT_TRUE(line.contains("fields") && line["fields"].contains("message")) << line;
    EXPECT_EQ(line.contains("span"), line.contains("spans")) << line;
    EXPECT_EQ(line.dump().find(token), std::string::npos) << "the local token reached the log: " << line;
  }

  // The next start keeps the MCP port (the agents' files name it), but its page gets an origin
  // and a token of its own: the earlier run's address and token open nothing.
  AppProcess again(isolated);
  auto next_port = again.wait_for_api();
  ASSERT_TRUE(next_port);
  EXPECT_NE(*next_port, *port);
  EXPECT_EQ(read_file(home_folder() / "mcp-http-port"), mcp_port);
  const std::string next_token = read_file(home_folder() / "local-api.token");
  EXPECT_NE(next_token, token);
  EXPECT_EQ(again.wait_for_launch_address(), fmt::format("http://127.0.0.1:{}/#token={}", *next_port, next_token));
  for (const auto& [sent, status] : std::vector<std::pair<std::string, int>>{{token, 401}, {next_token, 200}}) {
    auto projects = http_get(*next_port, "/api/v1/internal/projects", "X-Quorvane-Local-Token: " + sent + "\r\n");
    ASSERT_TRUE(projects);
    EXPECT_EQ(projects->status, status) << (sent == token ? "the earlier run's token" : "this run's token");
  }
  EXPECT_FALSE(http_get(*port, "/api/v1/health")) << "nothing serves at the earlier run's port";
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(6s), 0);
}

// The instance is keyed on its data: launches from another kind of session, or with arguments
// it does not know, only reveal the running one and leave its manifest alone. The terminal
// closing (SIGHUP) quits in order, like SIGTERM.
TEST_F(ApplicationTest, LaunchesFromAnySessionRevealTheRunningOneAndHangUpQuitsInOrder) {
  AppProcess app(isolated);
  auto port = app.wait_for_api();
  ASSERT_TRUE(port);
  const auto launch_address = app.wait_for_launch_address();
  ASSERT_TRUE(launch_address);
  const fs::path manifest_path = home_folder() / "manifest.json";

  struct Launch {
    const char* name;
    std::vector<std::string> args;
    bool runtime_dir;
    // A cleanup of the data folder removed the lock file under the running instance.
    bool lock_file_removed = false;
  };
  const Launch launches[] = {
      {"without_runtime_dir", {}, false},
      {"unknown_argument", {"--no-such-option"}, true},
      {"unknown_argument_without_runtime_dir", {"--no-such-option", "extra"}, false},
      {"lock_file_removed", {}, true, true},
  };
  for (const auto& launch : launches) {
    SCOPED_TRACE(launch.name);
    if (launch.lock_file_removed) fs::remove(data_folder() / "dev.quorvane.app.lock");
    AppProcess second(isolated, launch.args, launch.runtime_dir);
    EXPECT_EQ(second.wait_exit(5s), 0);
    EXPECT_FALSE(second.wait_for_api(0ms));
    bool named = false;
    for (const auto& line : second.stderr_lines()) {
      named = named || line.find(fmt::format("already running for this data folder (process {})", app.pid())) !=
                           std::string::npos;
    }
    EXPECT_TRUE(named) << "the second launch names the running instance";
    EXPECT_EQ(second.wait_for_launch_address(0ms), launch_address) << "the second launch prints the running one's address";
    auto manifest = manifest::parse(read_file(manifest_path));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->app.pid, static_cast<uint32_t>(app.pid())) << "the manifest lost the running instance";
    EXPECT_EQ(manifest->app.port, *port);
  }
  EXPECT_EQ(http_get(*port, "/api/v1/health")->status, 200);

  app.signal(SIGHUP);
  EXPECT_EQ(app.wait_exit(6s), 0);
  EXPECT_FALSE(fs::exists(manifest_path));
  EXPECT_EQ(log_lines_with("second app instance attempted to launch; revealing the existing window").size(),
            std::size(launches));
}

// A first instance still refuses arguments it does not know.
TEST_F(ApplicationTest, UnknownArgumentsStopAFirstInstance) {
  AppProcess app(isolated, {"--no-such-option"});
  EXPECT_EQ(app.wait_exit(10s), 2);
  EXPECT_FALSE(app.wait_for_api(0ms));
}

// Asking for the usage or the version prints it and exits 0 before anything is set up: the
// home, the data and the runtime folders are left exactly as they were (here: empty or absent).
TEST_F(ApplicationTest, HelpAndVersionPrintAndTouchNothing) {
  struct Case {
    const char* argument;
    const char* first_line;
  };
  for (const Case& c : {Case{"--help", "usage: quorvane [--data-dir DIR] [--no-browser]"},
                        Case{"--version", "quorvane 0.1.43"}}) {
    SCOPED_TRACE(c.argument);
    IsolatedHome fresh;
    AppProcess app(fresh, {c.argument});
    EXPECT_EQ(app.wait_exit(10s), 0);
    ASSERT_FALSE(app.stdout_lines().empty());
    EXPECT_EQ(app.stdout_lines().front(), c.first_line);
    EXPECT_TRUE(app.stderr_lines().empty());
    EXPECT_TRUE(fs::is_empty(fresh.home));
    EXPECT_FALSE(fs::exists(fresh.data));
    EXPECT_FALSE(fs::exists(fresh.runtime));
  }
}

// After a fresh start nobody but the owner reads the data folder or any database (the main
// database holds every project's bearer token), and a token in a request's query string, in any
// letter case, never reaches a log line.
TEST_F(ApplicationTest, FreshStartKeepsDataPrivateAndTokensOutOfTheLog) {
  const mode_t old_umask = ::umask(0022);
  // Requests are logged at debug level only: asked for here, so their lines can be searched.
  AppProcess app(isolated, {}, true, {{"SPDLOG_LEVEL", "info,http=debug"}});
  ::umask(old_umask);
  auto port = app.wait_for_api();
  ASSERT_TRUE(port);

  const std::string token = read_file(home_folder() / "local-api.token");
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& query : {"?token=" + upper, "?t=" + token + "&u=" + upper}) {
    EXPECT_EQ(http_get(*port, "/api/v1/health" + query)->status, 200);
  }

  EXPECT_EQ(mode_of(isolated.app_data()), 0700u);
  EXPECT_EQ(mode_of(data_folder()), 0700u);
  for (const fs::path& database : {data_folder() / "quorvane.db", data_folder() / "quorvane.version.db",
                                   home_folder() / "registry.db", home_folder() / "auth.db"}) {
    EXPECT_EQ(mode_of(database), 0600u) << database;
    for (const char* suffix : {"-wal", "-shm"}) {
      const fs::path side = database.string() + suffix;
      if (fs::exists(side)) { EXPECT_EQ(mode_of(side), 0600u) << side; }
    }
  }

  app.signal(SIGTERM);
  ASSERT_EQ(app.wait_exit(6s), 0);
  std::size_t request_lines = 0;
  for (const auto& line : log_lines()) {
    const std::string text = line.dump();
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find(upper), std::string::npos) << text;
    if (line["fields"].value("message", "") == "finished processing request") ++request_lines;
  }
  EXPECT_GE(request_lines, 2u) << "the requests were not logged at all";
}

// At the default level a request writes nothing: a health check polled all day must not fill
// the disk. Start-up's own lines are still written.
TEST_F(ApplicationTest, AtTheDefaultLevelARequestWritesNoLogLine) {
  AppProcess app(isolated);
  auto port = app.wait_for_api();
  ASSERT_TRUE(port);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(http_get(*port, "/api/v1/health")->status, 200);
  app.signal(SIGTERM);
  ASSERT_EQ(app.wait_exit(6s), 0);
  const auto lines = log_lines();
  EXPECT_FALSE(lines.empty()) << "nothing was logged at all";
  for (const auto& line : lines) {
    const std::string text = line.dump();
    EXPECT_EQ(text.find("/api/v1/health"), std::string::npos) << text;
    EXPECT_EQ(text.find("processing request"), std::string::npos) << text;
  }
}

// Anyone on the machine can send requests the application refuses. Each refusal's line copies a
// bounded piece of the request and repeats collapse into one line with a count, so a flood of
// them with long paths, queries and header values cannot fill the user's disk.
TEST_F(ApplicationTest, RefusedRequestsAddLittleToTheLogHoweverLongAndMany) {
  AppProcess app(isolated);
  auto port = app.wait_for_api();
  ASSERT_TRUE(port);
  const std::string since = logging::rfc3339_utc(std::chrono::system_clock::now());
  const std::string long_path(7000, 'p');
  const std::string long_query = "q=" + std::string(6998, 'q');
  for (int i = 0; i < 150; ++i) {
    // A wrong Host (a second one beside the right one).
    EXPECT_EQ(http_get(*port, "/" + long_path + "?" + long_query, "Host: attacker.example\r\n")->status, 403);
    // No project token, then a wrong one as long as the path.
    EXPECT_EQ(http_get(*port, "/api/v1/mcp/spec/node/" + long_path + "?" + long_query)->status, 401);
    EXPECT_EQ(http_get(*port, "/api/v1/mcp/task/" + long_path + "?" + long_query,
                       "X-Quorvane-Project-Token: " + std::string(7000, 't') + "\r\n")
                  ->status,
              401);
    // A wrong local token.
    EXPECT_EQ(http_get(*port, "/api/v1/internal/context-nodes/" + long_path + "?" + long_query,
                       "X-Quorvane-Local-Token: " + std::string(64, '0') + "\r\n")
                  ->status,
              401);
  }
  app.signal(SIGTERM);
  ASSERT_EQ(app.wait_exit(6s), 0);

  std::size_t added = 0;
  std::size_t counts = 0;
  for (const auto& entry : fs::directory_iterator(log_folder())) {
    std::istringstream in(read_file(entry.path()));
    for (std::string line; std::getline(in, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << line;
      if (parsed.value("timestamp", "") < since) continue;
      added += line.size() + 1;
      EXPECT_LT(line.size(), 4096u) << line.substr(0, 300);
      if (parsed["fields"].contains("repeated")) counts += parsed["fields"]["repeated"].get<std::size_t>();
    }
  }
  EXPECT_LT(added, 300u * 1024u);
  // The refusals are still told: the first of each kind, then how many more came.
  EXPECT_GE(log_lines_with("request refused for its Host header").size(), 2u);
  EXPECT_GE(counts, 149u * 3u);
}

// The page's launch address is printed; on a desktop, showing the window (at start and at a
// second launch) opens it through xdg-open, which is handed a private file that forwards to the
// address, never the token itself. Headless, or when turned off, nothing is opened.
TEST_F(ApplicationTest, OnADesktopTheWindowIsThePageInTheBrowser) {
  const fs::path bin = isolated.root / "bin";
  const fs::path calls = isolated.root / "xdg-open.calls";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << fmt::format(
      "#!/bin/sh\ncat \"$1\" > '{0}.page'\nprintf '%s\\n' \"$*\" >> '{0}'\n", calls.string());
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + std::getenv("PATH");

  auto call_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream in(read_file(calls));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    bool prefs_off;
    std::size_t opened;  // calls at start; a second launch adds as many again
  };
  const Case cases[] = {
      {"headless", {{"PATH", path}}, {}, false, 0},
      {"desktop", {{"PATH", path}, {"DISPLAY", ":99"}}, {}, false, 1},
      {"wayland, turned off by the flag", {{"PATH", path}, {"WAYLAND_DISPLAY", "wayland-0"}}, {"--no-browser"}, false, 0},
      {"desktop, turned off in the preferences", {{"PATH", path}, {"DISPLAY", ":99"}}, {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls);
    fs::create_directories(isolated.app_data());
    std::ofstream(isolated.app_data() / "app-prefs.json") << (c.prefs_off ? R"({"open_page_in_browser":false})" : "{}");
    AppProcess app(isolated, c.args, true, c.env);
    auto port = app.wait_for_api();
    ASSERT_TRUE(port);
    const std::string token = read_file(home_folder() / "local-api.token");
    auto launch = app.wait_for_launch_address();
    ASSERT_TRUE(launch);
    EXPECT_EQ(*launch, fmt::format("http://127.0.0.1:{}/#token={}", *port, token));
    if (c.opened > 0) {
      for (int i = 0; i < 100 && call_lines().size() < c.opened; ++i) std::this_thread::sleep_for(50ms);
    } else {
      std::this_thread::sleep_for(300ms);
    }
    ASSERT_EQ(call_lines().size(), c.opened);
    {
      AppProcess second(isolated, {}, true, c.env);
      EXPECT_EQ(second.wait_exit(5s), 0);
    }
    if (c.opened > 0) {
      for (int i = 0; i < 100 && call_lines().size() < 2 * c.opened; ++i) std::this_thread::sleep_for(50ms);
    } else {
      std::this_thread::sleep_for(300ms);
    }
    const auto lines = call_lines();
    ASSERT_EQ(lines.size(), 2 * c.opened);
    for (const auto& line : lines) {
      // The argument is the forwarding file, private to the user; the token is only inside it.
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(fs::path(line).parent_path(), isolated.runtime) << line;
      EXPECT_EQ(mode_of(line), 0600u) << line;
    }
    if (c.opened > 0) {
      EXPECT_NE(read_file(calls.string() + ".page").find("url=" + *launch + "\""), std::string::npos);
    }
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(6s), 0);
    for (const auto& line : lines) EXPECT_FALSE(fs::exists(line)) << "the forwarding file outlived the application";
  }
}

// A named pipe where an agent's configuration file belongs, in a registered project: start-up
// (which re-checks every project's installed agents) still reaches a healthy API, the agent
// list answers, and an install answers a clear 400 instead of hanging on the pipe.
TEST_F(ApplicationTest, APipeInARegisteredProjectNeverStallsTheApplication) {
  const fs::path project_dir = isolated.root.path() / "project";
  fs::create_directories(project_dir);
  std::string project_id;
  {
    AppProcess app(isolated);
    auto port = app.wait_for_api();
    ASSERT_TRUE(port);
    const std::string token = read_file(home_folder() / "local-api.token");
    auto created = http_send(*port, "POST", "/api/v1/internal/project", "X-Quorvane-Local-Token: " + token + "\r\n",
                             R"({"name": "Piped", "goal_statement": "g"})");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    project_id = nlohmann::json::parse(created->body)["id"];
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(6s), 0);
  }
  {
    auto main_db = db::Connection::open_read_write((data_folder() / "quorvane.db").string());
    ASSERT_TRUE(main_db) << main_db.error();
    ASSERT_TRUE(db::project_import::create_repo_connection(*main_db, project_id, project_dir.string()));
  }
  ASSERT_EQ(::mkfifo((project_dir / ".mcp.json").c_str(), 0600), 0);

  AppProcess app(isolated);
  auto port = app.wait_for_api();
  ASSERT_TRUE(port) << "start-up did not reach the API with a pipe in a project";
  const std::string token_header = "X-Quorvane-Local-Token: " + read_file(home_folder() / "local-api.token") + "\r\n";
  EXPECT_EQ(http_get(*port, "/api/v1/health")->status, 200);

  auto installed = http_send(*port, "POST", "/api/v1/internal/agents/claude-code/install", token_header,
                             nlohmann::json{{"project_id", project_id}}.dump());
  ASSERT_TRUE(installed) << "the install did not answer";
  EXPECT_EQ(installed->status, 400) << installed->body;
  EXPECT_EQ(nlohmann::json::parse(installed->body)["error"]["message"],
            "refusing to use \"" + (project_dir / ".mcp.json").string() +
                "\": it is a named pipe, not a regular file");

  auto activated = http_send(*port, "POST", "/api/v1/internal/internal/active-project/" + project_id, token_header, "");
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->status, 200) << activated->body;
  auto agents = http_get(*port, "/api/v1/internal/agents", token_header);
  ASSERT_TRUE(agents) << "the agent list did not answer";
  ASSERT_EQ(agents->status, 200);
  for (const auto& entry : nlohmann::json::parse(agents->body)) EXPECT_EQ(entry["installed"], false) << entry;

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(6s), 0);
  EXPECT_TRUE(fs::is_fifo(project_dir / ".mcp.json"));
}

TEST_F(ApplicationTest, DamagedRegistryIsReportedToTheInterfaceAndTheApiServes) {
  fs::create_directories(home_folder());
  ASSERT_TRUE(testing::make_notes_database(home_folder() / "registry.db", 3));
  ASSERT_TRUE(testing::damage_table(home_folder() / "registry.db", "notes"));

  AppProcess app(isolated);
  auto port = app.wait_for_api();
  ASSERT_TRUE(port);
  auto health = http_get(*port, "/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(6s), 0);

  std::vector<nlohmann::json> payloads;
  for (const auto& line : log_lines_with("event emitted")) {
    if (line["fields"].value("event", "") == "db-corruption-detected") {
      payloads.push_back(nlohmann::json::parse(line["fields"].value("payload", "null")));
    }
  }
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]["database"], "registry.db");
}

TEST_F(ApplicationTest, DamagedMainDatabaseAbortsTheStart) {
  fs::create_directories(data_folder());
  ASSERT_TRUE(testing::make_notes_database(data_folder() / "quorvane.db", 0));
  ASSERT_TRUE(testing::damage_table(data_folder() / "quorvane.db", "notes"));

  AppProcess app(isolated);
  auto status = app.wait_exit(15s);
  ASSERT_TRUE(status) << "the application kept running";
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(app.wait_for_api(0ms));
  auto aborted = log_lines_with("db corruption detected during startup; aborting");
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0]["level"], "ERROR");
  EXPECT_EQ(aborted[0]["fields"]["database"], "quorvane.db");
  EXPECT_FALSE(fs::exists(home_folder() / "manifest.json"));
}

// The application's API as a user's page reaches it: the local token on every request.
class ApiClient {
 public:
  // With the hook secret, the hook routes admit its requests too.
  ApiClient(uint16_t port, std::string token, std::string hook_secret = "")
      : port_(port), header_("X-Quorvane-Local-Token: " + token + "\r\n") {
    if (!hook_secret.empty()) header_ += "X-Quorvane-Hook-Token: " + hook_secret + "\r\n";
  }

  HttpAnswer send(std::string_view method, std::string_view path, const nlohmann::json& body = nullptr) const {
    auto answer = http_send(port_, method, path, header_, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(answer) << method << " " << path << " did not answer";
    return answer ? *answer : HttpAnswer{};
  }
  // A desktop command through the page's bridge.
  HttpAnswer invoke(std::string_view command, const nlohmann::json& args) const {
    return send("POST", fmt::format("/__shell/invoke/{}", command), args);
  }

 private:
  uint16_t port_;
  std::string header_;
};

// One MCP tools/call through the MCP server the application supervises, with a project token.
std::optional<nlohmann::json> mcp_tool_call(uint16_t mcp_port, const std::string& token, const std::string& tool,
                                            const nlohmann::json& arguments = nlohmann::json::object()) {
  const nlohmann::json message = {
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
  auto answer = http_send(mcp_port, "POST", "/mcp",
                          "Authorization: Bearer " + token + "\r\nAccept: application/json, text/event-stream\r\n",
                          message.dump());
  if (!answer || answer->status != 200) return std::nullopt;
  auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("result")) return std::nullopt;
  return parsed["result"];
}

// Waits until the supervised MCP server answers on its port (any status).
bool wait_for_mcp_server(uint16_t mcp_port) {
  for (int i = 0; i < 150; ++i) {
    if (http_send(mcp_port, "POST", "/mcp", "", R"({"jsonrpc":"2.0","id":0,"method":"ping"})")) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The user moves the project's folder while the application is not running. At the next start
// the log and the page's start-up notice name the project whose folder is gone; once the new
// folder is set, the hooks deliver the rules for the files there and a reinstall writes there.
TEST_F(ApplicationTest, AMovedProjectFolderIsNamedAtStartAndWorksAgainOnceItsPathIsSet) {
  const fs::path before = isolated.root.path() / "shop";
  const fs::path after = isolated.root.path() / "moved" / "shop";
  fs::create_directories(before / "src");
  std::ofstream(before / "src" / "pay.ts") << "export function pay() {}\n";
  const std::string rule = "Payments go through the ledger, never straight to the provider.";
  std::string project_id;
  {
    AppProcess app(isolated);
    auto port = app.wait_for_api();
    ASSERT_TRUE(port);
    ApiClient api(*port, read_file(home_folder() / "local-api.token"));
    auto created = api.send("POST", "/api/v1/internal/project", {{"name", "Shop"}, {"goal_statement", "sell"}});
    ASSERT_EQ(created.status, 201) << created.body;
    project_id = nlohmann::json::parse(created.body)["id"];
    // The page's import connects the folder.
    auto connected = api.send("POST", "/api/v1/internal/import/connect", {{"project_id", project_id}, {"path", before.string()}});
    ASSERT_EQ(connected.status, 201) << connected.body;
    auto node = api.send("POST", "/api/v1/internal/context-nodes",
                         {{"project_id", project_id},
                          {"name", "Ledger"},
                          {"type", "rule"},
                          {"scope_level", "domain"},
                          {"scope_name", "payments"},
                          {"content", rule}});
    ASSERT_EQ(node.status, 201) << node.body;
    auto mapped = api.send("POST", "/api/v1/internal/file-mappings",
                           {{"project_id", project_id},
                            {"glob_pattern", "src/**"},
                            {"context_node_id", nlohmann::json::parse(node.body)["id"]}});
    ASSERT_EQ(mapped.status, 201) << mapped.body;
    auto installed = api.send("POST", "/api/v1/internal/agents/claude-code/install", {{"project_id", project_id}});
    ASSERT_EQ(installed.status, 200) << installed.body;
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(6s), 0);
  }

  fs::create_directories(after.parent_path());
  fs::rename(before, after);

  AppProcess app(isolated);
  auto port = app.wait_for_api();
  ASSERT_TRUE(port);
  ApiClient api(*port, read_file(home_folder() / "local-api.token"),
                read_file(home_folder() / "hook.secret"));
  // Start-up has run its checks once the page's commands answer.
  ASSERT_EQ(api.invoke("get_api_base", nlohmann::json::object()).status, 200);
  auto pre_tool_use = [&] {
    auto answer = api.send("POST", "/hook/pre-tool-use",
                           {{"agent_session_id", "claude-session-1"},
                            {"project_id", project_id},
                            {"tool", "Edit"},
                            {"target", (after / "src" / "pay.ts").string()}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    return body.is_object() ? body.value("context", std::string()) : std::string();
  };
  // The folder's old place is gone: nothing is delivered for the moved files yet, and activating
  // the project says what to do instead of failing deep inside.
  EXPECT_EQ(pre_tool_use().find(rule), std::string::npos);
  auto activated = api.send("POST", "/api/v1/internal/internal/active-project/" + project_id);
  EXPECT_EQ(activated.status, 400) << activated.body;
  EXPECT_NE(activated.body.find("set its new folder"), std::string::npos) << activated.body;

  auto set = api.invoke("set_project_path", {{"projectId", project_id}, {"path", after.string()}});
  ASSERT_EQ(set.status, 200) << set.body;

  EXPECT_NE(pre_tool_use().find(rule), std::string::npos) << "the rule for a file of the new folder";
  auto connection = api.send("GET", "/api/v1/internal/project/" + project_id + "/repo-connection");
  EXPECT_EQ(nlohmann::json::parse(connection.body)["path"], after.string()) << connection.body;
  auto reinstalled = api.send("POST", "/api/v1/internal/agents/claude-code/reinstall", {{"project_id", project_id}});
  ASSERT_EQ(reinstalled.status, 200) << reinstalled.body;
  auto written = nlohmann::json::parse(reinstalled.body)["files_written"];
  ASSERT_FALSE(written.empty()) << reinstalled.body;
  for (const auto& file : written) {
    EXPECT_TRUE(file.get<std::string>().starts_with(after.string())) << file;
    EXPECT_TRUE(fs::is_regular_file(file.get<std::string>())) << file;
  }
  EXPECT_FALSE(fs::exists(before)) << "nothing is written at the old place";
  EXPECT_EQ(api.send("POST", "/api/v1/internal/internal/active-project/" + project_id).status, 200);

  app.signal(SIGTERM);
  ASSERT_EQ(app.wait_exit(6s), 0);
  // The start-up log names the project and its old folder, with what to do.
  bool logged = false;
  for (const auto& line : log_lines_with(
           "project folder is gone; if it was moved, set its new folder (the project's path setting)")) {
    if (line["fields"].value("project_id", "") == project_id && line["fields"].value("path", "") == before.string()) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  // And so does the page's start-up notice.
  std::vector<nlohmann::json> notices;
  for (const auto& line : log_lines_with("event emitted")) {
    if (line["fields"].value("event", "") == "project-folder-missing") {
      notices.push_back(nlohmann::json::parse(line["fields"].value("payload", "null")));
    }
  }
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_EQ(notices[0].size(), 1u) << notices[0];
  EXPECT_EQ(notices[0][0]["project_id"], project_id);
  EXPECT_EQ(notices[0][0]["name"], "Shop");
  EXPECT_EQ(notices[0][0]["path"], before.string());
  EXPECT_FALSE(notices[0][0].value("action", "").empty());
}

// A project made through the API is known to the supervised MCP server at once: its token
// works before anything else happens to the project, and after a folder and an install.
TEST_F(ApplicationTest, ANewProjectsTokenWorksThroughTheMcpServerAtOnce) {
  const fs::path folder = isolated.root.path() / "fresh";
  fs::create_directories(folder);
  AppProcess app(isolated);
  auto port = app.wait_for_api();
  ASSERT_TRUE(port);
  ApiClient api(*port, read_file(home_folder() / "local-api.token"));
  ASSERT_EQ(api.invoke("get_api_base", nlohmann::json::object()).status, 200);
  const auto mcp_port = static_cast<uint16_t>(std::stoi(read_file(home_folder() / "mcp-http-port")));
  ASSERT_TRUE(wait_for_mcp_server(mcp_port)) << "the MCP server did not come up";

  auto created = api.send("POST", "/api/v1/internal/project", {{"name", "Fresh"}, {"goal_statement", "g"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const auto project = nlohmann::json::parse(created.body);
  const std::string id = project["id"];
  const std::string token = project["mcp_token"];

  auto context = mcp_tool_call(mcp_port, token, "quorvane_get_project_context");
  ASSERT_TRUE(context) << "the new project's token was refused";
  ASSERT_EQ((*context)["isError"], false) << *context;
  EXPECT_EQ(nlohmann::json::parse((*context)["content"][0]["text"].get<std::string>())["id"], id);

  ASSERT_EQ(api.send("POST", "/api/v1/internal/import/connect", {{"project_id", id}, {"path", folder.string()}}).status,
            201);
  auto installed = api.send("POST", "/api/v1/internal/agents/claude-code/install", {{"project_id", id}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_NE(read_file(folder / ".mcp.json").find(token), std::string::npos) << "the installed entry carries the token";

  auto decided = mcp_tool_call(mcp_port, token, "quorvane_log_decision",
                               {{"decision", "Use SQLite"}, {"rationale", "embedded"}});
  ASSERT_TRUE(decided);
  EXPECT_EQ((*decided)["isError"], false) << *decided;
  // A task id of no task of the project is a tool error that names it.
  auto unknown_task = mcp_tool_call(mcp_port, token, "quorvane_log_decision",
                                    {{"decision", "d"}, {"rationale", "r"}, {"task_id", "t-made-up"}});
  ASSERT_TRUE(unknown_task);
  EXPECT_EQ((*unknown_task)["isError"], true) << *unknown_task;
  EXPECT_NE(unknown_task->dump().find("t-made-up"), std::string::npos) << *unknown_task;
  EXPECT_EQ(unknown_task->dump().find("FOREIGN KEY"), std::string::npos) << *unknown_task;

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(6s), 0);
}

// Agents installed, the application ended (killed, or quit), then started again and the agents
// uninstalled at once, while the start-up's re-sync of the agents runs: once that re-sync is
// done, no file of any agent is back and the folder holds the user's own files only.
TEST_F(ApplicationTest, UninstallsSentAtOnceAfterARestartAreNotUndoneByItsResync) {
  const fs::path folder = isolated.root.path() / "shop";
  fs::create_directories(folder);
  std::ofstream(folder / ".gitignore") << "node_modules/\n";
  std::ofstream(folder / ".mcp.json") << R"({"mcpServers": {"mine": {"command": "my-server"}}})";
  const testing::Tree users = testing::tree_of(folder);
  const char* agents[] = {"claude-code", "codex", "cursor"};
  const std::string resynced = "re-synced agent configs at boot (port change and/or stdio→http migration)";
  std::string project_id;
  for (int ending : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(ending == SIGKILL ? "killed" : "quit");
    {
      AppProcess app(isolated);
      auto port = app.wait_for_api();
      ASSERT_TRUE(port);
      ApiClient api(*port, read_file(home_folder() / "local-api.token"));
      if (project_id.empty()) {
        auto created = api.send("POST", "/api/v1/internal/project", {{"name", "Shop"}, {"goal_statement", "sell"}});
        ASSERT_EQ(created.status, 201) << created.body;
        project_id = nlohmann::json::parse(created.body)["id"];
        auto connected =
            api.send("POST", "/api/v1/internal/import/connect", {{"project_id", project_id}, {"path", folder.string()}});
        ASSERT_EQ(connected.status, 201) << connected.body;
      }
      for (const char* agent : agents) {
        auto installed = api.send("POST", fmt::format("/api/v1/internal/agents/{}/install", agent), {{"project_id", project_id}});
        ASSERT_EQ(installed.status, 200) << agent << ": " << installed.body;
      }
      ASSERT_NE(testing::differences(testing::tree_of(folder), users), "");
      app.signal(ending);
      const auto status = app.wait_exit(6s);
      // A killed process has no exit status.
      if (ending == SIGTERM) {
        ASSERT_EQ(status, 0);
      }
    }
    const std::size_t resyncs_before = log_lines_with(resynced).size();
    AppProcess app(isolated);
    auto port = app.wait_for_api();
    ASSERT_TRUE(port);
    ApiClient api(*port, read_file(home_folder() / "local-api.token"));
    for (const char* agent : agents) {
      auto removed = api.send("POST", fmt::format("/api/v1/internal/agents/{}/uninstall", agent), {{"project_id", project_id}});
      EXPECT_EQ(removed.status, 200) << agent << ": " << removed.body;
    }
    bool done = false;
    for (int i = 0; i < 600 && !done; ++i) {
      done = log_lines_with(resynced).size() > resyncs_before;
      if (!done) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(done) << "the start-up re-sync never ended";
    EXPECT_EQ(testing::differences(testing::tree_of(folder), users), "") << "an agent's file came back";
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(6s), 0);
  }
}

// The data folder and the project on a file system that is full, as a real disk fills: a small
// tmpfs mounted for the application alone (a mount namespace of its own, inside a user namespace
// where the system lets users make one, so no privilege is needed). Writes answer 507
// "DISK_FULL", an install leaves no temporary file of ours in the project, and both work again
// once there is room.
TEST_F(ApplicationTest, OnAFullDiskWritesAnswer507AndWorkAgainOnceThereIsRoom) {
  std::string unshare;
  for (const char* candidate : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (::access(candidate, X_OK) == 0) unshare = candidate;
  }
  if (unshare.empty()) GTEST_SKIP() << "no unshare program to mount a small file system with";
  const fs::path disk = isolated.root.path() / "disk";
  fs::create_directories(disk);
  isolated.home = disk / "home";
  isolated.data = disk / "data";
  const std::string mount_then_run =
      "mount -t tmpfs -o size=64m tmpfs \"$1\" || exit 97; mkdir -p \"$1/home\" \"$1/data\" \"$1/project\" || exit 97; "
      "shift; exec \"$@\"";
  AppProcess app(isolated, {"--no-browser"}, true, {},
                 {unshare, "--user", "--map-root-user", "--mount", "/bin/sh", "-c", mount_then_run, "sh", disk.string()});
  auto port = app.wait_for_api();
  if (!port) {
    const auto status = app.wait_exit(10s);
    std::string said;
    for (const auto& line : app.stderr_lines()) said += line + "\n";
    if (status == 97 || said.find("unshare") != std::string::npos) {
      GTEST_SKIP() << "a small file system cannot be mounted here: " << said;
    }
    FAIL() << "the application did not start: " << said;
  }
  // The mount is the application's alone: its files are reached through its own root.
  const fs::path seen = fs::path("/proc") / std::to_string(app.pid()) / "root" / disk.relative_path();
  ApiClient api(*port, read_file(seen / "home" / ".quorvane" / "local-api.token"));
  auto created = api.send("POST", "/api/v1/internal/project", {{"name", "Roomy"}, {"goal_statement", "g"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = nlohmann::json::parse(created.body)["id"];
  ASSERT_EQ(api.send("POST", "/api/v1/internal/import/connect", {{"project_id", id}, {"path", (disk / "project").string()}})
                .status,
            201);

  const testing::Tree project_before = testing::tree_of(seen / "project");
  const fs::path filler = seen / "filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(1 << 16, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
  }
  const auto writes = [&] {
    return std::vector<HttpAnswer>{
        api.send("POST", "/api/v1/internal/project", {{"name", "Full"}, {"goal_statement", "g"}}),
        api.send("POST", "/api/v1/internal/context-nodes",
                 {{"project_id", id}, {"name", "N"}, {"type", "rule"}, {"scope_level", "project"}, {"content", "c"}}),
        api.send("POST", "/api/v1/internal/decision", {{"project_id", id}, {"decision", "d"}, {"rationale", "r"}}),
        api.send("POST", "/api/v1/internal/agents/codex/install", {{"project_id", id}}),
    };
  };
  for (const auto& answer : writes()) {
    EXPECT_EQ(answer.status, 507) << answer.body;
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body.is_object() ? body["error"].value("code", "") : "", "DISK_FULL") << answer.body;
  }
  for (const auto& entry : fs::recursive_directory_iterator(seen / "project")) {
    EXPECT_FALSE(core::atomic_write::is_temporary_name(entry.path().filename().string())) << entry.path();
  }
  // The install that found no room left the project as it was.
  EXPECT_EQ(testing::differences(testing::tree_of(seen / "project"), project_before), "");

  fs::remove(filler);
  const std::vector<int> success = {201, 201, 201, 200};
  const auto again = writes();
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].status, success[i]) << again[i].body;

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(6s), 0);
}

}  // namespace
}  // namespace quorvane
