// What the MCP server's supervisor and its two tasks (the health probe and the process
// monitor) share: the configuration, the status, the restart budget, the handle of the running
// process, the generation counter, the status event, and the threads the tasks run on.
//
// One Supervision exists per manager. `generation` grows by one at every stop; a task started
// under an older generation is superseded: it changes no status, sends no event and starts no
// process, and a process it started anyway is killed again (adopt_child). Waits of the tasks
// (restart back-off, re-pick pause, probe delays) end early when the generation moves, so a
// stop never waits for them. The status is written together with its event under one lock
// (transition), so the last event a user interface sees is always the current status.
// Every process handle stays owned here until its process has been reaped: a handle taken out
// of the slot is retired, not dropped; retired handles already reaped go when the next process
// is adopted, the rest at stop_and_wait or destruction.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "shell/process.h"
#include "shell/shell.h"

namespace quorvane::supervisor {

inline constexpr std::string_view kStatusEventName = "sidecar-status-changed";

struct SidecarConfig {
  // Relative to the folder of the running executable.
  std::string binary_name = "binaries/quorvane-mcp-server";
  std::string project_token;
  uint16_t health_port = 0;    // 0: no health endpoint, no probe
  uint16_t mcp_http_port = 0;  // 0: none, and QUORVANE_MCP_HTTP_PORT is not passed
};

// The supervisor's durations; tests shorten them.
struct SidecarTimings {
  std::chrono::milliseconds restart_window{60'000};
  std::chrono::milliseconds restart_backoff{2'000};
  std::chrono::milliseconds repick_wait{500};
  std::chrono::milliseconds health_first_delay{250};
  std::chrono::milliseconds health_max_delay{5'000};
  std::chrono::milliseconds health_request_timeout{2'000};
  uint32_t health_attempts = 10;
};

class SidecarStatus {
 public:
  enum class Kind { Stopped, Starting, Running, Failed };

  static SidecarStatus stopped() { return SidecarStatus(Kind::Stopped, {}); }
  static SidecarStatus starting() { return SidecarStatus(Kind::Starting, {}); }
  static SidecarStatus running() { return SidecarStatus(Kind::Running, {}); }
  static SidecarStatus failed(std::string message) { return SidecarStatus(Kind::Failed, std::move(message)); }

  Kind kind() const { return kind_; }
  // Failed only.
  const std::string& message() const { return message_; }
  // "stopped", "starting", "running", "failed".
  std::string_view text() const;

  bool operator==(const SidecarStatus&) const = default;

 private:
  SidecarStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// At most max_restarts automatic restarts within any window.
struct RestartPolicy {
  using Clock = std::chrono::steady_clock;

  std::deque<Clock::time_point> recent_restarts;
  Clock::duration window = std::chrono::seconds(60);
  Clock::duration backoff = std::chrono::seconds(2);
  uint32_t max_restarts = 3;

  // Forgets instants at least `window` old; then records `now` and answers true when fewer
  // than max_restarts remain, else answers false and records nothing.
  bool should_restart(Clock::time_point now);
  // Recorded instants younger than the window; removes nothing.
  uint32_t restarts_in_window(Clock::time_point now) const;
};

// The payload of "sidecar-status-changed": keys in this order, message null when absent.
struct SidecarStatusEvent {
  std::string status;
  std::optional<std::string> message;
  uint32_t restart_count = 0;
  bool will_restart = false;

  nlohmann::ordered_json to_json() const;
};

// What the supervisor uses of the application: the shell (processes, events), the registered
// application state (null before registration), and the folder `binary_name` is relative to
// (the running executable's folder unless given).
struct AppHandle {
  shell::Shell* shell = nullptr;
  std::function<app::StateHandle()> app_state;
  std::optional<std::filesystem::path> exe_dir;
};

// The events of one process, in order, from the process's reader thread to its monitor. The
// queue closes after the termination.
class ProcessEvents {
 public:
  void push(shell::ProcessEvent event);
  // The next event; none once the queue is closed and empty.
  std::optional<shell::ProcessEvent> next();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<shell::ProcessEvent> events_;
  bool closed_ = false;
};

class Supervision {
 public:
  explicit Supervision(const SidecarTimings& timings);
  ~Supervision();
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  const SidecarTimings timings;

  uint64_t generation() const { return generation_.load(); }
  // Supersedes every task started so far and wakes their waits.
  void advance_generation();
  bool is_current(uint64_t generation) const { return generation_.load() == generation; }
  // Waits `duration` unless the generation moves first; true when still current afterwards.
  bool wait_while_current(uint64_t generation, std::chrono::milliseconds duration);

  SidecarStatus status() const;
  void set_status(SidecarStatus status);
  // Sets the status and sends `event` only while `generation` is current; false otherwise.
  bool transition(uint64_t generation, SidecarStatus status, const AppHandle& app, const SidecarStatusEvent& event);

  struct RestartDecision {
    bool allowed = false;
    uint32_t count = 0;  // restarts in the window, this one included
    std::chrono::milliseconds backoff{0};
  };
  // Consults (and, when allowed, charges) the restart budget.
  RestartDecision should_restart();
  void clear_restarts();
  uint32_t restarts_in_window() const;

  // The running process's id, when there is a handle.
  std::optional<pid_t> child_pid() const;
  // Puts the handle in the slot (retiring any previous one); when `generation` is no longer
  // current afterwards the process is killed and false answered.
  bool adopt_child(uint64_t generation, std::unique_ptr<shell::Child> child);
  // Takes the handle out of the slot and signals its process; the handle stays retired here.
  // The pid of the process signalled, or none when the slot was empty; an error when the
  // signal could not be sent.
  Result<std::optional<pid_t>> kill_child();
  // Waits until every retired process has been reaped, at most `limit`; true when all were.
  bool reap_retired(std::chrono::milliseconds limit);

  // Runs `task` on a thread of its own, joined at destruction (finished ones earlier).
  void spawn_task(std::function<void()> task);
  // Supersedes everything and joins every task thread.
  void shut_down();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::atomic<uint64_t> generation_{0};
  mutable std::mutex wait_mutex_;
  std::condition_variable wake_;

  mutable std::mutex status_mutex_;
  SidecarStatus status_ = SidecarStatus::stopped();

  mutable std::mutex policy_mutex_;
  RestartPolicy policy_;

  mutable std::mutex child_mutex_;
  std::unique_ptr<shell::Child> child_;
  std::vector<std::unique_ptr<shell::Child>> retired_;

  std::mutex tasks_mutex_;
  std::vector<Task> tasks_;
};

// Sends "sidecar-status-changed" to the user interface; failures and a missing shell are
// ignored.
void emit_sidecar_event_with(const AppHandle& app, const SidecarStatusEvent& event);
// The event from the current status, no restart count.
void emit_sidecar_event(const AppHandle& app, const Supervision& supervision, std::optional<std::string> message,
                        bool will_restart);

// True once no process with this id exists (a zombie still counts as existing), polling every
// 50 ms; false when the timeout passes first. A process already gone answers true at once.
bool wait_for_pid_gone(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace quorvane::supervisor
