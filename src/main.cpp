// Entry point: logging first, then the headless desktop shell (single instance, close-to-hide
// window, tray), the setup step on the event loop, the event loop itself and, when it ends,
// the orderly exit. SIGINT and SIGTERM act as the tray's Quit. Once the API serves, one line
// "API listening on http://127.0.0.1:PORT" goes to standard output.
//
//   quorvane [--data-dir DIR]
//
// DIR replaces the application data directory ($XDG_DATA_HOME/dev.quorvane.app).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/state.h"
#include "shell/lifecycle.h"
#include "logging/init.h"
#include "logging/log.h"
#include "shell/headless.h"
#include "startup/setup.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

std::optional<startup::SetupOptions> parse_arguments(int argc, char** argv) {
  startup::SetupOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc && argv[i + 1][0] != '\0') {
      std::error_code ec;
      options.data_dir = fs::absolute(argv[++i], ec);
      if (ec) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Waits for SIGINT and SIGTERM (blocked in every thread) and turns each into `on_signal`.
class QuitSignals {
 public:
  explicit QuitSignals(const sigset_t& signals) : signals_(signals) {}
  ~QuitSignals() { stop(); }

  void start(std::function<void(int)> on_signal) {
    thread_ = std::thread([this, on_signal = std::move(on_signal)] {
      const timespec step{0, 100'000'000};
      while (!stopping_.load()) {
        int signal = ::sigtimedwait(&signals_, nullptr, &step);
        if (signal > 0) on_signal(signal);
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  sigset_t signals_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_arguments(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: quorvane [--data-dir DIR]\n");
    return 2;
  }

  // Blocked before any thread exists, so every thread inherits the mask and only the waiter
  // below sees these signals. Child processes get default dispositions back.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  logging::LoggingGuards guards = logging::init();

  shell::HeadlessShell shell;
  auto role = shell.claim_single_instance([&shell] {
    logging::info("second app instance attempted to launch; revealing the existing window");
    lifecycle::show_main_window(shell);
  });
  if (!role) {
    logging::error("single-instance check failed", {{"error", role.error().display()}});
    fmt::print(stderr, "error: {}\n", role.error().display());
    return 1;
  }
  if (*role == shell::InstanceRole::Secondary) {
    logging::info("another instance is running; asked it to reveal its window");
    return 0;
  }

  startup::ManagedState managed;
  shell.set_close_handler([&shell, &managed] {
    return lifecycle::on_close_requested(shell, managed.state ? &managed.state->quit_requested : nullptr);
  });

  // The tray's Quit: sets the quit flag and asks the loop to exit with 0. Before the tray
  // exists (a signal during setup) the same is done directly, after setup has finished.
  auto quit = [&shell, &managed] {
    if (shell.has_tray()) {
      shell.activate_tray_item("quit");
      return;
    }
    if (managed.state) managed.state->quit_requested = true;
    shell.request_exit(0);
  };
  QuitSignals signals(quit_signals);
  signals.start([&shell, quit](int signal) {
    logging::info("quit signal received", {{"signal", std::string(::sigabbrev_np(signal))}});
    shell.post(quit);
  });

  shell.post([&shell, &managed, &options] {
    auto done = startup::run_setup(shell, managed, *options);
    if (!done) {
      logging::error("setup failed", {{"error", done.error().display()}});
      fmt::print(stderr, "error: {}\n", done.error().display());
      // The exit is not a user's close: no close-to-hide, no first-close notice.
      shell.set_close_handler(nullptr);
      shell.request_exit(1);
      return;
    }
    if (auto address = managed.state->api_address.get()) {
      std::fputs(fmt::format("API listening on http://{}:{}\n", address->host, address->port).c_str(), stdout);
      std::fflush(stdout);
    }
  });

  int code = shell.run();
  startup::run_exit(managed);
  signals.stop();
  return code;
}
