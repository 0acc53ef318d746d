// The setup step: everything the application does once its event loop is ready, and the orderly
// exit that undoes it.
//
// run_setup, on the event-loop thread, in order: registers the updater (with the configured release
// manifest address, if any) and the empty pending-update slot; resolves the MCP port; assembles the
// state in the shell's application data directory (on failure each pending corruption alert is
// logged and the error returned); starts the change consumer and the topology sink; binds and
// starts the HTTP API with the desktop bridge and the page beside the route table (failure
// returned); registers the state; re-synchronises the agents' configurations and session digests;
// writes the boot migration marker; picks a health port, stages the MCP server beside the
// executable into binaries/ and starts it (a failed start is logged and start-up goes on); builds
// the tray (failure returned); emits one "db-corruption-detected" event per pending alert and one
// "project-folder-missing" with every project whose folder is gone (kept for pages opened later);
// warns when sign-in is not configured.
//
// run_exit is the exit handling: stops the MCP server and waits for it (5 s at most), stops the
// watcher manager and then the change consumer, removes the discovery manifest, then stops the HTTP
// API. It runs whether or not setup succeeded and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "core/error.h"
#include "desktop/command_table.h"
#include "session/session_keeper.h"
#include "shell/shell.h"
#include "supervisor/manager.h"
#include "startup/api_server.h"
#include "workflows/change_consumer.h"
#include "shell/updater.h"

namespace quorvane::startup {

// The version the boot migration marker records.
inline constexpr std::string_view kRunningVersion = "0.1.43";

// The MCP server's supervisor, behind the one mutex that the exit handling and the desktop
// commands take.
struct ManagedSidecar {
  std::mutex mutex;
  std::unique_ptr<supervisor::SidecarManager> manager;
};

// What setup leaves registered with the shell for the rest of the run. Read and written on
// the event-loop thread only.
struct ManagedState {
  std::shared_ptr<shell::updater::PendingUpdate> pending_update;
  // Present from the registration step on.
  app::StateHandle state;
  // Keeps the agents' sessions for the next start; absent when their store could not be opened.
  // Declared after the state it reads, so it goes first.
  std::unique_ptr<session::SessionKeeper> session_keeper;
  // What the desktop commands are given, from the registration step on.
  std::shared_ptr<desktop::CommandContext> commands;
  // Null when the API does not serve.
  std::unique_ptr<api::server::Server> api_server;
  // Drains the change queue from the background-task step on.
  std::unique_ptr<workflows::change_consumer::ChangeConsumer> change_consumer;
  // Present from the registration step on; holds the supervisor once setup reached the MCP
  // server step, whether or not it started. Declared last, so it goes first: its tasks use
  // the shell and the state.
  std::shared_ptr<ManagedSidecar> sidecar;
};

struct SetupOptions {
  // Replaces the shell's application data directory (the --data-dir option).
  std::optional<std::filesystem::path> data_dir;
};

Status run_setup(shell::Shell& shell, ManagedState& managed, const SetupOptions& options = {});

void run_exit(ManagedState& managed);

// Projects whose folder is gone (moved or deleted while the application was not running):
// each logged as a warning and answered as the payload of the
// page's start-up notice "project-folder-missing", one {"project_id", "name", "path",
// "action"} per project, oldest project first; empty when every folder is there. Projects
// without a folder yet are not listed.
nlohmann::ordered_json find_missing_project_folders(app::state::AppState& state);

// Removes the temporary files killed writes of an earlier process left (core::atomic_write's name
// pattern, this user's regular files) from the application's own folders: the data folder
// (`data_dir` itself, its ".quorvane" and ".quorvane/folder-move-agents", "originals", "undo"
// and "updates"), which this process alone uses once it holds the single-instance claim, and
// the home ".quorvane" folder (the manifest with every project's token, the port and key
// files), which instances on other data folders share: there a file whose content names a live
// process other than this one (a manifest another instance is writing) stays. Run first at
// start, before anything writes there. Answers how many files it removed; never fails.
std::size_t sweep_start_leftovers(const std::filesystem::path& data_dir,
                                  const std::optional<std::filesystem::path>& home_folder);

// Binds 127.0.0.1:0, reads the port and closes the listener; 0 (after a warning) when no port
// could be had. The MCP server's health endpoint uses it.
uint16_t pick_health_port();

// The built user interface: "ui/dist" beside the executable or in its parent folder (the
// source tree of a development build); none when neither exists.
std::optional<std::filesystem::path> find_ui_dist(const std::filesystem::path& executable);

}  // namespace quorvane::startup
