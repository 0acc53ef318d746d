#include "startup/setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/handlers/shell_bridge.h"
#include "db/session_store.h"
#include "desktop/session_commands.h"
#include "core/config.h"
#include "workflows/ipc.h"
#include "shell/app_config.h"
#include "shell/headless.h"
#include "db/health.h"
#include "db/project.h"
#include "workflows/resync.h"
#include "shell/lifecycle.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "workflows/project_root.h"
#include "scan/novicoder_scan.h"
#include "sidecar/mcp_port.h"
#include "sidecar/path.h"
#include "startup/migration.h"
#include "startup/app_state.h"
#include "startup/topology_sink.h"
#include "core/atomic_write.h"
#include "core/home_dir.h"
#include "integrations/hook_command.h"

namespace quorvane::startup {

namespace {

constexpr std::string_view kProjectFolderMissing = "project-folder-missing";

// Stages the MCP server into binaries/, then creates and starts its supervisor. A failed start
// is logged; the application runs on without it.
void start_mcp_server(ManagedSidecar& managed, shell::Shell& shell, const app::StateHandle& state,
                      uint16_t health_port, uint16_t mcp_port) {
  supervisor::SidecarConfig config;
  config.health_port = health_port;
  config.mcp_http_port = mcp_port;

  if (auto staged = sidecar::path::ensure_sidecar_in_bundle_dir(); !staged) {
    logging::warn("could not stage sidecar into binaries/ (spawn may fail)", {{"error", staged.error().display()}});
  } else if (*staged) {
    logging::info("staged sidecar binary into binaries/", {{"event", "mcp.sidecar.staged"}});
  }
  // The agents' hook entries run the staged copy of the hook command.
  if (auto staged = sidecar::path::ensure_hook_client_in_bundle_dir(); !staged) {
    logging::warn("could not stage hook command into binaries/ (agent hooks may fail)",
                  {{"error", staged.error().display()}});
  } else if (*staged) {
    logging::info("staged hook command into binaries/", {{"event", "hook.client.staged"}});
  }
  // The hook commands in projects' files run the per-user copy, the same path on every machine.
  if (auto placed = integrations::hook_command::place_user_client(integrations::hook_command::default_client());
      !placed) {
    logging::warn("could not place the hook command in ~/.quorvane/bin (agent hooks stay quiet)",
                  {{"error", placed.error().display()}});
  }

  auto manager = std::make_unique<supervisor::SidecarManager>(config);
  supervisor::AppHandle app{&shell, [state] { return state; }, std::nullopt};
  manager->set_app_handle(app);
  if (auto started = manager->start(app); !started) {
    logging::error("failed to start HTTP MCP sidecar at boot", {{"error", started.error().display()}});
  }
  // Handed over after start returned, successful or not.
  std::lock_guard lock(managed.mutex);
  managed.manager = std::move(manager);
}

// Stops the MCP server and waits for it, at most 5 seconds.
void stop_mcp_server(const std::shared_ptr<ManagedSidecar>& managed) {
  if (!managed) return;
  std::lock_guard lock(managed->mutex);
  if (!managed->manager) return;
  if (auto stopped = managed->manager->stop_and_wait(std::chrono::seconds(5)); !stopped) {
    logging::warn("failed to stop sidecar at app exit", {{"error", stopped.error().display()}});
  }
}

// The MCP server's supervisor as the desktop commands see it: its status and its stop, under
// the supervisor's mutex. Before the supervisor exists the status is "stopped" and a stop has
// nothing to do.
std::shared_ptr<desktop::SidecarControl> sidecar_control(const std::shared_ptr<ManagedSidecar>& managed) {
  auto control = std::make_shared<desktop::SidecarControl>();
  std::weak_ptr<ManagedSidecar> weak = managed;
  control->status_word = [weak] {
    auto sidecar = weak.lock();
    if (!sidecar) return std::string("stopped");
    std::lock_guard lock(sidecar->mutex);
    return sidecar->manager ? std::string(sidecar->manager->status().text()) : std::string("stopped");
  };
  control->stop = [weak]() -> Status {
    auto sidecar = weak.lock();
    if (!sidecar) return {};
    std::lock_guard lock(sidecar->mutex);
    return sidecar->manager ? sidecar->manager->stop() : Status{};
  };
  return control;
}

std::optional<std::string> update_endpoint() {
  const auto& endpoints = shell::app_config().updater.endpoints;
  if (endpoints.empty() || endpoints.front().empty()) return std::nullopt;
  return endpoints.front();
}

}  // namespace

uint16_t pick_health_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logging::warn("could not pick sidecar health port; health disabled",
                  {{"error", std::generic_category().message(errno)}});
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) {
    int error = errno;
    ::close(fd);
    logging::warn("could not pick sidecar health port; health disabled",
                  {{"error", std::generic_category().message(error)}});
    return 0;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  uint16_t port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port = ntohs(bound.sin_port);
  ::close(fd);
  return port;
}

std::optional<std::filesystem::path> find_ui_dist(const std::filesystem::path& executable) {
  if (executable.empty()) return std::nullopt;
  const std::filesystem::path folder = executable.parent_path();
  for (const auto& candidate : {folder / "ui" / "dist", folder.parent_path() / "ui" / "dist"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate / "index.html", ec)) return candidate;
  }
  return std::nullopt;
}

namespace {

// A temporary file of the shared home folder that another instance may be writing now: the
// manifest names the process that writes it.
bool written_by_another_live_process(std::string_view content) {
  auto parsed = nlohmann::json::parse(content, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  const auto pid = parsed.find("pid");
  if (pid == parsed.end() || !pid->is_number_integer()) return false;
  const auto number = pid->get<int64_t>();
  if (number <= 0 || number > std::numeric_limits<pid_t>::max() || number == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(number), 0) == 0 || errno == EPERM;
}

}  // namespace

std::size_t sweep_start_leftovers(const std::filesystem::path& data_dir,
                                  const std::optional<std::filesystem::path>& home_folder) {
  std::size_t removed = 0;
  const auto any = [](std::string_view) { return true; };
  for (const char* folder : {".", ".quorvane", ".quorvane/folder-move-agents", "originals", "undo", "updates"}) {
    removed += core::atomic_write::remove_leftovers(data_dir / folder, any);
  }
  if (home_folder) {
    removed += core::atomic_write::remove_leftovers(
        *home_folder, [](std::string_view content) { return !written_by_another_live_process(content); });
  }
  if (removed > 0) logging::info("temporary files of an earlier process's unfinished writes removed", {{"files", removed}});
  return removed;
}

Status run_setup(shell::Shell& shell, ManagedState& managed, const SetupOptions& options) {
  // 1-2. Updater and its pending-update slot. No update is offered without a release manifest.
  if (auto registered = shell.register_updater(update_endpoint()); !registered) return registered;
  if (!managed.pending_update) managed.pending_update = std::make_shared<shell::updater::PendingUpdate>();

  // 3. The MCP server's port, stable across runs.
  const sidecar::mcp_port::Resolution mcp = sidecar::mcp_port::resolve();

  // 4. The application data directory.
  std::filesystem::path data_dir;
  if (options.data_dir) {
    data_dir = *options.data_dir;
  } else {
    auto resolved = shell.app_data_dir();
    if (!resolved) return fail_other(resolved.error().display());
    data_dir = std::move(*resolved);
  }

  // What killed writes of an earlier process left in our folders goes before anything writes
  // there: the manifest's copies hold every project's token.
  (void)sweep_start_leftovers(data_dir, core::home_dir::home_quorvane_path());

  // 5. The application state.
  auto assembled = build_app_state(data_dir, mcp.port);
  if (!assembled) {
    for (const auto& alert : db::health::take_pending_alerts()) {
      logging::error("db corruption detected during startup; aborting",
                     {{"database", alert.database},
                      {"backup_path", alert.backup_path ? nlohmann::json(*alert.backup_path) : nlohmann::json(nullptr)},
                      {"error", alert.error}});
    }
    return fail(assembled.error());
  }
  app::StateHandle state = assembled->state;

  // The agents' sessions of the last run come back before any hook is served: what they were
  // told is not told again.
  if (auto store = db::session_store::open_store(data_dir / ".quorvane" / "sessions.db")) {
    // It shares the state, which a setup that fails before the state is registered would free.
    managed.session_keeper = std::make_unique<session::SessionKeeper>(
        std::shared_ptr<session::SessionManager>(state, &state->sessions), std::move(*store));
    if (auto restored = managed.session_keeper->restore(); !restored) {
      logging::warn("the sessions of the last run could not be read; they start afresh",
                    {{"error", restored.error().display()}});
    }
    managed.session_keeper->start();
  } else {
    logging::warn("the sessions store could not be opened; sessions are not kept across restarts",
                  {{"error", store.error().display()}});
  }

  // A folder change an earlier process died in the middle of is finished before anything reads
  // a project's root; then the agents still owed to a folder change follow it (the ones of a
  // change just finished among them), as after a move that was not interrupted.
  if (auto finished = workflows::project_root::finish_interrupted_folder_move(*state); !finished) {
    logging::warn("an unfinished project folder change could not be finished; it is tried again at the next start",
                  {{"error", finished.error().display()}});
  }
  for (const auto& warning : workflows::resync::follow_owed_moves(*state, state->mcp_port).warnings) {
    logging::warn("agent re-install after the project folder changed failed", {{"warning", warning}});
  }

  // A milestone snapshot an earlier process was asked for and did not store is taken now.
  if (state->snapshots) state->snapshots->resume_milestones();

  // 6-7. Background tasks.
  managed.change_consumer = workflows::change_consumer::spawn_change_consumer(
      state, std::move(assembled->receivers.change_rx),
      [&shell](std::string_view name, const nlohmann::ordered_json& payload) { return shell.emit(name, payload); });
  spawn_topology_sink(state, std::move(assembled->receivers.derive_rx));

  // 8. The HTTP API, with the desktop bridge and the page.
  auto commands = std::make_shared<desktop::CommandContext>();
  commands->app = &shell;
  shell::updater::UpdaterSettings update_settings;
  update_settings.endpoint = update_endpoint();
  update_settings.public_key = shell::app_config().updater.pubkey;
  update_settings.current_version = std::string(kRunningVersion);
  update_settings.install_dir = data_dir / "updates";
  commands->updater = std::make_shared<shell::updater::Updater>(std::move(update_settings));
  commands->restart = [&shell] {
    logging::info("update installed; restarting");
    shell.request_exit(0);
  };
  commands->state = state;
  if (!managed.sidecar) managed.sidecar = std::make_shared<ManagedSidecar>();
  commands->sidecar_manager = sidecar_control(managed.sidecar);
  commands->pending = managed.pending_update;
  commands->scan_codebase = scan::novicoder_scan::scan_codebase;
  commands->session = desktop::session_commands::session_commands();
  managed.commands = commands;

  api::handlers::shell_bridge::BridgeOptions bridge;
  bridge.commands = commands;
  if (auto* headless = dynamic_cast<shell::HeadlessShell*>(&shell)) {
    // Not owned: the shell outlives the server, which run_exit stops.
    bridge.events = std::shared_ptr<shell::EventBus>(std::shared_ptr<void>(), &headless->events());
  }
  std::error_code exe_error;
  bridge.ui_dist = find_ui_dist(std::filesystem::read_symlink("/proc/self/exe", exe_error));
  if (bridge.ui_dist) {
    logging::info("user interface served at the API's origin", {{"folder", bridge.ui_dist->string()}});
  } else {
    logging::info("user interface files not found; the page is not served");
  }
  // The ports of earlier runs are kept beside the preferences: this run's page gets an origin
  // none of them had.
  auto server = bind_and_start_api_server(state, api::handlers::shell_bridge::families(std::move(bridge)),
                                          data_dir / kApiPortsFileName);
  if (!server) return fail(server.error());
  managed.api_server = std::move(*server);

  // 9. From here on the state is reachable from shell callbacks.
  if (!managed.state) managed.state = state;

  // 10. Migration gate.
  const auto marker = migration::default_marker_path();
  const bool migration = marker && migration::migration_needed(*marker, kRunningVersion);

  // 11-12. Agent configurations and session digests.
  workflows::resync::ResyncSummary summary =
      workflows::resync::resync_all(*state, mcp.port, migration || mcp.changed);
  logging::info("re-synced agent configs at boot (port change and/or stdio→http migration)",
                {{"event", "mcp.migration"},
                 {"resynced", summary.resynced},
                 {"warnings", summary.warnings.size()},
                 {"drift_repaired", summary.drift_repaired},
                 {"new_port", mcp.port},
                 {"port_changed", mcp.changed},
                 {"migration", migration}});
  for (const auto& warning : summary.warnings) logging::warn("resync_all warning", {{"warning", warning}});
  workflows::resync::rebuild_all_session_digests(*state);

  // 13. The marker is written on every start.
  if (marker) {
    if (auto marked = migration::mark_migrated(*marker, kRunningVersion); !marked) {
      logging::warn("failed to write mcp-http migration marker; migration may re-run next boot",
                    {{"error", marked.error().display()}});
    }
  }

  // 14-19. The MCP server process.
  const uint16_t health_port = pick_health_port();
  start_mcp_server(*managed.sidecar, shell, state, health_port, mcp.port);

  // 20. Tray.
  if (auto tray = shell::lifecycle::build_tray(shell, &state->quit_requested); !tray) return tray;

  // 21. Corruption found while opening the optional registry reaches the user interface.
  for (const auto& alert : db::health::take_pending_alerts()) {
    nlohmann::ordered_json payload = alert;
    if (auto emitted = shell.emit("db-corruption-detected", payload); !emitted) {
      logging::warn("failed to emit db-corruption-detected", {{"error", emitted.error().display()}});
    }
  }

  // A project whose folder was moved or deleted while we were not running: the user is told
  // which, and what to do.
  if (auto missing = find_missing_project_folders(*state); !missing.empty()) {
    if (auto* headless = dynamic_cast<shell::HeadlessShell*>(&shell)) {
      headless->events().retain(std::string(kProjectFolderMissing), shell::EventBus::Retention::Latest);
    }
    if (auto emitted = shell.emit(kProjectFolderMissing, missing); !emitted) {
      logging::warn("failed to emit project-folder-missing", {{"error", emitted.error().display()}});
    }
  }

  // 22.
  if (!core::config::is_clerk_configured()) {
    logging::warn("Clerk frontend API not configured; OAuth login will be unavailable");
  }
  return {};
}

nlohmann::ordered_json find_missing_project_folders(app::state::AppState& state) {
  nlohmann::ordered_json missing = nlohmann::ordered_json::array();
  std::vector<db::project::Project> projects;
  {
    auto conn = state.db->lock();
    auto listed = db::project::list_projects(*conn);
    if (!listed) {
      logging::warn("project folder check at start-up skipped", {{"error", listed.error().display()}});
      return missing;
    }
    projects = std::move(*listed);
  }
  for (const auto& project : projects) {
    auto root = workflows::project_root::find_root(state, project.id);
    if (!root) continue;  // no folder yet
    std::error_code ec;
    if (std::filesystem::is_directory(*root, ec)) continue;
    const std::string path = root->string();
    logging::warn("project folder is gone; if it was moved, set its new folder (the project's path setting)",
                  {{"project_id", project.id}, {"name", project.name}, {"path", path}});
    nlohmann::ordered_json entry;
    entry["project_id"] = project.id;
    entry["name"] = project.name;
    entry["path"] = path;
    entry["action"] = "If the folder was moved, set the project's new folder; its hooks and agent files work again "
                      "from there.";
    missing.push_back(std::move(entry));
  }
  return missing;
}

void run_exit(ManagedState& managed) {
  // The start-up back-fill ends at its next step; left running, it would meet the libraries it
  // uses torn down as the process exits.
  if (managed.state) managed.state->stop_backfill();
  stop_mcp_server(managed.sidecar);
  if (managed.state) {
    std::shared_ptr<change_tracking::watcher_manager::WatcherManager> watchers = managed.state->watcher_manager;
    watchers->stop();
    logging::info("watcher manager stopped at app exit");
  }
  // After the watchers, which then no longer wait on a queue nobody drains.
  if (managed.change_consumer) managed.change_consumer->stop();
  if (auto path = manifest::default_manifest_path()) manifest::remove_manifest(*path);
  if (managed.api_server) managed.api_server->stop();
  // After the server: the last hooks' changes are kept too.
  if (managed.session_keeper) managed.session_keeper->stop();
}

}  // namespace quorvane::startup
