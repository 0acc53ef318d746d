/*
 * Switches which project is watched and keeps what depends on that in step. Activation resolves
 * the folder, reconciles missed changes, looks for stale hook commands, swaps the watchers and
 * syncs the manifest, in that order. Problems with the folder, or a reconciliation that throws,
 * end it before the watchers are touched; later the swap's status alone decides the answer, and
 * other failures are logged. A changed folder goes through the same activation when its project is
 * active. The state handle is shared: jobs that are waited for copy it, while the overflow
 * callback holds it weakly.
 */
#include "workflows/ipc.h"

#include <exception>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/state.h"
#include "context_engine/graph_snapshot_cache.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "hook_install/stale_paths.h"
#include "integrations/agents.h"
#include "integrations/hook_command.h"
#include "integrations/session_digest.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "workflows/project_root.h"
#include "workflows/resync.h"

namespace quorvane::workflows::ipc {

namespace {

namespace fs = std::filesystem;

std::string no_folder_text(const std::string& project_id) {
  return fmt::format("project {} has no folder yet: give it its folder (the project's path setting) before "
                     "activating it",
                     project_id);
}

// The repository connection wins; the registry is asked only when the project has none. The block
// releases the main lock before the registry lock is taken, so the two are not held together here.
Result<fs::path> resolve_project_root(app::state::AppState& state, const std::string& project_id) {
  {
    auto conn = state.db->lock();
    auto connection = db::project_import::get_repo_connection_by_project(*conn, project_id);
    if (!connection) return fail(connection.error());
    if (*connection) return fs::path((*connection)->path);
  }
  if (!state.registry_db) {
    return fail(QuorvaneError::internal("no repo_connection for project and registry database unavailable"));
  }
  auto registry = state.registry_db->lock();
  auto entry = db::registry::get_registry_entry(*registry, project_id);
  if (!entry) {
    // The registry's Other kind is answered as not found with the same message. Errors of
    // different kinds pass through unchanged.
    if (entry.error().kind() == ErrorKind::Other) return fail(QuorvaneError::not_found(entry.error().message()));
    return fail(entry.error());
  }
  // A project registered before it was given a folder has no root yet: an empty path would
  // watch and reconcile the process's working directory.
  if (entry->path.empty()) return fail(QuorvaneError::invalid(no_folder_text(project_id)));
  return fs::path(entry->path);
}

// Needs a non-null pointer, as std::current_exception() gives inside a catch block; rethrowing a
// null one is undefined. The second handler covers thrown values that are not std::exception and
// so carry no text.
std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Default for the scan step: it keeps the scanner's order and moves the strings into the report
// type that is sent as an event.
std::vector<RepairReport> scan_for_stale_hook_paths(const fs::path& root) {
  std::vector<RepairReport> reports;
  for (auto& found : hook_install::path_repair::scan_for_stale_paths(root)) {
    reports.push_back({std::move(found.agent_id), std::move(found.config_file), std::move(found.stale_command)});
  }
  return reports;
}

void emit_or_warn(const Emit* emit, std::string_view name, const nlohmann::ordered_json& payload,
                  std::string_view warning) {
  // Both forms of "no emitter" are accepted: a null pointer, as set_active_project_impl passes,
  // and an empty function, which would throw if called.
  if (!emit || !*emit) return;
  if (auto sent = (*emit)(name, payload); !sent) logging::warn(warning, {{"error", sent.error().display()}});
}

}  // namespace

// The JSON library finds this function by argument lookup, which is how a whole vector of reports
// converts to an array. The ordered type keeps the keys in the order they are assigned.
void to_json(nlohmann::ordered_json& out, const RepairReport& report) {
  out = nlohmann::ordered_json::object();
  out["agent_id"] = report.agent_id;
  out["config_file"] = report.config_file;
  out["stale_command"] = report.stale_command;
}

// Runs the steps one after another and blocks until they are done. Reconciliation comes before the
// swap, so changes made while the project was unwatched are caught up first.
Status set_active_project_impl_with_handle(const app::StateHandle& state, const std::string& project_id,
                                           const Emit* emit, const ActivationSteps& steps) {

  // 1-2. The root.
  auto resolved = resolve_project_root(*state, project_id);
  if (!resolved) return fail(resolved.error());
  const fs::path root = std::move(*resolved);
  // A folder that was moved or deleted: watching it would fail deep in the watcher, and the
  // user needs to know what to do rather than read an inotify error.
  if (std::error_code ec; !fs::is_directory(root, ec)) {
    return fail(QuorvaneError::invalid(fmt::format(
        "the folder of project {} is gone: {}; if it was moved, set its new folder (the project's path setting)",
        project_id, root.string())));
  }

  // 3. Reconciliation, on a job of its own.
  auto reconcile = steps.reconcile ? steps.reconcile : reconcile_project;
  // The job has its own copies of the handle, id, root and step. Running it through a future turns
  // an exception into something get() rethrows here, where it can be answered as a status.
  auto reconcile_job =
      std::async(std::launch::async, [state, project_id, root, reconcile] { return reconcile(state, project_id, root); });
  // Only a placeholder, since the result must exist outside the try; get() either replaces it or
  // throws, and the throw returns.
  Result<ReconcileReport> reconciled = fail_other("not run");
  try {
    reconciled = reconcile_job.get();
  } catch (...) {
    // An exception ends the activation here, with the watchers and manifest untouched. An error
    // returned by the step is milder: it is logged below, and the switch goes on.
    return fail_other(fmt::format("reconciler task join failed: {}", what_of(std::current_exception())));
  }
  if (reconciled) {
    logging::info("startup reconciliation complete", {{"project_id", project_id},
                                                      {"source", reconcile_source_name(reconciled->source)},
                                                      {"total", reconciled->counts.total}});
    emit_or_warn(emit, "changes-reconciled", nlohmann::ordered_json(*reconciled),
                 "failed to emit changes-reconciled event");
  } else {
    logging::warn("reconciliation failed; continuing with live watcher only",
                  {{"error", reconciled.error().display()}, {"project_id", project_id}});
  }

  // 4. Stale hook paths, on a job of its own; a job that dies counts as none found.
  std::vector<RepairReport> stale;
  {
    auto scan = steps.scan_for_stale_paths ? steps.scan_for_stale_paths : scan_for_stale_hook_paths;
    auto scan_job = std::async(std::launch::async, [scan, root] { return scan(root); });
    try {
      stale = scan_job.get();
    } catch (...) {
      // Stale paths are only advice to the user, so a failed scan must not stop the switch.
      stale.clear();
    }
  }
  for (const auto& report : stale) {
    logging::warn("stale Quorvane hook command — referenced path no longer exists; re-install required",
                  {{"agent_id", report.agent_id}, {"config", report.config_file}, {"command", report.stale_command}});
  }
  // One event carries the whole list: two stale commands give two warnings above but a single
  // event with an array of two. With none, no event is sent.
  if (!stale.empty()) {
    emit_or_warn(emit, "hook-stale-paths", nlohmann::ordered_json(stale), "failed to emit hook-stale-paths event");
  }

  // 5. The watchers.
  auto start_watchers = steps.start_watchers ? steps.start_watchers : start_project_watchers;
  // The status is kept rather than returned at once, because the manifest must still be synced
  // after a failed swap.
  Status swapped = start_watchers(state, root, project_id);
  // The first hook of the project's agents then finds its graph held instead of reading the
  // database, which at tens of thousands of nodes costs it most of its budget.
  if (swapped) build_hook_graph_ahead(state->hook_db.get(), project_id);

  // 6. The MCP server learns the switch from the manifest, whatever the swap's result.
  if (auto synced = manifest::sync_from_state(*state); !synced) {
    logging::warn("manifest sync after project switch failed (non-fatal)",
                  {{"project_id", project_id}, {"error", synced.error().display()}});
  }
  return swapped;
}

// Best effort: without a pool or a free lease it returns silently, and the graph is simply not
// prepared. The lease stays held until the build ends.
void build_hook_graph_ahead(db::ReadPool* hook_reads, const std::string& project_id) {
  if (!hook_reads) return;
  auto lease = hook_reads->acquire();
  if (!lease) return;
  context_engine::graph_snapshot::build_ahead(**lease, project_id);
}

Result<ReconcileReport> reconcile_project(const app::StateHandle& state, const std::string& project_id,
                                          const fs::path& root) {
  // Locks the database anew for each piece of work, so others can use it between pieces. The
  // callback holds the handle by reference and must not be called after this function returns.
  const change_tracking::startup_reconciler::WithDatabase with_db =
      [&state](const change_tracking::startup_reconciler::DatabaseWork& work) {
        auto conn = state->db->lock();
        return work(*conn);
      };
  return change_tracking::startup_reconciler::reconcile(with_db, project_id, root);
}

Status start_project_watchers(const app::StateHandle& state, const fs::path& root, const std::string& project_id) {
  // Events the kernel dropped are caught up by reconciling the project again, on a thread of
  // its own: the watcher's thread must not wait for the database.
  std::weak_ptr<app::state::AppState> weak = state;
  auto on_overflow = [weak, project_id, root] {
    // The values are captured a second time because the detached thread may outlive the callback
    // that started it.
    std::thread([weak, project_id, root] {
      // The weak pointer keeps a stored callback from prolonging the state's life. Once locked,
      // the state stays alive for the whole reconciliation; if it is already gone, there is
      // nothing left to catch up.
      auto held = weak.lock();
      if (!held) return;
      auto report = reconcile_project(held, project_id, root);
      if (!report) {
        logging::warn("reconciliation after missed file events failed",
                      {{"error", report.error().display()}, {"project_id", project_id}});
      }
    }).detach();
  };
  return state->watcher_manager->start(project_id, root, state->change_tx, std::move(on_overflow));
}

Status set_active_project_impl(const app::StateHandle& state, const std::string& project_id,
                               const ActivationSteps& steps) {
  // The null emitter silences the events only; the steps and their logging are the same.
  return set_active_project_impl_with_handle(state, project_id, nullptr, steps);
}

Status set_active_project(const app::StateHandle& state, const std::string& project_id, const Emit& emit,
                          const ActivationSteps& steps) {
  logging::Span span("set_active_project", {{"project_id", project_id}});
  // Passing the emitter's address is enough, as the call finishes before this function returns.
  return set_active_project_impl_with_handle(state, project_id, &emit, steps);
}

// The watchers or manifest are handled first, then the agents. A failure in the first part is only
// logged, so the agents are moved to the new folder regardless.
std::vector<std::string> project_folder_changed(const app::StateHandle& state, const std::string& project_id,
                                                const std::vector<project_root::FolderLeft>& left) {
  const auto active = state->watcher_manager->active_project_id();
  // An active project gets the full switch, whose last step syncs the manifest. For an inactive
  // project, or when none is active, only the manifest is synced, so the watchers of another
  // project are not disturbed.
  if (active && *active == project_id) {
    // The switch again: watchers on the new folder, reconciliation, manifest.
    if (auto switched = set_active_project_impl(state, project_id); !switched) {
      logging::warn("re-activation after the project folder changed failed",
                    {{"project_id", project_id}, {"error", switched.error().display()}});
    }
  } else if (auto synced = manifest::sync_from_state(*state); !synced) {
    logging::warn("manifest sync after the project folder changed failed (non-fatal)",
                  {{"project_id", project_id}, {"error", synced.error().display()}});
  }

  const auto moved = resync::follow_moved_folder(*state, project_id, left, state->mcp_port);
  // Warnings end in the log, while the notes go back to the caller, because they name what the
  // user still has to do.
  for (const auto& warning : moved.warnings) {
    logging::warn("agent re-install after the project folder changed failed",
                  {{"project_id", project_id}, {"warning", warning}});
  }
  return moved.notes;
}

void clear_active_project(const app::StateHandle& state) {
  logging::Span span("clear_active_project");
  state->watcher_manager->stop();
}

}  // namespace quorvane::workflows::ipc
