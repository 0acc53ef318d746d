// quorvane-hook: see hook/hook_client.h for the command line and what it prints. Exits 0
// whatever happens; standard error stays silent.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hook/hook_client.h"
#include "hook/refused_sessions.h"
#include "hook/skip_window.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace hook_client = quorvane::hook_client;

// Standard input until its end, at most kMaxStdinBytes (more reads as nothing), and only until
// the deadline.
std::string read_stdin(Clock::time_point deadline) {
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "";
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return "";
    }
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > hook_client::kMaxStdinBytes) return "";
  }
}

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) return {};
  return found->pw_dir;
}

}  // namespace

int main(int argc, char** argv) {
  const auto deadline = Clock::now() + hook_client::kBudget;
  // An agent that stops reading early must not end this process with a signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);

  hook_client::Environment environment;
  environment.deadline = deadline;
  // Every form needs the home folder: the hook secret there checks the envelopes' seals.
  environment.home = home_folder();
  if (args.size() == 3) {
    environment.stdin_text = read_stdin(deadline);
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    environment.skip_stamp = hook_client::skip_window::stamp_path(environment.home, runtime_dir ? runtime_dir : "");
    environment.refused_record =
        hook_client::refused_sessions::record_path(environment.home, runtime_dir ? runtime_dir : "");
    std::error_code ec;
    environment.cwd = std::filesystem::current_path(ec);
  }
  const std::string output = hook_client::run(args, environment);
  if (!output.empty()) {
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
