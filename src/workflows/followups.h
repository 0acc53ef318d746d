// The follow-ups every governance write runs once its row is stored (after_write), and the ones
// a write runs after it released its locks (sync_manifest, refresh_session_digest, resync_agents).
// Only a failed version event fails a write; every other step's failure is logged. The steps
// other subsystems own are called directly; a test replaces one through the state's
// followup_steps (Steps), where an empty member, or no Steps, runs the real step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/actor.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "app/state_handle.h"

namespace quorvane::workflows::followups {

enum class Operation { Create, Update, Delete };

// "create", "update", "delete": the version event type and the word in warnings.
std::string_view operation_name(Operation operation);

// Which files of the Markdown mirror a write rewrites: a project write all of them, a phase or
// task write the phase files, a decision write decisions.md, a hook write hooks.md.
enum class MirrorFiles { All, Phases, Decisions, Hooks };

// The mirror files of an entity type; none for a type that has no place in the mirror.
std::optional<MirrorFiles> mirror_files_for(std::string_view entity_type);

struct FieldChange {
  std::string field;
  std::string old_value;
  std::string new_value;
};

struct Write {
  std::string entity_type;  // the version log's entity type: "project", "phase", ...
  std::string entity_id;
  std::string project_id;  // the project the entity belongs to (for mirror and digest)
  Operation operation = Operation::Create;
  Actor actor;
  std::vector<FieldChange> changes;  // updates only
  // A deleted context node's name, for the sessions given it, which are told it no longer applies.
  std::optional<std::string> entity_name = std::nullopt;
  // The label of a milestone snapshot to take after the version events; none for no snapshot.
  std::optional<std::string> milestone_label;
  // The milestone's request kept on disk with the write (db/milestone_request.h), if any.
  std::optional<int64_t> milestone_request_id;

  bool search_index = true;
  bool spec_node_sync = false;
  bool snapshot_check = false;
  bool markdown_mirror = false;
  bool session_digest = false;
};

// What a re-install of the agents' configurations reports.
struct ResyncSummary {
  std::size_t resynced = 0;
  std::vector<std::string> warnings;
};

// Replacements for the steps other subsystems own, for tests and benchmarks: set on the state's
// followup_steps before the state is shared; an empty member runs the real step.
struct Steps {
  std::function<Status(db::Connection& main_db, std::string_view entity_type, std::string_view entity_id)> index_entity;
  std::function<Status(db::Connection& main_db, std::string_view entity_type, std::string_view entity_id)> remove_index;
  std::function<Status(db::Connection& main_db, std::string_view project_id)> sync_spec_nodes;
  // Rewrites the named files of the project's mirror under base_dir/.quorvane/projects/<id>.
  std::function<Status(db::Connection& main_db, const std::filesystem::path& base_dir, MirrorFiles files,
                       std::string_view project_id)>
      export_markdown;
  // Reports its own failures; `root` is the project's repository root.
  std::function<void(db::Connection& main_db, const std::filesystem::path& root, std::string_view project_id)>
      rebuild_session_digest;
  // Rewrites the discovery manifest from the state; locks the main database itself.
  std::function<Status(const app::StateHandle& state)> sync_manifest;
  // Re-installs every installed agent configuration with the port and current tokens; never fails.
  std::function<ResyncSummary(const app::StateHandle& state, uint16_t mcp_port, bool force)> resync_agents;
};

// The write's follow-ups. It first brings the hooks' held copy of the project's graph up to date
// when the write is a committed change of a node, file mapping or edge (nothing when no copy is
// held or the transaction is still open); for an update or delete of a context node, the agents'
// sessions given that node forget it (its new text comes at their next touch of a file it
// governs), and of a node deleted or turned off they are told once that it no longer applies.
// Then it runs, in this order, the steps the write asks
// for: the search index (index the entity, or remove it after a delete; a failure is not even
// logged), the spec-node sync, the version events (create/delete: one event; update: one
// "update" event per changed field, in order, unchanged fields skipped) committed in one
// transaction of the version database, the milestone snapshot (trigger "milestone") and the
// automatic snapshot check (a snapshot once kSnapshotEventThreshold events gathered since the
// newest one), both handed to the state's SnapshotTaker, the Markdown mirror (export_mirror) and
// the session digest (in the project's root: its oldest repository connection, else its
// registry entry; skipped without one). The only failure is the version event's, the internal
// error "version log failed: {}" (out of space when the version database found no room): what
// was stored stays stored, no event of the write is kept and the later steps do not run.
// requires: the caller holds the main database; after_write takes the version database itself.
Status after_write(app::AppState& state, db::Connection& main_db, const Write& write);

// The mirror step alone, for a write whose transaction commits after its version events and
// before the files that describe it are rewritten. The mirror lives in the application's data
// directory; a failure is logged as a warning "markdown export failed after {type} {operation}"
// with the fields project_id, {type}_id and error, and never fails the write.
void export_mirror(app::AppState& state, db::Connection& main_db, const Write& write);

// One "update" event for a changed field; nothing when the old and new text are equal. A failed
// append is the internal error "version log failed: {}". The caller holds the version database.
Status log_field_change(db::Connection& version_db, const std::string& entity_type, const std::string& entity_id,
                        const std::string& field, const std::string& old_value, const std::string& new_value,
                        const Actor& actor);

// The session digest of the project, rebuilt in its root (as after_write finds it) under the
// main database's lock. Never fails: a failed root lookup is logged as a warning, the digest
// reports its own failures.
// requires: no database lock held.
void refresh_session_digest(const app::StateHandle& state, std::string_view project_id);

// Rewrites the discovery manifest; a failure is logged as a warning with `warning` as its
// message and the fields `project_id` and `error`, and does not fail the caller.
// requires: the main database released (the manifest reads it).
void sync_manifest(const app::StateHandle& state, std::string_view project_id, std::string_view warning);

// Re-installs the agents' configurations (workflows::resync::resync_all).
ResyncSummary resync_agents(const app::StateHandle& state, uint16_t mcp_port, bool force);

}  // namespace quorvane::workflows::followups
