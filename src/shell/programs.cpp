#include "shell/programs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace quorvane::shell {

namespace {

namespace fs = std::filesystem;

std::string program_os_text(int error) { return std::generic_category().message(error); }

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool is_executable_program(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Spawn attributes and file actions, released with the object.
class SpawnSetup {
 public:
  explicit SpawnSetup(bool own_session) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The application blocks its quit signals and ignores SIGPIPE for itself; the program must
    // not inherit that.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void null_stream(int fd) { posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0); }
  void stream_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, target, fd); }

  Result<pid_t> spawn(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
    if (rc != 0) return fail(QuorvaneError::shell(fmt::format("could not start {}: {}", program.string(), program_os_text(rc))));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::optional<int> wait_program_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace

bool graphical_session() { return set_and_not_empty("DISPLAY") || set_and_not_empty("WAYLAND_DISPLAY"); }

std::optional<fs::path> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    std::string_view dir = dirs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_executable_program(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Result<ProgramRun> run_program(const fs::path& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(QuorvaneError::shell(fmt::format("pipe: {}", program_os_text(errno))));
  Result<pid_t> pid = [&] {
    SpawnSetup setup(false);
    setup.null_stream(STDIN_FILENO);
    setup.stream_to(STDOUT_FILENO, fds[1]);
    setup.null_stream(STDERR_FILENO);
    return setup.spawn(program, args);
  }();
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail(pid.error());
  }
  ProgramRun run;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t got = ::read(fds[0], buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::size_t room = kOutputLimit - std::min(kOutputLimit, run.output.size());
    run.output.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
  }
  ::close(fds[0]);
  run.exit_code = wait_program_exit(*pid);
  return run;
}

Status start_detached(const fs::path& program, const std::vector<std::string>& args) {
  SpawnSetup setup(true);
  setup.null_stream(STDIN_FILENO);
  setup.null_stream(STDOUT_FILENO);
  setup.null_stream(STDERR_FILENO);
  auto pid = setup.spawn(program, args);
  if (!pid) return fail(pid.error());
  std::thread([child = *pid] { (void)wait_program_exit(child); }).detach();
  return {};
}

}  // namespace quorvane::shell
