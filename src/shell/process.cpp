#include "shell/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace quorvane::shell {

namespace {

std::string os_error(int error) { return std::generic_category().message(error); }

// How often the reader looks whether the child has ended while its pipes stay open (a
// grandchild may hold them).
constexpr int kPollMs = 50;

struct Pipe {
  int read = -1;
  int write = -1;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(QuorvaneError::shell(fmt::format("pipe: {}", os_error(errno))));
  return Pipe{fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The application's environment with the request's variables added or replaced.
std::vector<std::string> child_environment(const SpawnRequest& request) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(text.substr(0, eq));
    if (vars.emplace(name, std::string(text.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : request.env) {
    auto [it, inserted] = vars.insert_or_assign(name, value);
    if (inserted) order.push_back(name);
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

// What a child's handle and its reader thread share. The thread is detached and holds a share
// of it, so everything the process used (the thread and its stack, every pipe) is released as
// soon as the process has been reaped and its last event delivered, even while the handle
// lives on.
struct ChildState {
  ChildState(pid_t pid_, int stdin_write_, ProcessEventHandler handler_)
      : pid(pid_), stdin_write(stdin_write_), handler(std::move(handler_)) {}

  const pid_t pid;
  std::mutex mutex;
  std::condition_variable done_cv;
  int stdin_write;  // under mutex
  ProcessEventHandler handler;  // used by the reader thread only, dropped before `finished`
  bool reaped = false;
  bool finished = false;
  std::optional<int> exit_code;
  std::optional<int> signal;
};

class ProcessReader {
 public:
  explicit ProcessReader(ChildState& state) : state_(state) {}

  void pump(int stdout_read, int stderr_read) {
    std::array<Stream, 2> streams = {Stream{stdout_read, ProcessEvent::Kind::Stdout, {}},
                                     Stream{stderr_read, ProcessEvent::Kind::Stderr, {}}};
    bool reaped = false;
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
      std::array<pollfd, 2> fds{};
      for (std::size_t i = 0; i < 2; ++i) fds[i] = pollfd{streams[i].fd, POLLIN, 0};
      int ready = ::poll(fds.data(), fds.size(), kPollMs);
      if (ready < 0 && errno != EINTR) break;
      for (std::size_t i = 0; i < 2; ++i) {
        if (streams[i].fd >= 0 && fds[i].revents != 0) read_some(streams[i]);
      }
      if (!reaped && try_reap(false)) {
        // The child is gone; take what is already buffered and stop, even if a grandchild
        // still holds the pipes open.
        for (auto& stream : streams) {
          if (stream.fd >= 0) drain(stream);
        }
        reaped = true;
        break;
      }
    }
    for (auto& stream : streams) close_fd(stream.fd);
    if (!reaped) try_reap(true);
    ProcessEvent terminated{ProcessEvent::Kind::Terminated, {}, state_.exit_code, state_.signal};
    state_.handler(terminated);
    // Nothing of the caller's is used after this point, nor destroyed on this thread later.
    state_.handler = nullptr;
    {
      std::lock_guard lock(state_.mutex);
      close_fd(state_.stdin_write);
      state_.finished = true;
    }
    state_.done_cv.notify_all();
  }

 private:
  struct Stream {
    int fd;
    ProcessEvent::Kind kind;
    std::string pending;
  };

  void deliver_lines(Stream& stream, bool at_end) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = stream.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      state_.handler(ProcessEvent{stream.kind, stream.pending.substr(start, nl - start), {}, {}});
    }
    stream.pending.erase(0, start);
    if (at_end && !stream.pending.empty()) {
      state_.handler(ProcessEvent{stream.kind, std::move(stream.pending), {}, {}});
      stream.pending.clear();
    }
  }

  // Reads what is available; false once the stream reached its end or failed.
  bool read_some(Stream& stream) {
    std::array<char, 4096> buffer;
    ssize_t got = ::read(stream.fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) {
      deliver_lines(stream, true);
      close_fd(stream.fd);
      return false;
    }
    stream.pending.append(buffer.data(), static_cast<std::size_t>(got));
    deliver_lines(stream, false);
    return true;
  }

  // Takes what the pipe holds now without waiting for more, then closes it.
  void drain(Stream& stream) {
    ::fcntl(stream.fd, F_SETFL, ::fcntl(stream.fd, F_GETFL) | O_NONBLOCK);
    std::array<char, 4096> buffer;
    for (;;) {
      ssize_t got = ::read(stream.fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      stream.pending.append(buffer.data(), static_cast<std::size_t>(got));
      deliver_lines(stream, false);
    }
    deliver_lines(stream, true);
    close_fd(stream.fd);
  }

  // Reaps the child when it has ended (blocking only when `block`); true once reaped.
  bool try_reap(bool block) {
    if (block) {
      // Wait without reaping, so a concurrent send_signal never signals a reused id.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(state_.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    }
    std::lock_guard lock(state_.mutex);
    int status = 0;
    pid_t got = ::waitpid(state_.pid, &status, WNOHANG);
    if (got != state_.pid) return false;
    state_.reaped = true;
    if (WIFEXITED(status)) state_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) state_.signal = WTERMSIG(status);
    return true;
  }

  ChildState& state_;
};

class RunningChild final : public Child {
 public:
  RunningChild(pid_t pid, int stdin_write, int stdout_read, int stderr_read, ProcessEventHandler handler)
      : state_(std::make_shared<ChildState>(pid, stdin_write, std::move(handler))) {
    std::thread([state = state_, stdout_read, stderr_read] { ProcessReader(*state).pump(stdout_read, stderr_read); })
        .detach();
  }

  ~RunningChild() override {
    {
      std::lock_guard lock(state_->mutex);
      close_fd(state_->stdin_write);
    }
    send_signal(SIGKILL);
    // The reader delivers every event before `finished`; none reaches the handler afterwards.
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [this] { return state_->finished; });
  }

  pid_t pid() const override { return state_->pid; }

  Status send_signal(int signal) override {
    std::lock_guard lock(state_->mutex);
    // Once reaped the id may belong to another process.
    if (state_->reaped) return {};
    if (::kill(state_->pid, signal) != 0) {
      return fail(QuorvaneError::shell(fmt::format("kill {}: {}", state_->pid, os_error(errno))));
    }
    return {};
  }

  bool wait_for(std::chrono::milliseconds limit) override {
    std::unique_lock lock(state_->mutex);
    return state_->done_cv.wait_for(lock, limit, [this] { return state_->finished; });
  }

  bool finished() const override {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

 private:
  std::shared_ptr<ChildState> state_;
};

}  // namespace

Result<std::unique_ptr<Child>> spawn_process(const SpawnRequest& request, ProcessEventHandler handler) {
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) {
    close_fd(in->read), close_fd(in->write);
    return fail(out.error());
  }
  auto err = make_pipe();
  if (!err) {
    close_fd(in->read), close_fd(in->write), close_fd(out->read), close_fd(out->write);
    return fail(err.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write, STDERR_FILENO);
  // Whatever a library opened without close-on-exec stays ours: the child starts with its three
  // standard streams only.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The application may block or ignore signals for itself (its SIGTERM handling, SIGPIPE);
  // the child must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  args.push_back(request.program.string());
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(request);
  std::vector<char*> envp;
  for (auto& var : env) envp.push_back(var.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in->read);
  close_fd(out->write);
  close_fd(err->write);
  if (rc != 0) {
    close_fd(in->write), close_fd(out->read), close_fd(err->read);
    return fail(QuorvaneError::shell(fmt::format("could not start {}: {}", request.program.string(), os_error(rc))));
  }
  return std::unique_ptr<Child>(new RunningChild(pid, in->write, out->read, err->read, std::move(handler)));
}

}  // namespace quorvane::shell
