// The cache of graph snapshots (the in-memory copy of a project's graph the hooks resolve from)
// and the lookups that answer from it. Lookups never wait for a build. Each answers null, and the
// caller reads the database as before, when: the database has no journal; the project has
// neither nodes nor mappings; a row could not be read (not retried until the journal moves); or
// the reader's state is older than the held snapshot's. How a snapshot is known to be current,
// brought up to date, read anew and folded: NOTES.md beside this file.
//
// Snapshots are cached per database file and project: at most kMaxProjects of them and
// kMaxCacheBytes of estimated memory, the least recently used going first. The builder thread
// runs release_idle every kIdleSweep.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace quorvane::context_engine::graph_snapshot {

class GraphSnapshot;

inline constexpr std::size_t kMaxProjects = 8;
inline constexpr std::size_t kMaxCacheBytes = std::size_t{384} << 20;
inline constexpr std::size_t kMaxInlineChanges = 4096;
inline constexpr std::size_t kFoldChanges = 2048;
// A copy unused this long goes, with one sweep's lateness within a minute of the last hook: the
// memory of a large project's graph is not kept for an agent that has stopped. One that pauses
// longer has its next hooks read the database while the copy is read anew: the copy's mapping
// matcher leaves its small index behind (mapping_matcher.h), so those reads find a file's
// governing nodes in a few rows instead of every mapping of the project.
inline constexpr std::chrono::seconds kIdleRelease{45};
inline constexpr std::chrono::seconds kIdleSweep{10};

// The held snapshot when it is current at the state `conn` reads. When few enough changes of the
// project followed (at most as many as the copy holds rows, and never fewer than
// kMaxInlineChanges) it is brought up to date on `conn` first: one lookup at a time does so, the
// others wait for it and take its result. Otherwise null, and the snapshot is read anew on a
// thread of its own while the caller reads the database.
std::shared_ptr<const GraphSnapshot> current_snapshot(db::Connection& conn, std::string_view project_id);
// current_snapshot for a caller inside a read transaction that has kept nothing it read: when
// the held snapshot is newer than that transaction's state, the transaction is ended and begun
// anew (a newer state) instead of answering null.
std::shared_ptr<const GraphSnapshot> renewed_snapshot(db::Connection& conn, std::string_view project_id);
// Only a snapshot already current at `conn`'s state (it may check the journal, never reads the
// graph): for the network threads. Like renewed_snapshot it begins anew, once, a read
// transaction that has kept nothing and is older than the held snapshot.
std::shared_ptr<const GraphSnapshot> held_snapshot(db::Connection& conn, std::string_view project_id);
// current_snapshot, reading the snapshot on `conn` when none is held or it cannot be brought up
// to date.
std::shared_ptr<const GraphSnapshot> snapshot_for(db::Connection& conn, std::string_view project_id);

// For a project about to be used (made the active one, or its start-up back-fill finished):
// the held copy brought up to the state committed now, as current_snapshot does, else read on
// the builder's thread, so that the first hook finds it held instead of reading the database.
// Takes a read transaction of its own on `conn` (a read-only connection of the main database's
// file, outside any transaction); never waits for a read of the whole graph. It counts as a
// use: a copy nobody looks up afterwards goes kIdleRelease later like any other, and nothing
// builds it again until the next call.
void build_ahead(db::Connection& conn, std::string_view project_id);

// For a writer that has just committed a change of the project's graph, on its own connection
// (outside any transaction): brings the held copy up to the state now committed, as a lookup
// would, so the hooks that follow find it current without leaving their network thread. Only
// a copy already held is brought up to date, and not past as many changes as a lookup would
// apply (the lookups then do as they always do); it builds nothing and does not count as a use.
void refresh_held(db::Connection& conn, std::string_view project_id);

// The same for a writer inside its write transaction, once its changes are made and before it
// commits: prepare_held brings the held copy up to the state the transaction holds (its own
// changes included) without publishing it, and publish_prepared publishes it once the commit
// has landed, so that no hook in between finds the copy behind the database and catches it up
// itself. A writer of many rows at once (an import's apply, a project update's constraint
// nodes) pays for applying them here, while the hooks keep answering from the copy of the state
// committed before it. A prepared copy whose transaction did not commit is dropped
// unpublished. Empty when no copy is held, when `conn` is not in a write transaction, or past
// as many changes as a lookup would apply (the lookups then do as they always do). The
// writer's transaction keeps the database's other writers out until its commit, so the state
// it prepared for is the one committed.
//
// In the moment between the commit and the publication, a lookup (a network thread's too) whose
// state holds exactly the writer's changes after the copy's answers the prepared copy: the
// journal's rows of the project since are compared with those the copy took, so a copy whose
// transaction did not commit never answers (at most kPreparedAnswerChanges rows; a larger
// writer's copy does not answer before it is published). A prepared copy holds the copy's update
// gate until it is published or dropped: any other lookup that finds the copy behind then waits
// for the publication instead of applying the writer's changes a second time. So the writer
// publishes (or drops) it on the thread that prepared it, before it lets go of the database, and
// looks nothing up in that project between.
struct PreparedCopy {
  std::string key;
  std::shared_ptr<const GraphSnapshot> snapshot;
  // The gate, held; let go (and the gate with it) when the last holder of this goes.
  std::shared_ptr<void> gate;
};
PreparedCopy prepare_held(db::Connection& conn, std::string_view project_id);
void publish_prepared(PreparedCopy prepared);

// Drops the snapshots last used before `now - kIdleRelease` (all of them with `everything`) and
// the compiled mappings only they held, waits for the reaper to free them, closes the builder's
// idle connections and returns freed memory to the system. Answers whether anything was let go
// (nothing held: nothing done, not even the walk over the allocator's free lists).
bool release_idle(std::chrono::steady_clock::time_point now, bool everything = false);
// For tests and benchmarks: waits until no build is queued or running.
void wait_for_builds();

// For tests: runs on the builder's thread after each read of a whole graph, before the read is
// brought up to the state the held copy reached meanwhile. Empty (the default) runs nothing.
void set_read_seam(std::function<void()> seam);

}  // namespace quorvane::context_engine::graph_snapshot
