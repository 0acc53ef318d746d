#include "workflows/followups.h"

#include <fmt/format.h>

#include <optional>

#include "app/state.h"
#include "context_engine/graph_snapshot.h"
#include "db/auto_snapshot.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "db/search.h"
#include "db/version.h"
#include "export/markdown.h"
#include "integrations/session_digest.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "workflows/project_root.h"
#include "workflows/resync.h"
#include "workflows/spec_node_sync.h"

namespace quorvane::workflows::followups {

namespace {

// A project's search row holds its name, and its description, goal statement, tech stack,
// constraints and non-goals joined by single spaces; phases and tasks are read back from their
// tables; context nodes index themselves.
Status index_entity(db::Connection& main_db, std::string_view entity_type, std::string_view entity_id) {
  if (entity_type == "phase" || entity_type == "task") return db::search::index_entity(main_db, entity_type, entity_id);
  if (entity_type != "project") return {};
  auto project = db::project::get_project(main_db, entity_id);
  if (!project) return fail(project.error());
  const std::string content = fmt::format("{} {} {} {} {}", project->description, project->goal_statement,
                                          project->tech_stack, project->constraints, project->non_goals);
  return db::search::index_entity(main_db, "project", project->id, project->name, content);
}

Status sync_spec_nodes(db::Connection& main_db, std::string_view project_id) {
  if (auto synced = spec_node_sync::sync_project_spec_nodes(main_db, project_id); !synced) return fail(synced.error());
  return {};
}

// The real sync, in the transaction the follow-ups opened for it alone: that transaction is its
// unit, rolled back whole on a failure, and a savepoint inside it made a large sync quadratic.
Status sync_spec_nodes_alone(db::Connection& main_db, std::string_view project_id) {
  if (auto synced = spec_node_sync::sync_project_spec_nodes_in_transaction(main_db, project_id); !synced) {
    return fail(synced.error());
  }
  return {};
}

Status export_markdown(db::Connection& main_db, const std::filesystem::path& base, MirrorFiles files,
                       std::string_view project_id) {
  switch (files) {
    case MirrorFiles::All:
      return export_::markdown::export_all(main_db, base, project_id);
    case MirrorFiles::Phases:
      return export_::markdown::export_phases(main_db, base, project_id);
    case MirrorFiles::Decisions:
      return export_::markdown::export_decisions(main_db, base, project_id);
    case MirrorFiles::Hooks:
      return export_::markdown::export_hooks(main_db, base, project_id);
  }
  return {};
}

Status sync_manifest_from_state(const app::StateHandle& state) {
  if (auto synced = manifest::sync_from_state(*state); !synced) return fail_other(synced.error().display());
  return {};
}

ResyncSummary resync_all(const app::StateHandle& state, uint16_t mcp_port, bool force) {
  auto summary = resync::resync_all(*state, mcp_port, force);
  return ResyncSummary{static_cast<std::size_t>(summary.resynced), std::move(summary.warnings)};
}

// The state's replacements, each empty one filled with the real step.
Steps steps_of(const app::AppState& state) {
  const auto replaced = state.followup_steps.load();
  Steps steps = replaced ? *replaced : Steps{};
  if (!steps.index_entity) steps.index_entity = index_entity;
  if (!steps.remove_index) steps.remove_index = db::search::remove_index;
  if (!steps.sync_spec_nodes) steps.sync_spec_nodes = sync_spec_nodes;
  if (!steps.export_markdown) steps.export_markdown = export_markdown;
  if (!steps.rebuild_session_digest) steps.rebuild_session_digest = integrations::session_digest::rebuild_session_digest;
  if (!steps.sync_manifest) steps.sync_manifest = sync_manifest_from_state;
  if (!steps.resync_agents) steps.resync_agents = resync_all;
  return steps;
}

void warn_step(std::string message, const Write& write, const QuorvaneError& error) {
  logging::warn(message, {{"project_id", write.project_id}, {"error", error.display()}});
}

std::unexpected<QuorvaneError> version_failure(const QuorvaneError& error) {
  return fail(QuorvaneError::internal(fmt::format("version log failed: {}", error.display())).because(error));
}

// Whether the entity is part of the context graph the hooks hold a copy of.
bool touches_graph(std::string_view entity_type) {
  return entity_type == "context_node" || entity_type == "file_mapping" || entity_type == "context_edge";
}

// The automatic snapshot check: whether enough version events have gathered since the newest
// snapshot for another. A failure never fails the write: it is logged as a warning.
bool event_count_reached(db::Connection& version_db) {
  auto count = db::auto_snapshot::events_since_newest_snapshot(version_db);
  if (!count) {
    logging::warn("auto-snapshot event count check failed", {{"error", count.error().display()}});
    return false;
  }
  return *count >= db::auto_snapshot::kSnapshotEventThreshold;
}

// The version events of the write, in order; the first failure ends it.
Status log_version(db::Connection& version_db, const Write& write) {
  const auto& actor = write.actor;
  if (write.operation != Operation::Update) {
    std::optional<std::string> detail;
    if (!actor.detail.empty()) detail = actor.detail;
    auto logged =
        db::version::log_event(version_db, write.entity_type, write.entity_id, operation_name(write.operation),
                               std::nullopt, std::nullopt, std::nullopt, actor.kind, detail, std::nullopt);
    if (!logged) return version_failure(logged.error());
    return {};
  }
  for (const auto& change : write.changes) {
    auto logged =
        log_field_change(version_db, write.entity_type, write.entity_id, change.field, change.old_value,
                         change.new_value, actor);
    if (!logged) return logged;
  }
  return {};
}

void rebuild_digest(const Steps& steps, app::AppState& state, db::Connection& main_db, const Write& write) {
  // The digest lives in the project's own root; the application data directory is never a
  // stand-in for it.
  auto root = project_root::root_with_connection(state, main_db, write.project_id);
  if (!root) {
    warn_step(fmt::format("session digest root lookup failed after {} {} (non-fatal)", write.entity_type,
                          operation_name(write.operation)),
              write, root.error());
    return;
  }
  if (!*root) {
    logging::debug("session digest skipped: project has no root", {{"project_id", write.project_id}});
    return;
  }
  steps.rebuild_session_digest(main_db, **root, write.project_id);
}

// The project's root: its oldest repository connection, else its registry entry's path; none
// when it has neither (or the registry is not open). Reads the main database's committed state,
// not under its writers' lock: a click's write already waited for that lock once.
Result<std::optional<std::filesystem::path>> project_root(app::AppState& state, std::string_view project_id) {
  {
    app::state::CommittedRead main_db(state);
    auto connection = db::project_import::get_repo_connection_by_project(*main_db, project_id);
    if (!connection) return fail(connection.error());
    if (*connection && !(*connection)->path.empty()) return std::filesystem::path((*connection)->path);
  }
  if (!state.registry_db) return std::optional<std::filesystem::path>{};
  auto registry = state.registry_db->lock();
  auto entry = db::registry::get_registry_entry(*registry, project_id);
  if (!entry) {
    // A project the registry does not know has no root there; only database failures are errors.
    if (entry.error().kind() == ErrorKind::Other) return std::optional<std::filesystem::path>{};
    return fail(entry.error());
  }
  if (entry->path.empty()) return std::optional<std::filesystem::path>{};
  return std::filesystem::path(entry->path);
}

}  // namespace

std::string_view operation_name(Operation operation) {
  switch (operation) {
    case Operation::Create:
      return "create";
    case Operation::Update:
      return "update";
    case Operation::Delete:
      return "delete";
  }
  return "update";
}

std::optional<MirrorFiles> mirror_files_for(std::string_view entity_type) {
  if (entity_type == "project") return MirrorFiles::All;
  if (entity_type == "phase" || entity_type == "task") return MirrorFiles::Phases;
  if (entity_type == "decision") return MirrorFiles::Decisions;
  if (entity_type == "hook") return MirrorFiles::Hooks;
  return std::nullopt;
}

namespace {

void export_mirror_with(const Steps& steps, app::AppState& state, db::Connection& main_db, const Write& write) {
  const auto files = mirror_files_for(write.entity_type);
  if (!files) return;
  if (auto exported = steps.export_markdown(main_db, state.data_dir, *files, write.project_id); !exported) {
    logging::warn(fmt::format("markdown export failed after {} {}", write.entity_type, operation_name(write.operation)),
                  {{"project_id", write.project_id},
                   {write.entity_type + "_id", write.entity_id},
                   {"error", exported.error().display()}});
  }
}

}  // namespace

void export_mirror(app::AppState& state, db::Connection& main_db, const Write& write) {
  export_mirror_with(steps_of(state), state, main_db, write);
}

Status log_field_change(db::Connection& version_db, const std::string& entity_type, const std::string& entity_id,
                        const std::string& field, const std::string& old_value, const std::string& new_value,
                        const Actor& actor) {
  if (old_value == new_value) return {};
  std::optional<std::string> detail;
  if (!actor.detail.empty()) detail = actor.detail;
  auto logged = db::version::log_event(version_db, entity_type, entity_id, "update", field, old_value, new_value,
                                       actor.kind, detail, std::nullopt);
  if (!logged) return version_failure(logged.error());
  return {};
}

namespace {

// The spec-node sync, in a transaction of its own when the caller holds none: a project update
// may replace thousands of constraint nodes and their mappings at once, and the hooks' held copy
// of the graph takes them before the commit and is published as it lands, so the first hook
// after it does not apply them all itself. Inside a caller's transaction the sync runs as it
// is: its rows land with the caller's commit.
// `real_step`: the step is the real sync (not replaced), which then runs without a savepoint of
// its own in that transaction.
Status sync_spec_nodes_with_held_copy(const Steps& steps, bool real_step, db::Connection& main_db,
                                      const std::string& project_id) {
  if (!main_db.autocommit()) return steps.sync_spec_nodes(main_db, project_id);
  auto transaction = db::Transaction::begin(main_db);
  if (!transaction) return fail(transaction.error());
  auto synced = real_step ? sync_spec_nodes_alone(main_db, project_id) : steps.sync_spec_nodes(main_db, project_id);
  if (!synced) return synced;  // the transaction's end rolls the sync back
  auto prepared = context_engine::graph_snapshot::prepare_held(main_db, project_id);
  if (auto committed = transaction->commit(); !committed) return committed;
  context_engine::graph_snapshot::publish_prepared(std::move(prepared));
  return {};
}

}  // namespace

// A context node changed or went: the sessions that were given it hear its new text at their
// next touch of a file it governs; of a node deleted or turned off, that it no longer applies.
void tell_sessions_of_node(app::AppState& state, const Write& write) {
  std::string name = write.entity_name.value_or("");
  bool turned_off = false;
  for (const auto& change : write.changes) {
    if (change.field == "name") name = change.new_value;
    if (change.field == "active") turned_off = change.old_value == "true" && change.new_value == "false";
  }
  std::optional<std::string> withdrawn;
  if (write.operation == Operation::Delete || turned_off) withdrawn = name;
  state.sessions.node_changed(write.project_id, write.entity_id, withdrawn);
}

Status after_write(app::AppState& state, db::Connection& main_db, const Write& write) {
  const Steps steps = steps_of(state);
  const auto op = operation_name(write.operation);

  if (write.entity_type == "context_node" && !write.project_id.empty() && write.operation != Operation::Create) {
    tell_sessions_of_node(state, write);
  }

  // The hooks answer from a copy of the project's graph held in memory; the writer brings it up
  // to date with its own few changes, so the hooks that follow need not each stop to do it.
  if (!write.project_id.empty() && touches_graph(write.entity_type)) {
    context_engine::graph_snapshot::refresh_held(main_db, write.project_id);
  }

  if (write.search_index) {
    // The index is rebuilt wholesale when it is migrated; a missed entry is not worth a log line.
    if (write.operation == Operation::Delete) {
      (void)steps.remove_index(main_db, write.entity_type, write.entity_id);
    } else {
      (void)steps.index_entity(main_db, write.entity_type, write.entity_id);
    }
  }

  if (write.spec_node_sync) {
    const auto replaced = state.followup_steps.load();
    const bool real_step = !replaced || !replaced->sync_spec_nodes;
    if (auto synced = sync_spec_nodes_with_held_copy(steps, real_step, main_db, write.project_id); !synced) {
      warn_step(fmt::format("spec_node_sync failed after {} {} (non-fatal)", write.entity_type, op), write,
                synced.error());
    }
  }

  bool snapshot_due = false;
  {
    auto version_db = state.version_db.lock();
    auto transaction = db::Transaction::begin(*version_db);
    if (!transaction) return version_failure(transaction.error());
    if (auto logged = log_version(*version_db, write); !logged) return logged;
    if (write.snapshot_check) snapshot_due = event_count_reached(*version_db);
    if (auto committed = transaction->commit(); !committed) return version_failure(committed.error());
  }
  // The snapshots are taken off the write's path, from the state as it stands once the write
  // is done; the milestone goes first, so the automatic check counts from it.
  if (write.milestone_label && state.snapshots) {
    state.snapshots->request_milestone(*write.milestone_label, write.entity_type + "_id", write.entity_id,
                                       write.milestone_request_id);
  }
  if (snapshot_due && state.snapshots) state.snapshots->request_auto();

  if (write.markdown_mirror) export_mirror_with(steps, state, main_db, write);

  if (write.session_digest) rebuild_digest(steps, state, main_db, write);
  return {};
}

void sync_manifest(const app::StateHandle& state, std::string_view project_id, std::string_view warning) {
  if (auto synced = steps_of(*state).sync_manifest(state); !synced) {
    logging::warn(warning, {{"project_id", std::string(project_id)}, {"error", synced.error().display()}});
  }
}

ResyncSummary resync_agents(const app::StateHandle& state, uint16_t mcp_port, bool force) {
  return steps_of(*state).resync_agents(state, mcp_port, force);
}

void refresh_session_digest(const app::StateHandle& state, std::string_view project_id) {
  if (project_id.empty()) return;
  auto root = project_root(*state, project_id);
  if (!root) {
    logging::warn("session digest root lookup failed (non-fatal)",
                  {{"project_id", std::string(project_id)}, {"error", root.error().display()}});
    return;
  }
  if (!*root) {
    logging::debug("session digest skipped: project has no root", {{"project_id", std::string(project_id)}});
    return;
  }
  const Steps steps = steps_of(*state);
  auto main_db = state->db->lock();
  steps.rebuild_session_digest(*main_db, **root, project_id);
}

}  // namespace quorvane::workflows::followups
