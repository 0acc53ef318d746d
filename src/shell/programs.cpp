#include "shell/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  enum class Group { Same, Own, Session };

  explicit SpawnSetup(Group group) {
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
    if (group == Group::Session) flags |= POSIX_SPAWN_SETSID;
    // A group of its own: a program killed at its limit takes what it started with it.
    if (group == Group::Own) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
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
    // After the standard streams are in place: the program holds none of our other descriptors,
    // whatever a library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
    if (rc != 0) return fail(QuorvaneError::shell(fmt::format("could not start {}: {}", program.string(), program_os_text(rc))));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::optional<int> program_exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::optional<int> wait_program_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return program_exit_code(status);
}

// None while the process runs; once it has ended (reaped here), its exit code, none when a signal
// ended it or it was reaped elsewhere.
std::optional<std::optional<int>> program_ended(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid) return program_exit_code(status);
  if (got < 0) return std::optional<int>();
  return std::nullopt;
}

enum class ProgramPipe { Open, Empty, Ended };

// Appends what one read gives, within kOutputLimit: Empty when nothing was there to read (a pipe
// that does not block), Ended once the pipe ended or failed.
ProgramPipe read_program_output(int fd, std::string& output) {
  std::array<char, 4096> buffer;
  ssize_t got = ::read(fd, buffer.data(), buffer.size());
  if (got < 0 && errno == EINTR) return ProgramPipe::Open;
  if (got < 0 && errno == EAGAIN) return ProgramPipe::Empty;
  if (got <= 0) return ProgramPipe::Ended;
  std::size_t room = kOutputLimit - std::min(kOutputLimit, output.size());
  output.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
  return ProgramPipe::Open;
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

Result<ProgramRun> run_program(const fs::path& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(QuorvaneError::shell(fmt::format("pipe: {}", program_os_text(errno))));
  Result<pid_t> pid = [&] {
    SpawnSetup setup(SpawnSetup::Group::Own);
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
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  ProgramRun run;
  int out = fds[0];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (out >= 0) {
      // Short waits: the program's end is noticed even while something it started holds the pipe.
      pollfd entry{out, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 50)));
      if (ready > 0 && read_program_output(out, run.output) == ProgramPipe::Ended) {
        ::close(out);
        out = -1;
      }
    }
    if (auto exit_code = program_ended(*pid)) {
      if (out >= 0) {
        // What it wrote before it ended, without waiting for whoever still holds the pipe.
        ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
        while (read_program_output(out, run.output) == ProgramPipe::Open) {
        }
      }
      run.exit_code = *exit_code;
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
      (void)wait_program_exit(*pid);
      run.timed_out = true;
      break;
    }
    if (out < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (out >= 0) ::close(out);
  return run;
}

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 60000 == 0 && ms >= 120000) return fmt::format("{} minutes", ms / 60000);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

Status start_detached(const fs::path& program, const std::vector<std::string>& args) {
  SpawnSetup setup(SpawnSetup::Group::Session);
  setup.null_stream(STDIN_FILENO);
  setup.null_stream(STDOUT_FILENO);
  setup.null_stream(STDERR_FILENO);
  auto pid = setup.spawn(program, args);
  if (!pid) return fail(pid.error());
  std::thread([child = *pid] { (void)wait_program_exit(child); }).detach();
  return {};
}

}  // namespace quorvane::shell
