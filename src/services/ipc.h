// Project activation: which project's files and history are watched, shared by the desktop
// commands and the internal HTTP route.
//
// set_active_project_impl_with_handle switches, strictly in order: the project's root (its
// oldest repository connection, else its registry entry: "no repo_connection for project and
// registry database unavailable" without a registry, "registry entry not found: {}" without an
// entry or with one whose path is still empty); start-up reconciliation on a job of its own holding the main database for the whole
// call ("startup reconciliation complete"; a failure only warns "reconciliation failed;
// continuing with live watcher only"; a job that dies ends the switch with "reconciler task
// join failed: {}" and changes nothing); the stale hook-path scan on a job of its own (one
// warning per stale command; a job that dies counts as none); the watcher swap; the manifest
// rewrite (a failure only warns). With an emitter, "changes-reconciled" carries the
// reconciliation report after every successful reconciliation and "hook-stale-paths" the list
// of stale commands when there is at least one; a failed emit only warns. The result is the
// watcher swap's. set_active_project_impl is the same without an emitter (the HTTP route).
//
// Reconciliation, the stale-path scan and the watchers belong to other parts of the
// application: they are seams installed at start-up. Until then reconciliation reports "Noop"
// with zero counts, the scan finds nothing, and the swap records the project in the watcher
// manager. Nothing here logs a token: log lines carry project ids, paths and counts.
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
#include "db/sqlite.h"

namespace quorvane::api {
namespace state {
struct AppState;
}
using state::AppState;
using StateHandle = std::shared_ptr<AppState>;
}  // namespace quorvane::api

namespace quorvane::ipc {

enum class ReconcileSource { Git, FsSnapshot, Seed, Noop };
std::string_view reconcile_source_name(ReconcileSource source);

struct SyncCounts {
  uint32_t total = 0, expected = 0, growth = 0, drift = 0, unknown = 0;
  bool operator==(const SyncCounts&) const = default;
};

// {"source", "batch_id" (null when absent), "counts": {"total", "expected", "growth", "drift",
// "unknown"}}, in that order.
struct ReconcileReport {
  ReconcileSource source = ReconcileSource::Noop;
  std::optional<std::string> batch_id;
  SyncCounts counts;
};
void to_json(nlohmann::ordered_json& out, const ReconcileReport& report);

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

struct ActivationSeams {
  // Catches up on the changes made while the project was not watched; the caller holds the main
  // database for the whole call.
  std::function<Result<ReconcileReport>(db::Connection& main_db, const std::string& project_id,
                                        const std::filesystem::path& root)>
      reconcile;
  // The managed hook commands under the root whose files are gone. Never fails.
  std::function<std::vector<RepairReport>(const std::filesystem::path& root)> scan_for_stale_paths;
  // Starts the new project's watchers before stopping the previous ones; on failure the
  // previous set keeps running.
  std::function<Status(const api::StateHandle& state, const std::filesystem::path& root,
                       const std::string& project_id)>
      start_watchers;
};

// Replaces the seams; an empty member falls back to its stand-in described above.
void install_activation_seams(ActivationSeams seams);

Status set_active_project_impl_with_handle(const api::StateHandle& state, const std::string& project_id,
                                           const Emit* emit);
Status set_active_project_impl(const api::StateHandle& state, const std::string& project_id);

// The desktop commands: the switch with events, inside the span "set_active_project" with
// `project_id`; and deactivation, which stops the watchers and never fails.
Status set_active_project(const api::StateHandle& state, const std::string& project_id, const Emit& emit);
void clear_active_project(const api::StateHandle& state);

}  // namespace quorvane::ipc
