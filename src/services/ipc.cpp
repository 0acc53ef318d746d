#include "services/ipc.h"

#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/state.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "logging/log.h"
#include "manifest/manifest.h"

namespace quorvane::ipc {

namespace {

namespace fs = std::filesystem;

std::mutex seams_mutex;
ActivationSeams installed_seams;

ActivationSeams current_seams() {
  std::lock_guard lock(seams_mutex);
  return installed_seams;
}

Result<fs::path> resolve_project_root(api::state::AppState& state, const std::string& project_id) {
  {
    auto conn = state.db->lock();
    auto connection = db::project_import::get_repo_connection_by_project(*conn, project_id);
    if (!connection) return fail(connection.error());
    if (*connection) return fs::path((*connection)->path);
  }
  if (!state.registry_db) return fail_other("no repo_connection for project and registry database unavailable");
  auto registry = state.registry_db->lock();
  auto entry = db::registry::get_registry_entry(*registry, project_id);
  if (!entry) return fail(entry.error());
  // A project registered before it was given a folder has no root yet: an empty path would
  // watch and reconcile the process's working directory.
  if (entry->path.empty()) return fail_other(fmt::format("registry entry not found: {}", project_id));
  return fs::path(entry->path);
}

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void emit_or_warn(const Emit* emit, std::string_view name, const nlohmann::ordered_json& payload,
                  std::string_view warning) {
  if (!emit || !*emit) return;
  if (auto sent = (*emit)(name, payload); !sent) logging::warn(warning, {{"error", sent.error().display()}});
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const RepairReport& report) {
  out = nlohmann::ordered_json::object();
  out["agent_id"] = report.agent_id;
  out["config_file"] = report.config_file;
  out["stale_command"] = report.stale_command;
}

void install_activation_seams(ActivationSeams seams) {
  std::lock_guard lock(seams_mutex);
  installed_seams = std::move(seams);
}

Status set_active_project_impl_with_handle(const api::StateHandle& state, const std::string& project_id,
                                           const Emit* emit) {
  const ActivationSeams seams = current_seams();

  // 1-2. The root.
  auto resolved = resolve_project_root(*state, project_id);
  if (!resolved) return fail(resolved.error());
  const fs::path root = std::move(*resolved);

  // 3. Reconciliation, on a job of its own.
  auto reconcile = seams.reconcile ? seams.reconcile : reconcile_project;
  auto reconcile_job =
      std::async(std::launch::async, [state, project_id, root, reconcile] { return reconcile(state, project_id, root); });
  Result<ReconcileReport> reconciled = fail_other("not run");
  try {
    reconciled = reconcile_job.get();
  } catch (...) {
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
  if (seams.scan_for_stale_paths) {
    auto scan = seams.scan_for_stale_paths;
    auto scan_job = std::async(std::launch::async, [scan, root] { return scan(root); });
    try {
      stale = scan_job.get();
    } catch (...) {
      stale.clear();
    }
  }
  for (const auto& report : stale) {
    logging::warn("stale Quorvane hook command — referenced path no longer exists; re-install required",
                  {{"agent_id", report.agent_id}, {"config", report.config_file}, {"command", report.stale_command}});
  }
  if (!stale.empty()) {
    emit_or_warn(emit, "hook-stale-paths", nlohmann::ordered_json(stale), "failed to emit hook-stale-paths event");
  }

  // 5. The watchers.
  auto start_watchers = seams.start_watchers ? seams.start_watchers : start_project_watchers;
  Status swapped = start_watchers(state, root, project_id);

  // 6. The MCP server learns the switch from the manifest, whatever the swap's result.
  if (auto synced = manifest::sync_from_state(*state); !synced) {
    logging::warn("manifest sync after project switch failed (non-fatal)",
                  {{"project_id", project_id}, {"error", synced.error().display()}});
  }
  return swapped;
}

Result<ReconcileReport> reconcile_project(const api::StateHandle& state, const std::string& project_id,
                                          const fs::path& root) {
  const services::startup_reconciler::WithDatabase with_db =
      [&state](const services::startup_reconciler::DatabaseWork& work) {
        auto conn = state->db->lock();
        return work(*conn);
      };
  return services::startup_reconciler::reconcile(with_db, project_id, root);
}

Status start_project_watchers(const api::StateHandle& state, const fs::path& root, const std::string& project_id) {
  // Events the kernel dropped are caught up by reconciling the project again, on a thread of
  // its own: the watcher's thread must not wait for the database.
  std::weak_ptr<api::state::AppState> weak = state;
  auto on_overflow = [weak, project_id, root] {
    std::thread([weak, project_id, root] {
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

Status set_active_project_impl(const api::StateHandle& state, const std::string& project_id) {
  return set_active_project_impl_with_handle(state, project_id, nullptr);
}

Status set_active_project(const api::StateHandle& state, const std::string& project_id, const Emit& emit) {
  logging::Span span("set_active_project", {{"project_id", project_id}});
  return set_active_project_impl_with_handle(state, project_id, &emit);
}

void clear_active_project(const api::StateHandle& state) {
  logging::Span span("clear_active_project");
  state->watcher_manager->stop();
}

}  // namespace quorvane::ipc
