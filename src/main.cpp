// Entry point: logging first, then the headless desktop shell (single instance, close-to-hide
// window, tray), the setup step on the event loop, the event loop itself and, when it ends,
// the orderly exit. SIGINT, SIGTERM and SIGHUP (the terminal closed) act as the tray's Quit.
// Once the API serves, two lines go to standard output, written directly (never through the
// log, whose files mask tokens) and set apart by blank lines: "API listening on
// http://127.0.0.1:PORT" and the page's launch address "Open Quorvane at
// http://127.0.0.1:PORT/#token=TOKEN", then a line saying how to see it again. Then the main
// window is shown: on a graphical desktop that opens the page in the user's browser.
//
//   quorvane [--data-dir DIR] [--no-browser]
//   quorvane --help | --version
//
// --help prints the usage and --version the version, both on standard output, and exit 0
// before anything is set up: no log folder, no lock file, no data directory.
// DIR replaces the application data directory ($XDG_DATA_HOME/dev.quorvane.app).
// --no-browser (or "open_page_in_browser": false in app-prefs.json) keeps the browser closed;
// the printed address still works. A launch while an instance runs on the same data only asks
// that one to reveal its window (on a desktop: to open the page again), prints that one's launch
// address ("Open Quorvane at ...") and exits 0; its other arguments are ignored, so a usage error
// is reported by a first instance alone.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/handlers/shell_bridge.h"
#include "app/state.h"
#include "core/dirs.h"
#include "core/free_memory.h"
#include "shell/app_prefs.h"
#include "shell/programs.h"
#include "shell/lifecycle.h"
#include "logging/init.h"
#include "logging/log.h"
#include "shell/headless.h"
#include "startup/setup.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

constexpr const char* kUsage = "usage: quorvane [--data-dir DIR] [--no-browser]\n       quorvane --help | --version\n";

struct Arguments {
  startup::SetupOptions options;
  bool open_browser = true;
  bool valid = true;
  bool help = false;
  bool version = false;
};

Arguments parse_arguments(int argc, char** argv) {
  Arguments parsed;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc && argv[i + 1][0] != '\0') {
      std::error_code ec;
      auto dir = fs::absolute(argv[++i], ec);
      if (ec) {
        parsed.valid = false;
      } else {
        parsed.options.data_dir = std::move(dir);
      }
    } else if (arg == "--no-browser") {
      parsed.open_browser = false;
    } else if (arg == "--help") {
      parsed.help = true;
    } else if (arg == "--version") {
      parsed.version = true;
    } else {
      parsed.valid = false;
    }
  }
  return parsed;
}

// Each connection of the API holds a descriptor: the usual soft limit of 1024 would stop
// accepting (health included) well before the server's own connection limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(limit.rlim_max, 65536);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Waits for the quit signals (blocked in every thread) and turns each into `on_signal`.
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

// The browser stands in for the window on a graphical desktop, unless the flag or the
// preference turns that off.
shell::DesktopOptions desktop_options(shell::HeadlessShell& shell, const Arguments& arguments,
                                      const fs::path& data_dir) {
  shell::DesktopOptions options;
  options.graphical = shell::graphical_session();
  options.open_page = arguments.open_browser;
  if (options.open_page) {
    if (auto prefs_dir = shell.app_data_dir()) {
      if (auto prefs = shell::app_prefs::read_prefs(*prefs_dir)) {
        options.open_page = prefs->open_page_in_browser;
      } else {
        logging::warn("read app-prefs failed; the page opens in the browser", {{"error", prefs.error().display()}});
      }
    }
  }
  options.opener_dir = core::dirs::runtime_dir().value_or(data_dir / ".quorvane");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments = parse_arguments(argc, argv);
  // Answered before logging and the single-instance claim, which create folders and files.
  if (arguments.help) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (arguments.version) {
    std::fputs(fmt::format("quorvane {}\n", logging::kAppVersion).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // Before any thread exists, so that every thread's heap is made with them.
  bound_free_memory();

  // Blocked before any thread exists, so every thread inherits the mask and only the waiter
  // below sees these signals. Child processes get default dispositions back.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  sigaddset(&quit_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  logging::LoggingGuards guards = logging::init();

  shell::HeadlessShell shell;
  // The instance is keyed on the data it would open; a second copy's other arguments do not
  // matter, since it only reveals the running one.
  std::filesystem::path data_dir;
  if (arguments.options.data_dir) {
    data_dir = *arguments.options.data_dir;
  } else if (auto resolved = shell.app_data_dir()) {
    data_dir = std::move(*resolved);
  } else {
    logging::error("could not resolve the application data directory", {{"error", resolved.error().display()}});
    fmt::print(stderr, "error: {}\n", resolved.error().display());
    return 1;
  }
  shell.use_desktop(desktop_options(shell, arguments, data_dir));
  auto role = shell.claim_single_instance(data_dir, [&shell] {
    logging::info("second app instance attempted to launch; revealing the existing window");
    shell::lifecycle::show_main_window(shell);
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
  if (!arguments.valid) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  startup::SetupOptions options = arguments.options;
  options.data_dir = data_dir;

  startup::ManagedState managed;
  shell.set_close_handler([&shell, &managed] {
    return shell::lifecycle::on_close_requested(shell, managed.state ? &managed.state->quit_requested : nullptr);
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
    auto done = startup::run_setup(shell, managed, options);
    if (!done) {
      logging::error("setup failed", {{"error", done.error().display()}});
      fmt::print(stderr, "error: {}\n", done.error().display());
      // The exit is not a user's close: no close-to-hide, no first-close notice.
      shell.set_close_handler(nullptr);
      shell.request_exit(1);
      return;
    }
    if (auto address = managed.state->api_address.get()) {
      const std::string launch = api::handlers::shell_bridge::launch_url(address->host, address->port,
                                                                         managed.state->local_api_token);
      // Set apart from the log lines around it by blank lines: it is what the person who started
      // the application looks for, and it changes at every start.
      std::fputs(fmt::format("\nAPI listening on http://{}:{}\nOpen Quorvane at {}\n"
                             "  (to see this address again, launch Quorvane again while it runs)\n\n",
                             address->host, address->port, launch)
                     .c_str(),
                 stdout);
      std::fflush(stdout);
      shell.set_page_address(launch);
      shell::lifecycle::show_main_window(shell);
    }
  });

  int code = shell.run();
  startup::run_exit(managed);
  signals.stop();
  return code;
}
