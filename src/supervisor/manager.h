// SidecarManager: starts, watches, restarts and stops the MCP server process.
//
// start spawns `binary_name` (relative to the running executable's folder) with the six
// QUORVANE_* variables, sets "starting" then "running" (each announced as
// "sidecar-status-changed"), and launches the process's monitor and, with a health port, the
// health probe. A second start while running does nothing. The monitor forwards the
// process's JSON log lines (standard error) into the application log, and on its end: a clean
// exit (0, no signal) is "stopped"; exit 48 with an MCP port re-picks the port (at most five
// times per start), stores it in the application state, re-syncs the agents' configurations
// and restarts at once on the new port; any other end restarts after the back-off within the
// budget (three restarts per window), else "failed" with "Restart limit exceeded".
// stop supersedes every task, kills the process without waiting and sets "stopped";
// stop_and_wait also waits (at most the timeout) until the process has been reaped. A stop
// that comes during a back-off, re-pick pause or resync leaves no process running.
// The manager is used by one caller at a time (the shell keeps it behind a mutex); its tasks
// share only the Supervision. Destroying the manager stops its tasks and kills its process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "supervisor/supervision.h"

namespace quorvane::supervisor {

// The exit status by which the MCP server reports that its MCP HTTP port was taken.
inline constexpr int kPortInUseExitCode = 48;
inline constexpr uint32_t kRepickLimit = 5;

struct SpawnedSidecar {
  std::shared_ptr<ProcessEvents> events;
  std::unique_ptr<shell::Child> child;
};

// Builds the command and its environment and spawns it. A missing program fails with
// "Quorvane helper failed to start — try reinstalling the app. (binary not found: {path})";
// a refused spawn with the same text around the operating system's reason.
Result<SpawnedSidecar> spawn_sidecar_process(const AppHandle& app, const SidecarConfig& config);

// What one monitor task holds.
struct SidecarMonitor {
  AppHandle app;
  SidecarConfig config;
  std::shared_ptr<ProcessEvents> events;
  std::shared_ptr<Supervision> supervision;
  uint64_t expected_generation = 0;
  uint32_t repick_count = 0;
};

// Starts the monitor on a task thread of the supervision.
void spawn_monitor_task(SidecarMonitor monitor);

class SidecarManager {
 public:
  explicit SidecarManager(SidecarConfig config, SidecarTimings timings = {});
  ~SidecarManager();
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;

  void set_app_handle(AppHandle app);
  Status start(const AppHandle& app);
  Status stop();
  Status stop_and_wait(std::chrono::milliseconds timeout);

  SidecarStatus status() const;
  void set_status(SidecarStatus status);
  // The event from the manager's state: current status, restarts in the window.
  void emit_status_event(std::optional<std::string> message);

  const SidecarConfig& config() const { return config_; }
  // The id of the process the manager holds now, if any.
  std::optional<pid_t> pid() const;

 private:
  std::optional<AppHandle> app_;
  SidecarConfig config_;
  std::shared_ptr<Supervision> supervision_;
};

}  // namespace quorvane::supervisor
