// Project activation: which project's files and history are watched, shared by the desktop
// commands and the internal HTTP route.
//
// set_active_project_impl_with_handle finds the project's root (refusing, before anything runs: no
// repository connection and no registry (internal), no registry entry (not found), a project
// without a folder or whose folder is gone (invalid)), then reconciles, scans for stale hook
// paths, swaps the watchers and rewrites the manifest, emitting "changes-reconciled" and
// "hook-stale-paths"; its result is the watcher swap's. set_active_project_impl is the same
// without an emitter. ActivationSteps lets a test replace a step. Nothing here logs a token.
// How it does this, and why: NOTES.md beside this file ("Project activation").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/read_pool.h"
#include "db/sqlite.h"
#include "change_tracking/startup_reconciler.h"
#include "app/state_handle.h"
#include "workflows/project_root.h"

namespace quorvane::workflows::ipc {

using change_tracking::startup_reconciler::reconcile_source_name;
using change_tracking::startup_reconciler::ReconcileReport;
using change_tracking::startup_reconciler::ReconcileSource;
using change_tracking::sync_service::SyncCounts;

// One managed hook command whose referenced file no longer exists:
// {"agent_id", "config_file", "stale_command"}.
struct RepairReport {
  std::string agent_id;
  std::string config_file;
  std::string stale_command;
  bool operator==(const RepairReport&) const = default;
};
void to_json(nlohmann::ordered_json& out, const RepairReport& report);

// Sends an event to the user interface.
using Emit = std::function<Status(std::string_view name, const nlohmann::ordered_json& payload)>;

// Replacements for activation's steps, for tests; an empty member runs the real step.
struct ActivationSteps {
  // Catches up on the changes made while the project was not watched.
  std::function<Result<ReconcileReport>(const app::StateHandle& state, const std::string& project_id,
                                        const std::filesystem::path& root)>
      reconcile;
  // The managed hook commands under the root whose files are gone. Never fails.
  std::function<std::vector<RepairReport>(const std::filesystem::path& root)> scan_for_stale_paths;
  // Starts the new project's watchers before stopping the previous ones; on failure the
  // previous set keeps running.
  std::function<Status(const app::StateHandle& state, const std::filesystem::path& root,
                       const std::string& project_id)>
      start_watchers;
};

Status set_active_project_impl_with_handle(const app::StateHandle& state, const std::string& project_id,
                                           const Emit* emit, const ActivationSteps& steps = {});
Status set_active_project_impl(const app::StateHandle& state, const std::string& project_id,
                               const ActivationSteps& steps = {});

// The real steps: reconciliation of the project (the main database held only
// while reading and writing) and the watcher swap.
Result<ReconcileReport> reconcile_project(const app::StateHandle& state, const std::string& project_id,
                                          const std::filesystem::path& root);
Status start_project_watchers(const app::StateHandle& state, const std::filesystem::path& root,
                              const std::string& project_id);

// What follows a project's new folder (set_project_path, a connect that moved the root): the
// active project's watchers move to it (the switch runs again), the discovery manifest is
// rewritten, and the agents follow the folder (resync::follow_moved_folder): those installed in
// the folders it left (`left`, project_root::FolderChange::left) are taken out of them, token
// included, and installed in the new one, and those installed in the new folder are installed
// again there, so the commands and envelopes they run name it; then the session digest is
// rebuilt. Failures only warn ("... after the project folder changed"); it never fails. Answers
// what the user must still do themselves (resync::ResyncSummary::notes).
std::vector<std::string> project_folder_changed(const app::StateHandle& state, const std::string& project_id,
                            const std::vector<project_root::FolderLeft>& left);

// The hooks' copy of the project's graph made ready off the request path, on a connection of
// the hooks' own read pool (graph_snapshot::build_ahead): a switch does this once the new
// project's watchers run, and the start-up back-fill for the project active when it ends.
// Nothing without the pool (a database in memory) or a connection of it.
void build_hook_graph_ahead(db::ReadPool* hook_reads, const std::string& project_id);

// The desktop commands: the switch with events, inside the span "set_active_project" with
// `project_id`; and deactivation, which stops the watchers and never fails.
Status set_active_project(const app::StateHandle& state, const std::string& project_id, const Emit& emit,
                          const ActivationSteps& steps = {});
void clear_active_project(const app::StateHandle& state);

}  // namespace quorvane::workflows::ipc
