// A project's context graph held in memory, so the hooks that run before every tool call of an
// agent resolve a file's bundle and score its drift without reading the database node by node.
//
// A snapshot holds the graph's structure only: each node's id, type, scope, active flag and
// creation time, the "depends_on" edges within the project, and the file mappings compiled into
// a mapping matcher. Contents stay in the database and are read for the nodes a hook delivers,
// so the copy's size does not depend on what the nodes say. A snapshot is a base read in one
// go plus an overlay of the nodes, edges and mappings changed since, re-read one by one through
// the graph's change journal (db::context_graph_change). The overlay is a few layers shared
// between successive snapshots, so an update costs about what it changed, not what changed
// since the base; each layer's mappings are compiled like the base's.
//
// Which state a snapshot describes is told by journal positions: it is current for a reader
// whose position lies between the last change of the project it includes and the position up
// to which the journal shows no later change of the project. Lookups never wait for a build:
//   current_snapshot(conn, project) answers the held snapshot when it is current at the state
//     `conn` reads; brings it up to date when at most kMaxInlineChanges changes of the project
//     followed (reading them on `conn`; one lookup at a time does so, the others wait for it and
//     take its result); and otherwise answers null and has the snapshot read anew on a thread of
//     its own, while the caller reads the database. An overlay past kFoldChanges is folded into a
//     fresh base the same way; a fold read while lookups moved the copy further is brought up to
//     their state from the journal before it replaces the copy. A database without a file (in
//     memory) has no second connection: there the snapshot is read on `conn`.
//   renewed_snapshot(conn, project) is current_snapshot for a caller inside a read transaction
//     that has kept nothing it read: when the held snapshot is newer than that transaction's
//     state, the transaction is ended and begun anew (a newer state) instead of answering null.
//   held_snapshot(conn, project) answers only a snapshot already current at that state (it may
//     check the journal, never reads the graph): for the network threads.
//   snapshot_for(conn, project) is current_snapshot, reading the snapshot on `conn` when none is
//     held or it cannot be brought up to date.
// They answer null, and the caller reads the database as before, when: the database has no
// journal; the project has neither nodes nor mappings; a row could not be read (not retried
// until the journal moves); or the reader's state is older than the held snapshot's.
//
// resolve(scope) answers the nodes of what resolver::resolve_context_bundle answers on that
// state, grouped, in bundle order, without contents; drift(declared, path) what
// drift::score_drift answers. Both answer none when a node governing the file lies outside the
// project (a mapping may name any node): the caller then asks the database.
//
// The parts of a copy (its base and its layers) are freed on a thread of their own once the last
// holder lets them go, so neither a hook nor the cache's mutex waits for a whole graph's memory
// to be given back; release_idle waits for that thread before it returns memory to the system.
//
// Snapshots are cached per database file and project: at most kMaxProjects of them and
// kMaxCacheBytes of estimated memory, the least recently used going first. release_idle drops
// those not used within kIdleRelease, and the compiled mappings only they held, and hands freed
// memory back to the system; the builder thread runs it every kIdleSweep. wait_for_builds waits until no build is queued or running
// (for tests and benchmarks); set_read_seam holds a read for a test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "context_engine/drift.h"
#include "context_engine/mapping_matcher.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::graph_snapshot {

inline constexpr std::size_t kMaxProjects = 8;
inline constexpr std::size_t kMaxCacheBytes = std::size_t{384} << 20;
inline constexpr std::size_t kMaxInlineChanges = 4096;
inline constexpr std::size_t kFoldChanges = 2048;
inline constexpr std::chrono::seconds kIdleRelease{300};
inline constexpr std::chrono::seconds kIdleSweep{30};

// What the resolution and the drift scoring look at of a node.
struct NodeShape {
  std::string id;
  std::string type;
  std::string scope_level;
  std::string scope_name;
  std::string created_at;
  bool active = true;
  int64_t row = 0;  // the node's rowid, so a reader of its content descends one tree, not two
};

// A bundle without contents: the nodes' ids, each list in bundle order.
struct BundleIds {
  std::vector<std::string> rules;
  std::vector<std::string> specs;
  std::vector<std::string> standards;

  bool operator==(const BundleIds&) const = default;
};

// A node of a bundle as the snapshot holds it: its id and its rowid, valid while the snapshot
// lives.
struct NodeRef {
  std::string_view id;
  int64_t row = 0;
};

// A bundle's nodes, each list in bundle order, as BundleIds names them.
struct BundleNodes {
  std::vector<NodeRef> rules;
  std::vector<NodeRef> specs;
  std::vector<NodeRef> standards;
};

class GraphSnapshot {
 public:
  std::optional<BundleIds> resolve(std::string_view scope) const;
  std::optional<drift::DriftLevel> drift(std::string_view declared_scope, std::string_view file_path) const;

  // The nodes governing one file, matched once for both of a hook's questions; valid while the
  // snapshot lives. file_bundle and file_drift answer what resolve of its file scope and drift
  // for its path answer.
  class Governing {
   public:
    std::size_t size() const { return nodes_.size(); }

   private:
    friend class GraphSnapshot;
    std::vector<const NodeShape*> nodes_;
  };
  std::optional<Governing> governing_of(std::string_view file_path) const;
  BundleIds file_bundle(const Governing& governing) const;
  BundleNodes file_bundle_nodes(const Governing& governing) const;
  drift::DriftLevel file_drift(std::string_view declared_scope, const Governing& governing) const;

  // The journal position of the state it was read at.
  int64_t position() const { return position_; }
  std::size_t overlay_size() const;
  std::size_t approximate_bytes() const;
  mapping_matcher::MappingMatcher::Stats matcher_stats() const;

  // Reads the project's graph on `conn` inside one read transaction (its own, unless `conn` is
  // already in one). `previous` lends its compiled mappings. Null when the project has neither
  // nodes nor mappings, or the database has no journal.
  static Result<std::shared_ptr<const GraphSnapshot>> read(db::Connection& conn, std::string_view project_id,
                                                           const GraphSnapshot* previous = nullptr);

  struct Base;
  struct Layer;
  struct Overlay;
  struct EdgeShape;

 private:
  friend struct Access;
  GraphSnapshot() = default;

  // The node's form in the newest change layer that holds its id (null: gone there); none when
  // no layer holds it.
  std::optional<const NodeShape*> in_layers(std::string_view id) const;
  const NodeShape* find(std::string_view id) const;
  // find of a node of the base: its current form, without looking it up in the base.
  const NodeShape* find_from_base(const NodeShape& node) const;
  std::vector<const NodeShape*> group(std::string_view level, std::string_view name) const;
  std::vector<const NodeShape*> neighbours(const NodeShape& node) const;
  // The file's governing nodes, in the order of their oldest matching mapping; none when one is
  // not in the project.
  std::optional<std::vector<const NodeShape*>> governing(std::string_view file_path) const;
  class Collected;
  // The bundle of the nodes collected so far, the groups of `names` and of the project, then one
  // hop from each.
  BundleNodes bundle_from(Collected& collected, const std::vector<std::string_view>& names) const;

  std::shared_ptr<const Base> base_;
  std::shared_ptr<const Overlay> overlay_;
  int64_t position_ = 0;
  int64_t valid_from_ = 0;  // the journal position of the last change it includes
  mutable std::atomic<int64_t> verified_{0};  // no change of the project up to here
};

std::shared_ptr<const GraphSnapshot> current_snapshot(db::Connection& conn, std::string_view project_id);
std::shared_ptr<const GraphSnapshot> renewed_snapshot(db::Connection& conn, std::string_view project_id);
std::shared_ptr<const GraphSnapshot> held_snapshot(db::Connection& conn, std::string_view project_id);
std::shared_ptr<const GraphSnapshot> snapshot_for(db::Connection& conn, std::string_view project_id);

// For a writer that has just committed a change of the project's graph, on its own connection
// (outside any transaction): brings the held copy up to the state now committed, as a lookup
// would, so the hooks that follow find it current without leaving their network thread. Only
// a copy already held is brought up to date, and not past kMaxInlineChanges changes (the
// lookups then do as they always do); it builds nothing and does not count as a use.
void refresh_held(db::Connection& conn, std::string_view project_id);

// Drops the snapshots last used before `now - kIdleRelease` (all of them with `everything`),
// closes the builder's idle connections and returns freed memory to the system.
void release_idle(std::chrono::steady_clock::time_point now, bool everything = false);
void wait_for_builds();

// For tests: runs on the builder's thread after each read of a whole graph, before the read is
// brought up to the state the held copy reached meanwhile. Empty (the default) runs nothing.
void set_read_seam(std::function<void()> seam);
// For tests: runs on the thread that frees let-go copies, before it frees a batch of them.
void set_free_seam(std::function<void()> seam);

}  // namespace quorvane::context_engine::graph_snapshot
