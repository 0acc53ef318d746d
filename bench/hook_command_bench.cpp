// The hook command as an agent runs it, process start included, against `curl` fetching
// GET /api/v1/health from the same application in the same run: p50 and p99 over N runs each
// (500 by default), the two alternating so that both see the same machine.
//
//   build-bench/bench/hook_command_bench [--runs N] [--app PATH] [--shell] [--event pre|post]
//
// It starts the application (the build's own by default) on a scratch home, gives it one project
// with an "Auth" rule mapped to src/auth/**, four constraints (three patterns and one without),
// a non-goal and a root on disk holding src/auth/login.ts of about 100 KB with one line that
// breaks a constraint, and then runs `quorvane-hook claude-code <event>-tool-use <project>` (the
// copy the application staged) with Claude Code's event for that file on standard input, one
// agent session throughout. Pre-tool-use: the first run hands over the rule, every later one
// finds nothing new, as most tool calls of a session do. Post-tool-use: every run records the
// touch and checks the whole file against the constraints (the first run tells the violation,
// the later ones find it again and have nothing new to tell). --shell runs both through `sh -c`, as the agents do. /bin/true,
// run the same way, shows what starting any process costs on the machine at that moment.
// Target: the hook command within 3x of curl. Everything it made goes when it ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/project_import.h"
#include "db/sqlite.h"
#include "sidecar/http_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "hook_command_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program with `input` on its standard input and its output dropped; answers the wall
// time from spawn to exit, or none when it failed.
std::optional<double> timed_run(const std::vector<std::string>& argv, const std::string& input) {
  int to_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::nullopt;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, null_fd, STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto started = Clock::now();
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(null_fd);
  if (spawned != 0) {
    ::close(to_child[1]);
    return std::nullopt;
  }
  std::string_view unsent = input;
  while (!unsent.empty()) {
    ssize_t sent = ::write(to_child[1], unsent.data(), unsent.size());
    if (sent <= 0) break;
    unsent.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ms;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

json post(uint16_t port, const std::string& token, const std::string& path, const json& body) {
  quorvane::sidecar::http_client::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  request.headers = {{"Content-Type", "application/json"}, {"X-Quorvane-Local-Token", token}};
  request.body = body.dump();
  request.timeout = std::chrono::seconds(10);
  auto answer = quorvane::sidecar::http_client::send(request);
  if (!answer || answer->status / 100 != 2) die("setting up the project failed at " + path);
  return json::parse(answer->body);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 500;
  bool through_shell = false;
  std::string event_kind = "pre";
  std::string app = QUORVANE_BENCH_APP;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--app" && i + 1 < argc) {
      app = argv[++i];
    } else if (arg == "--shell") {
      through_shell = true;
    } else if (arg == "--event" && i + 1 < argc && (std::string(argv[i + 1]) == "pre" || std::string(argv[i + 1]) == "post")) {
      event_kind = argv[++i];
    } else {
      die("usage: hook_command_bench [--runs N] [--app PATH] [--shell] [--event pre|post]");
    }
  }

  char scratch_template[] = "/tmp/hook-command-bench-XXXXXX";
  if (!::mkdtemp(scratch_template)) die("no scratch folder");
  const fs::path scratch = scratch_template;
  const fs::path home = scratch / "home";
  const fs::path root = scratch / "project";
  fs::create_directories(home);
  fs::create_directories(root / "src" / "auth");
  {
    // About 100 KB of ordinary code, one line of which breaks the default-export constraint.
    std::ofstream file(root / "src" / "auth" / "login.ts");
    for (int i = 0; file.tellp() < 100 * 1024; ++i) {
      file << fmt::format("export function step{0}(input: number): number {{ return input * {0} + 1; }}\n", i);
    }
    file << "export default step1;\n";
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);

  int app_log = ::open((scratch / "app.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, app_log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, app_log, STDERR_FILENO);
  char* app_argv[] = {const_cast<char*>(app.c_str()), nullptr};
  pid_t app_pid = -1;
  if (::posix_spawn(&app_pid, app.c_str(), &actions, nullptr, app_argv, environ) != 0) die("cannot start " + app);
  posix_spawn_file_actions_destroy(&actions);
  ::close(app_log);

  uint16_t port = 0;
  const fs::path manifest_path = home / ".quorvane" / "manifest.json";
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until && port == 0;) {
    json manifest = json::parse(read_text(manifest_path), nullptr, false);
    if (manifest.is_object() && manifest.contains("app")) port = manifest["app"].value("port", 0);
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port == 0) die("the application did not write its manifest");
  const std::string token = read_text(home / ".quorvane" / "local-api.token");

  json project = post(
      port, token, "/api/v1/internal/project",
      {{"name", "Bench"},
       {"goal_statement", "g"},
       {"constraints",
        R"([{"constraint":"No default exports","pattern":"^export default"},)"
        R"({"constraint":"No console output","pattern":"console\\.log\\("},)"
        R"({"constraint":"No TODO left behind","pattern":"TODO|FIXME"},"Keep functions small"])"},
       {"non_goals", R"([{"non_goal":"No billing","path_globs":["src/billing/**"]}])"}});
  const std::string project_id = project["id"];
  json rule = post(port, token, "/api/v1/internal/context-nodes",
                   {{"project_id", project_id}, {"name", "Auth"}, {"type", "rule"}, {"scope_level", "feature"},
                    {"scope_name", "auth"}, {"content", "Every login goes through the token service."}});
  post(port, token, "/api/v1/internal/file-mappings",
       {{"project_id", project_id}, {"glob_pattern", "src/auth/**"}, {"context_node_id", rule["id"]}});
  {
    auto conn = quorvane::db::Connection::open_read_write((scratch / "data" / "dev.quorvane.app" / ".quorvane" / "quorvane.db").string());
    if (!conn || !conn->exec("PRAGMA busy_timeout = 5000") ||
        !quorvane::db::project_import::create_repo_connection(*conn, project_id, root.string())) {
      die("cannot give the project its root");
    }
  }

  const std::string hook = (fs::path(app).parent_path() / "binaries" / "quorvane-hook").string();
  const std::string event = json{{"session_id", "bench-session"},
                                 {"transcript_path", "/tmp/t.jsonl"},
                                 {"cwd", root.string()},
                                 {"permission_mode", "default"},
                                 {"hook_event_name", event_kind == "pre" ? "PreToolUse" : "PostToolUse"},
                                 {"tool_name", "Edit"},
                                 {"tool_input", {{"file_path", (root / "src/auth/login.ts").string()}}},
                                 {"tool_use_id", "toolu_bench"}}
                                .dump();
  std::vector<std::string> hook_argv = {hook, "claude-code", event_kind + "-tool-use", project_id};
  std::vector<std::string> curl_argv = {"/usr/bin/curl", "-s", "-o", "/dev/null",
                                        fmt::format("http://127.0.0.1:{}/api/v1/health", port)};
  auto shelled = [](const std::vector<std::string>& command) {
    std::string line;
    for (const auto& part : command) line += (line.empty() ? "'" : " '") + part + "'";
    return std::vector<std::string>{"/bin/sh", "-c", line};
  };
  std::vector<std::string> true_argv = {"/bin/true"};
  if (through_shell) {
    hook_argv = shelled(hook_argv);
    curl_argv = shelled(curl_argv);
    true_argv = shelled(true_argv);
  }

  // One run of each first: the rule is handed over, and both programs are in the page cache.
  if (!timed_run(hook_argv, event) || !timed_run(curl_argv, "")) die("a first run failed");
  std::vector<double> hook_ms, curl_ms, true_ms;
  for (int i = 0; i < runs; ++i) {
    auto hooked = timed_run(hook_argv, event);
    auto curled = timed_run(curl_argv, "");
    auto started = timed_run(true_argv, "");
    if (!hooked || !curled || !started) die("a run failed");
    hook_ms.push_back(*hooked);
    curl_ms.push_back(*curled);
    true_ms.push_back(*started);
  }

  ::kill(app_pid, SIGTERM);
  ::waitpid(app_pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(scratch, ec);

  const double hook_p50 = percentile(hook_ms, 0.50), hook_p99 = percentile(hook_ms, 0.99);
  const double curl_p50 = percentile(curl_ms, 0.50), curl_p99 = percentile(curl_ms, 0.99);
  std::printf("%d runs each%s\n", runs, through_shell ? ", through sh -c" : "");
  std::printf("quorvane-hook %s-tool-use%s p50 %7.2f ms  p99 %7.2f ms\n", event_kind.c_str(),
              event_kind == "pre" ? " " : "", hook_p50, hook_p99);
  std::printf("curl /api/v1/health         p50 %7.2f ms  p99 %7.2f ms\n", curl_p50, curl_p99);
  std::printf("/bin/true (process start)   p50 %7.2f ms  p99 %7.2f ms\n", percentile(true_ms, 0.50),
              percentile(true_ms, 0.99));
  std::printf("ratio hook/curl             p50 %7.2fx    p99 %7.2fx   (target: within 3x)\n", hook_p50 / curl_p50,
              hook_p99 / curl_p99);
  return 0;
}
