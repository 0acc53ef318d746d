// Whole planning-state snapshots: the ProjectState document and the two snapshots the
// application takes by itself.
//
// collect_records hands every record of the main database's planning state to a sink in
// document order: every project (oldest first), then the phases, tasks, decisions, hooks,
// context nodes, context edges and file mappings, each member holding each project's rows in
// turn (tasks phase by phase, hooks by priority, then age), each record in its own compact
// JSON form (the nodes, edges and mappings written straight from their rows, byte for byte
// that form: db/auto_snapshot_json.h). An edge comes once, where the first of its two nodes
// lists it. A project's MCP token is written as the empty text: no token goes into history. An
// edge that cannot be read is left out, and so are the other edges of its nodes at those nodes
// (they still come at their other node); a failed read of the edges leaves every project
// without any; any other read failure ends the collection with its error, and so does text that
// is not UTF-8 (a Serialization error). Nodes and mappings are read row by row, never held
// whole; the edges are read in one pass over their table and held as text until the last one is
// read. collect_project_state writes the same records as one compact JSON object with the eight
// arrays in that order; collect_parts writes them as shared parts (db/snapshot_store.h) through
// `sink` and answers the snapshot row's text.
//
// The caller gives one consistent state: a read transaction of its own (WAL keeps it apart
// from writers), or the main database's lock for the whole call. With a `helper`, a second
// connection whose read transaction holds that same state (both begun while no write could
// commit), the edges and mappings are read on a thread of their own while the nodes are read;
// a failure comes out as it would without one. collect_records holds them as text until the
// nodes are written. collect_parts instead cuts, hashes and hands their parts on the helper's
// thread as they are read, so that they are kept while the nodes are still read; the row and
// the parts are those it gives without one, and its sink is called from both threads, one call
// at a time.
//
// Storing: store_parts_snapshot stores a collected part list with its trigger and label, except
// that with `skip_unchanged` it stores nothing (and answers none) when the newest snapshot is
// the same part list, i.e. nothing changed since. events_since_newest_snapshot counts the
// version events stamped strictly after the newest snapshot (every event when there is none,
// or when it cannot be read): a snapshot is due at kSnapshotEventThreshold.
// create_milestone_snapshot and check_event_count_snapshot do a whole snapshot in the caller's
// thread with both connections held (the main database's taken first); the application takes
// its snapshots off the write path instead (snapshot/snapshot_taker.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/snapshot_store.h"
#include "db/sqlite.h"

namespace quorvane::db::auto_snapshot {

inline constexpr int64_t kSnapshotEventThreshold = 50;
inline constexpr std::string_view kAutoSnapshotLabel = "auto: event threshold reached";

// member: index into snapshot_store::kMembers; id: the record's id; json: its compact JSON form.
using RecordSink = std::function<Status(int member, std::string_view id, std::string_view json)>;

// requires: main lock, or main read inside a read transaction (one consistent state); `helper` a second main
//   read in the same state.
Status collect_records(Connection& main_db, const RecordSink& sink);
Status collect_records(Connection& main_db, Connection* helper, const RecordSink& sink);

// requires: as collect_records.
Result<std::string> collect_project_state(Connection& main_db);

// requires: as collect_records.
Result<std::string> collect_parts(Connection& main_db, const snapshot_store::PartSink& sink);
Result<std::string> collect_parts(Connection& main_db, Connection* helper, const snapshot_store::PartSink& sink);

// requires: version read.
Result<int64_t> events_since_newest_snapshot(Connection& version_db);

// requires: version lock.
Result<std::optional<int64_t>> store_parts_snapshot(Connection& version_db, const std::string& part_list,
                                                    std::string_view trigger, const std::optional<std::string>& label,
                                                    bool skip_unchanged);

// requires: main lock, then version lock.
Result<int64_t> create_milestone_snapshot(Connection& main_db, Connection& version_db, const std::string& label);

// requires: main lock, then version lock.
Result<std::optional<int64_t>> check_event_count_snapshot(Connection& main_db, Connection& version_db);

}  // namespace quorvane::db::auto_snapshot
