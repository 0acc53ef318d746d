/*
 * Spawns a helper process, follows its output and brings it back after an unexpected end. start
 * hands the process's event queue to a monitor task; run_monitor logs the output, and
 * handle_termination chooses between stopped, a new port and a plain restart. A restart does not
 * loop: hand_over puts the new process into the shared Supervision and starts a successor monitor,
 * then the old one returns. These steps carry the generation read in start and give up once it has
 * moved. The generation therefore has to move before a process is killed, as in start and stop.
 */
#include "supervisor/manager.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/strict_json.h"
#include "logging/log.h"
#include "workflows/followups.h"
#include "supervisor/health.h"
#include "sidecar/mcp_port.h"
#include "sidecar/path.h"

namespace quorvane::supervisor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kManagerTarget = "quorvane::sidecar";
// Formatted through fmt::runtime, so a placeholder added here without a matching argument throws
// at run time instead of failing to compile.
constexpr std::string_view kStartFailure = "Quorvane helper failed to start — try reinstalling the app. ({})";

void log(logging::Level level, std::string_view message, std::vector<logging::Field> fields = {}) {
  logging::emit(kManagerTarget, level, message, std::move(fields));
}

Result<fs::path> program_path(const AppHandle& app, const SidecarConfig& config) {
  fs::path dir;
  if (app.exe_dir) {
    dir = *app.exe_dir;
  } else {
    auto exe = sidecar::path::current_exe();
    if (!exe) return fail(exe.error());
    dir = exe->parent_path();
  }
  // An absolute binary_name would replace dir altogether, as path's operator/ does.
  fs::path program = dir / config.binary_name;
  // With the error code the check does not throw; a path that cannot be examined counts as not
  // found.
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) {
    return fail(QuorvaneError::shell(fmt::format("binary not found: {}", program.string())));
  }
  return program;
}

std::string seconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives "0", so the text never carries a minus sign.
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    utf8proc_int32_t code_point = 0;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + pos),
                                   static_cast<utf8proc_ssize_t>(bytes.size() - pos), &code_point);
    // Skipping a single byte guarantees progress and resumes at the next possible start. The bytes
    // 41 FF 42 become "A", U+FFFD, "B"; a cut-off sequence E2 82 becomes two replacement
    // characters.
    if (length <= 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    out.append(bytes.substr(pos, static_cast<std::size_t>(length)));
    pos += static_cast<std::size_t>(length);
  }
  return out;
}

// One standard-error line of the process, re-logged at its own level when it is a JSON log
// entry {"level", "message", "target"?}; anything else is plain text at debug level.
void forward_stderr_line(const std::string& raw) {
  // Cleaned first, so the parse and the plain-text fallback both work on valid UTF-8.
  const std::string line = utf8_lossy(raw);
  auto parsed = core::strict_json::parse_without_duplicates(line);
  // The order matters: each lookup runs only after contains has found the key, and the string
  // checks keep the conversions below from throwing. An entry with a "target" of another type is
  // logged whole as plain text.
  const bool entry = parsed && parsed->is_object() && parsed->contains("level") && (*parsed)["level"].is_string() &&
                     parsed->contains("message") && (*parsed)["message"].is_string() &&
                     (!parsed->contains("target") || (*parsed)["target"].is_string());
  if (!entry) {
    log(logging::Level::Debug, line, {{"stream", "stderr"}});
    return;
  }
  const std::string level = (*parsed)["level"];
  const std::string message = (*parsed)["message"];
  const std::string target = parsed->contains("target") ? (*parsed)["target"].get<std::string>() : std::string();
  // The match is exact, so "debug", "trace" or "WARN" all stay at debug level.
  logging::Level as = logging::Level::Debug;
  if (level == "error") as = logging::Level::Error;
  if (level == "warn") as = logging::Level::Warn;
  if (level == "info") as = logging::Level::Info;
  log(as, message, {{"js_target", target}});
}

void end_superseded() { log(logging::Level::Info, "sidecar monitor superseded by stop/restart; exiting without restart"); }

// Ends the restart chain: no successor monitor is started after it. Because it goes through
// transition, a monitor that was superseded meanwhile reports nothing. The stored status and the
// event may carry different texts, as when the re-pick finds no port.
void fail_with(const SidecarMonitor& monitor, const std::string& status_text, const std::string& event_message,
               uint32_t restart_count) {
  monitor.supervision->transition(monitor.expected_generation, SidecarStatus::failed(status_text), monitor.app,
                                  SidecarStatusEvent{"failed", event_message, restart_count, false});
}

// Adopts a freshly spawned process and hands its events to a successor monitor; false (the
// process killed again) when a stop came in the meantime.
bool hand_over(const SidecarMonitor& monitor, SpawnedSidecar spawned, const SidecarConfig& config, uint32_t repick_count) {
  if (!monitor.supervision->adopt_child(monitor.expected_generation, std::move(spawned.child))) return false;
  // No kill is needed on this path. The handle was already in the slot when the generation moved,
  // so the kill_child that follows each advance_generation finds it there.
  if (!monitor.supervision->transition(monitor.expected_generation, SidecarStatus::running(), monitor.app,
                                       SidecarStatusEvent{"running", std::nullopt, 0, false})) {
    return false;
  }
  // Started after "running" is set, so a process that ends at once has its end reported after
  // "running" and not before. Its events wait in the queue until then.
  spawn_monitor_task(SidecarMonitor{monitor.app, config, std::move(spawned.events), monitor.supervision,
                                    monitor.expected_generation, repick_count});
  return true;
}

void automatic_restart(const SidecarMonitor& monitor) {
  // The budget is charged before the back-off, so a restart that is then stopped or fails to spawn
  // still counts. With three per 60 s, crashes at 0, 10 and 20 s get counts 1, 2 and 3, and one at
  // 30 s is refused.
  auto decision = monitor.supervision->should_restart();
  if (!decision.allowed) {
    log(logging::Level::Error, "Restart limit exceeded");
    // The 3 matches the default of RestartPolicy::max_restarts and has to change with it.
    fail_with(monitor, "Restart limit exceeded", "Restart limit exceeded", 3);
    return;
  }
  // Announced before the wait, so the user interface shows the pending restart during the whole
  // back-off.
  if (!monitor.supervision->transition(monitor.expected_generation, SidecarStatus::starting(), monitor.app,
                                       SidecarStatusEvent{"starting", std::nullopt, decision.count, true})) {
    return end_superseded();
  }
  log(logging::Level::Info, "auto-restarting sidecar", {{"count", decision.count}, {"backoff_ms", decision.backoff.count()}});
  if (!monitor.supervision->wait_while_current(monitor.expected_generation, decision.backoff)) return end_superseded();

  auto spawned = spawn_sidecar_process(monitor.app, monitor.config);
  // A failed spawn is not tried again; only an abnormal end of a running process leads to a
  // restart.
  if (!spawned) {
    const std::string text = fmt::format("restart failed: {}", spawned.error().display());
    log(logging::Level::Error, "sidecar restart failed", {{"error", text}});
    fail_with(monitor, text, text, decision.count);
    return;
  }
  // Read now, because hand_over takes the handle away.
  const pid_t pid = spawned->child->pid();
  // The re-pick count passes on unchanged: an ordinary crash between two port conflicts does not
  // renew the re-pick limit.
  if (!hand_over(monitor, std::move(*spawned), monitor.config, monitor.repick_count)) return end_superseded();
  log(logging::Level::Info, "sidecar restarted successfully", {{"pid", pid}});
}

void handle_port_repick(const SidecarMonitor& monitor) {
  // start begins at 0 and each re-pick hands on one more, so counts 0 to 4 may proceed and the
  // sixth conflict in a chain ends here.
  if (monitor.repick_count >= kRepickLimit) {
    const std::string text = fmt::format(
        "Port re-pick limit ({}) exceeded; every freshly-picked port was instantly occupied", kRepickLimit);
    log(logging::Level::Error, text, {{"attempts", monitor.repick_count}});
    fail_with(monitor, text, text, 0);
    return;
  }
  if (!monitor.supervision->wait_while_current(monitor.expected_generation, monitor.supervision->timings.repick_wait)) {
    return end_superseded();
  }
  const uint16_t old_port = monitor.config.mcp_http_port;
  const sidecar::mcp_port::Resolution resolved = sidecar::mcp_port::resolve();
  // Port 0 must not reach the spawn: there it means "no port", and the process would start without
  // its port variable.
  if (resolved.port == 0) {
    log(logging::Level::Error, "port re-pick resolved to 0 (no usable loopback port); keeping previous port and skipping restart",
        {{"old_port", old_port}});
    fail_with(monitor, "Port re-pick resolved to 0 (no usable loopback port)", "No usable loopback port available", 0);
    return;
  }
  log(logging::Level::Warn, "sidecar reported port in use; re-picking port and re-syncing configs",
      {{"old_port", old_port}, {"new_port", resolved.port}, {"attempt", monitor.repick_count + 1}});
  // The monitor is const, so the new port goes into a copy, which serves both the spawn and the
  // successor monitor.
  SidecarConfig config = monitor.config;
  config.mcp_http_port = resolved.port;
  // Port conflicts are limited by repick_count instead, so earlier crashes do not count against
  // the process on the new port.
  monitor.supervision->clear_restarts();

  // Two cases end up as null: no accessor was set, where calling the empty function would throw,
  // and an accessor that has no state to give yet.
  app::StateHandle state = monitor.app.app_state ? monitor.app.app_state() : nullptr;
  if (state) {
    state->mcp_port.store(resolved.port);
    auto summary = workflows::followups::resync_agents(state, resolved.port, /*force=*/true);
    log(logging::Level::Info, "re-synced agent configs after port change",
        {{"resynced", summary.resynced}, {"warnings", summary.warnings.size()}, {"new_port", resolved.port}});
    for (const auto& warning : summary.warnings) log(logging::Level::Warn, "resync warning", {{"warning", warning}});
  } else {
    log(logging::Level::Warn, "AppState unavailable; skipped resync after port change");
  }

  // The first generation check since the pause. A stop during the resolve or the resync ends the
  // chain here, before anything is spawned, though the new port is already stored.
  if (!monitor.supervision->transition(monitor.expected_generation, SidecarStatus::starting(), monitor.app,
                                       SidecarStatusEvent{"starting", std::nullopt, 0, true})) {
    return end_superseded();
  }
  auto spawned = spawn_sidecar_process(monitor.app, config);
  if (!spawned) {
    const std::string text = fmt::format("restart failed after port re-pick: {}", spawned.error().display());
    log(logging::Level::Error, "sidecar restart failed after port re-pick", {{"error", text}});
    fail_with(monitor, text, text, 0);
    return;
  }
  const pid_t pid = spawned->child->pid();
  if (!hand_over(monitor, std::move(*spawned), config, monitor.repick_count + 1)) return end_superseded();
  log(logging::Level::Info, "sidecar restarted on re-picked port", {{"pid", pid}, {"new_port", resolved.port}});
}

// The generation is checked first, because a process killed by stop also ends abnormally and would
// otherwise be restarted. Exit 0 then gives "stopped", exit 48 with a port a re-pick, and exit 48
// without one an ordinary restart.
void handle_termination(const SidecarMonitor& monitor, const shell::ProcessEvent& end) {
  if (!monitor.supervision->is_current(monitor.expected_generation)) return end_superseded();
  // exit_code is optional; an absent one compares unequal to 0 and to 48, so such an end goes to
  // automatic_restart.
  if (end.exit_code == 0 && !end.signal) {
    log(logging::Level::Info, "sidecar terminated cleanly");
    monitor.supervision->transition(monitor.expected_generation, SidecarStatus::stopped(), monitor.app,
                                    SidecarStatusEvent{"stopped", std::nullopt, 0, false});
    return;
  }
  log(logging::Level::Warn, "sidecar terminated abnormally",
      {{"code", end.exit_code ? nlohmann::json(*end.exit_code) : nlohmann::json(nullptr)},
       {"signal", end.signal ? nlohmann::json(*end.signal) : nlohmann::json(nullptr)}});
  if (end.exit_code == kPortInUseExitCode && monitor.config.mcp_http_port != 0) return handle_port_repick(monitor);
  automatic_restart(monitor);
}

// Handles events in their order, so output queued ahead of the termination is logged before any
// restart. The back-off and re-pick run on this same thread, and the successor monitor gets a
// thread of its own.
void run_monitor(const SidecarMonitor& monitor) {
  while (auto event = monitor.events->next()) {
    switch (event->kind) {
      case shell::ProcessEvent::Kind::Stderr: forward_stderr_line(event->line); break;
      case shell::ProcessEvent::Kind::Stdout:
        log(logging::Level::Debug, utf8_lossy(event->line), {{"stream", "stdout"}});
        break;
      case shell::ProcessEvent::Kind::Terminated: return handle_termination(monitor, *event);
    }
  }
}

}  // namespace

// Shared by start and both restart paths. It touches neither status nor generation; callers report
// a failure and must pass the handle to adopt_child.
Result<SpawnedSidecar> spawn_sidecar_process(const AppHandle& app, const SidecarConfig& config) {
  auto program = program_path(app, config);
  if (!program) {
    log(logging::Level::Debug, "sidecar binary not found; dev builds: run 'cd sidecar && npm run build:sea'",
        {{"error", program.error().message()}, {"binary", config.binary_name}});
    return fail_other(fmt::format(fmt::runtime(kStartFailure), program.error().message()));
  }
  if (!app.shell) return fail_other(fmt::format(fmt::runtime(kStartFailure), "no process facility"));

  shell::SpawnRequest request;
  request.program = *program;
  // The start hint is the time of this spawn, taken anew at every restart, not the time this
  // process began.
  request.env = {{"QUORVANE_PROJECT_TOKEN", config.project_token},
                 {"QUORVANE_SIDECAR_HEALTH_PORT", std::to_string(config.health_port)},
                 {"QUORVANE_DIE_WITH_PARENT", "1"},
                 {"QUORVANE_PARENT_PID", std::to_string(::getpid())},
                 {"QUORVANE_PARENT_START_HINT", seconds_since_epoch()}};
  if (config.mcp_http_port != 0) request.env.emplace_back("QUORVANE_MCP_HTTP_PORT", std::to_string(config.mcp_http_port));

  // Shared between the spawn callback and the monitor, so neither depends on the other's lifetime,
  // and events that arrive before the monitor runs are kept.
  auto events = std::make_shared<ProcessEvents>();
  auto child = app.shell->spawn(request, [events](const shell::ProcessEvent& event) { events->push(event); });
  if (!child) {
    log(logging::Level::Debug, "sidecar spawn failed at OS level", {{"error", child.error().message()}});
    return fail_other(fmt::format(fmt::runtime(kStartFailure), child.error().message()));
  }
  return SpawnedSidecar{std::move(events), std::move(*child)};
}

void spawn_monitor_task(SidecarMonitor monitor) {
  // Copied out first, because the capture below moves monitor and leaves its own pointer null.
  auto supervision = monitor.supervision;
  supervision->spawn_task([monitor = std::move(monitor)] { run_monitor(monitor); });
}

SidecarManager::SidecarManager(SidecarConfig config, SidecarTimings timings)
    : config_(std::move(config)), supervision_(std::make_shared<Supervision>(timings)) {}

// Dropping the pointer would not be enough: running tasks hold the Supervision too, so its
// destructor would not run until they ended.
SidecarManager::~SidecarManager() { supervision_->shut_down(); }

void SidecarManager::set_app_handle(AppHandle app) { app_ = std::move(app); }

// Only "running" makes this a no-op; a stopped, starting or failed manager spawns anew. An empty
// binary name is refused before the status changes.
Status SidecarManager::start(const AppHandle& app) {
  if (config_.binary_name.empty()) return fail_other("sidecar binary_name must not be empty");
  if (status().kind() == SidecarStatus::Kind::Running) return {};
  // A handle from set_app_handle keeps precedence for the manager's own events, while the spawn
  // and the tasks use the argument.
  if (!app_) app_ = app;
  // A process still held (one whose health check failed) and its monitor give way to the new
  // one: two chains restarting side by side could never both be stopped.
  if (supervision_->child_pid()) {
    // The slot also keeps the handle of a process that has already ended, so this supersedes a
    // monitor sitting in its back-off as well.
    supervision_->advance_generation();
    (void)supervision_->kill_child();
  }

  set_status(SidecarStatus::starting());
  // Must follow set_status, since the event reads the status back.
  emit_status_event(std::nullopt);
  log(logging::Level::Info, "spawning sidecar");

  auto spawned = spawn_sidecar_process(app, config_);
  if (!spawned) {
    const std::string text = spawned.error().display();
    set_status(SidecarStatus::failed(text));
    emit_status_event(text);
    return fail(spawned.error());
  }
  const pid_t pid = spawned->child->pid();
  // Read after the possible advance above, so the new process and its tasks belong to the new
  // generation.
  const uint64_t generation = supervision_->generation();
  supervision_->adopt_child(generation, std::move(spawned->child));

  // set_status checks no generation, so it has to come before the monitor starts; otherwise it
  // could overwrite the report of a process that ended at once.
  set_status(SidecarStatus::running());
  emit_status_event(std::nullopt);
  log(logging::Level::Info, "sidecar process started", {{"pid", pid}});

  spawn_monitor_task(SidecarMonitor{app, config_, std::move(spawned->events), supervision_, generation, 0});
  if (config_.health_port != 0) {
    std::string address = fmt::format("http://127.0.0.1:{}/health", config_.health_port);
    // Captures copies and the shared Supervision, not this, so the probe does not rely on the
    // manager object.
    supervision_->spawn_task([address = std::move(address), supervision = supervision_, app, generation] {
      poll_health(address, supervision, app, generation);
    });
  }
  return {};
}

Status SidecarManager::stop() {
  // First, so the monitor of the process being killed treats its end as superseded.
  supervision_->advance_generation();
  // An empty slot is a success, and "stopped" is still announced. On a failed signal the status
  // stays as it was, but the tasks are already superseded.
  auto killed = supervision_->kill_child();
  if (!killed) return fail_other(fmt::format("failed to kill sidecar: {}", killed.error().message()));
  set_status(SidecarStatus::stopped());
  emit_status_event(std::nullopt);
  return {};
}

Status SidecarManager::stop_and_wait(std::chrono::milliseconds timeout) {
  // Read before stop, which empties the slot.
  const std::optional<pid_t> pid = supervision_->child_pid();
  if (auto stopped = stop(); !stopped) return stopped;
  if (!pid) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reaping through the handle first: a killed process that nobody waits for would linger as
  // a zombie, and a zombie still counts as present.
  supervision_->reap_retired(timeout);
  // Both waits share one timeout: of 2000 ms, a reaping of 1500 ms leaves 500. A negative rest
  // becomes 0, which still allows one check. Running out of time is logged, not returned as an
  // error.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!wait_for_pid_gone(*pid, std::max(left, 0ms))) {
    log(logging::Level::Warn, "sidecar PID still present after stop timeout; proceeding (watchdog will reap)",
        {{"pid", *pid}, {"timeout_ms", timeout.count()}});
  }
  return {};
}

SidecarStatus SidecarManager::status() const { return supervision_->status(); }

void SidecarManager::set_status(SidecarStatus status) { supervision_->set_status(std::move(status)); }

void SidecarManager::emit_status_event(std::optional<std::string> message) {
  if (!app_) return;
  emit_sidecar_event_with(*app_, SidecarStatusEvent{std::string(status().text()), std::move(message),
                                                    supervision_->restarts_in_window(), false});
}

// May name a process that has already ended, as its handle stays in the slot until it is replaced
// or killed.
std::optional<pid_t> SidecarManager::pid() const { return supervision_->child_pid(); }

}  // namespace quorvane::supervisor
