// Small measuring helpers the benchmarks that run the application as a process share.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace quorvane::bench
