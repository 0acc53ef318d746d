// Restoring the planning state of the main database from a snapshot's ProjectState document.
//
// parse_project_state reads the document: an object with the eight arrays projects, phases,
// tasks, decisions, hooks, context_nodes, context_edges and file_mappings (each required:
// "missing field `{}`"; other members skipped), or an array of the eight in that order; a
// member repeated in any object is refused ("duplicate field `{}`"), and so is anything after
// the document but white space. Each element is read by its record's own reader; a failure
// names its place ("phases[2]: missing field `name`"). Every failure is a Serialization error
// whose message ends with the line and column of the fault (" at line 3 column 14": just past
// the value or member name concerned; a syntax error in the parser's own words, which name them).
//
// restore_project_state replaces the planning state with the document in one transaction of
// the main database and writes one "restore" event (actor "system", detail "rollback", the
// snapshot's id) per restored project in one transaction of the version database; both
// commit only when every step succeeded, so a failure leaves both databases as they were.
// A project absent from the document is deleted with everything that hangs from it. A project
// of the document keeps the rows of other tables that hang from it (repository connections,
// topology, drift data, change events, ...): only its rows of the eight planning tables are
// replaced, row by row under their ids, so afterwards those tables hold exactly the
// document's rows. Columns the document does not carry take their defaults (a project's
// drift threshold "medium"; an edge's origin "manual", no confidence, no verification time,
// signals "{}"), except the project's MCP token: a surviving project keeps its own, one the
// restore brings back gets a fresh one. A hook whose action holds a control character other
// than the tab is skipped with a warning. A row that breaks a rule of the schema (an id given
// twice in one list, a phase of a project the document lacks, a status outside its list)
// fails the restore with the database's error. Search rows of every restored project are
// brought in line with its records before the commit.
//
// set_restore_pause_hook installs a function called inside the restore's transaction, with both
// databases held, after its steps "removed", "projects" and "graph" (tests hold a restore there).
//
// restore_from_snapshot fetches the snapshot ("snapshot not found: {}"), reads its document
// and restores it. Both connections are locked by the caller (the main database's first).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/file_mapping.h"
#include "db/hook.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/sqlite.h"
#include "db/task.h"

namespace quorvane::db::rollback {

struct ProjectState {
  std::vector<project::Project> projects;
  std::vector<phase::Phase> phases;
  std::vector<task::Task> tasks;
  std::vector<decision::Decision> decisions;
  std::vector<hook::Hook> hooks;
  std::vector<context_node::ContextNode> context_nodes;
  std::vector<context_edge::ContextEdge> context_edges;
  std::vector<file_mapping::FileMapping> file_mappings;
};

struct RestoreOutcome {
  std::vector<std::string> removed_projects;  // ids of the projects the restore deleted
  std::vector<std::string> skipped_hooks;     // ids of the hooks not restored
};

Result<ProjectState> parse_project_state(std::string_view text);

// Whether a hook's action holds a control character other than the tab (U+0000-U+0008,
// U+000A-U+001F, U+007F-U+009F).
bool has_control_character(std::string_view text);

// requires: main lock, then version lock.
Result<RestoreOutcome> restore_project_state(Connection& main_db, Connection& version_db, int64_t snapshot_id,
                                             const ProjectState& state);

void set_restore_pause_hook(std::function<void(std::string_view phase)> hook);

// requires: main lock, then version lock.
Result<RestoreOutcome> restore_from_snapshot(Connection& main_db, Connection& version_db, int64_t snapshot_id);

}  // namespace quorvane::db::rollback
