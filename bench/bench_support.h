// Small measuring helpers the benchmarks that run the application as a process share.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace quorvane::bench {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The whole file, or "" when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time of `sh -c command`, in ms; `die` is called when it cannot run or fails.
inline double shell_ms(const std::string& command, void (*die)(const std::string&)) {
  std::string copy = command;
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, copy.data(), nullptr};
  pid_t pid = -1;
  auto begin = std::chrono::steady_clock::now();
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) die("cannot run sh");
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = ms_since(begin);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("failed: " + command);
  return ms;
}

// The application, started as a process of its own by start_app.
struct StartedApp {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point spawned;  // when it was started
  uint16_t port = 0;
  std::string token;  // the local API token it wrote
};

// Starts the application `app` on the scratch home `home`, with its data and runtime folders
// under `scratch` (this process keeps HOME and both XDG folders set to them too), its output
// going to `log`, and waits up to two minutes for its manifest to name its port. `pid_out` is
// set as soon as it runs, so that `die` (called when it cannot start or writes no manifest) can
// stop it.
inline StartedApp start_app(std::string app, const std::filesystem::path& home, const std::filesystem::path& scratch,
                            const std::filesystem::path& log, pid_t& pid_out, void (*die)(const std::string&)) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
  const int app_log = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, app_log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, app_log, STDERR_FILENO);
  char* app_argv[] = {app.data(), nullptr};
  StartedApp started;
  const int spawned = ::posix_spawn(&started.pid, app.c_str(), &actions, nullptr, app_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(app_log);
  if (spawned != 0) die("cannot start " + app);
  started.spawned = std::chrono::steady_clock::now();
  pid_out = started.pid;
  for (auto until = started.spawned + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < until && started.port == 0;) {
    auto manifest = nlohmann::json::parse(read_text(home / ".quorvane" / "manifest.json"), nullptr, false);
    if (manifest.is_object() && manifest.contains("app")) started.port = manifest["app"].value("port", 0);
    if (started.port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (started.port == 0) die("the application did not write its manifest");
  started.token = read_text(home / ".quorvane" / "local-api.token");
  return started;
}

}  // namespace quorvane::bench
