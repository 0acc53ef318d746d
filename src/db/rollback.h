// Restoring the planning state of the main database from a snapshot's ProjectState document.
//
// parse_project_state reads the document; every failure is a Serialization error naming its
// place and ending " at line L column C". restore_project_state replaces the planning state
// with it and writes one "restore" version event per project, both databases committing only
// together: a failure leaves both as they were. restore_from_snapshot fetches the snapshot
// ("snapshot not found: {}") and restores it. plan_restore decides most of a restore's writes on
// a read connection, so that the restore holds the main database only for the rest.
// set_restore_pause_hook is for tests.
// How it does this, and why: NOTES.md beside this file ("Restoring a snapshot").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/file_mapping.h"
#include "db/hook.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/search.h"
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

// The document's text a piece at a time: each call answers the next piece, the empty text at
// its end.
using NextPiece = std::function<Result<std::string>()>;
// The document's whole text, read again.
using WholeText = std::function<Result<std::string>()>;

// parse_project_state's answer for the document `next` hands over, read as it comes: beside the
// records read, no more of it is held than one piece of its text and one record's tree. A
// document this refuses is read again whole through `whole` and answered by
// parse_project_state, so that every refusal names its cause and place as that does; a failure
// of `next` or `whole` is answered as it is.
Result<ProjectState> read_project_state(const NextPiece& next, const WholeText& whole);

// Whether a hook's action holds a control character other than the tab (U+0000-U+0008,
// U+000A-U+001F, U+007F-U+009F).
bool has_control_character(std::string_view text);

// The rows of the context graph's tables (context_node, context_edge, file_mapping) written
// through one connection while it is watched: start() and stop() run while the caller holds that
// connection, and a watch is stopped before it goes. Every write through the connection meanwhile
// is seen, those of triggers and cascades included; one rolled back afterwards is seen too. One
// watch at a time: a watch started while another watches the connection answers overflowed.
struct ChangedRows {
  std::unordered_set<int64_t> nodes, edges, mappings;  // rowids
  bool overflowed = false;  // too many to keep: none of them can be told
};
class RowWatch {
 public:
  RowWatch() = default;
  RowWatch(const RowWatch&) = delete;
  RowWatch& operator=(const RowWatch&) = delete;
  ~RowWatch();
  void start(Connection& conn);
  ChangedRows stop();

 private:
  static void seen(void* self, int op, const char* database, const char* table, sqlite3_int64 rowid);
  Connection* conn_ = nullptr;
  void (*previous_)(void*, int, const char*, const char*, sqlite3_int64) = nullptr;
  void* previous_arg_ = nullptr;
  ChangedRows rows_;
};

// What a restore decides before it holds the main database, read on another connection from one
// committed state of it: for the graph's tables, which of the document's rows already hold their
// values and which rows the document does not hold; and for each restored project that exists,
// which of its search rows a rebuild would write. restore_project_state trusts those decisions
// only for the rows no write touched since (`changed`, from a RowWatch started on the writing
// connection before that state was read, and stopped once it holds it again), and decides the
// others as it does without a plan, so that it leaves what it would leave without one.
struct RestorePlan {
  struct Table {
    std::vector<bool> unchanged;                           // by the record's place in its list
    std::vector<std::pair<int64_t, std::size_t>> place_of_row;  // (rowid, place) of the rows it holds, sorted
    std::vector<std::string> doomed;                        // ids of the rows it does not hold
    std::unordered_set<std::string> keep;                   // the keys of the rows it holds
  };
  Table nodes, edges, mappings;
  std::vector<search::ReindexPlan> reindex;
  ChangedRows changed;
};

// A read-only connection of its own on the database file at `path` for a plan's reads, its schema
// read already (so the read transaction begun with the watch costs nothing more); none when it
// cannot be opened or read.
std::optional<Connection> open_plan_reader(const std::string& path);

// requires: a read transaction of its own on `read_db`, begun with the watch.
Result<RestorePlan> plan_restore(Connection& read_db, const ProjectState& state);

// requires: main lock, then version lock. With a plan, the writes it decided are left out.
Result<RestoreOutcome> restore_project_state(Connection& main_db, Connection& version_db, int64_t snapshot_id,
                                             const ProjectState& state, const RestorePlan* plan = nullptr);

void set_restore_pause_hook(std::function<void(std::string_view phase)> hook);

// requires: main lock, then version lock.
Result<RestoreOutcome> restore_from_snapshot(Connection& main_db, Connection& version_db, int64_t snapshot_id);

}  // namespace quorvane::db::rollback
