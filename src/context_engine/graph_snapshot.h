// A project's context graph held in memory, so the hooks that run before every tool call of an
// agent resolve a file's bundle and score its drift without reading the database node by node.
//
// resolve(scope) answers the nodes of what resolver::resolve_context_bundle answers on that
// state, grouped, in bundle order, without contents; drift(declared, path) what
// drift::score_drift answers. Both answer none when a node governing the file lies outside the
// project (a mapping may name any node): the caller then asks the database.
//
// This header is the one callers include. The copy's parts, each with its own contract:
//   graph_snapshot_shapes.h  what a copy keeps of a node, and a bundle without contents;
//   graph_snapshot_base.h    the base: the whole graph as one read finds it;
//   graph_snapshot_layers.h  the change layers over a base, and their merging;
//   graph_snapshot_reaper.h  the thread that frees the parts let go;
//   graph_snapshot_cache.h   the cache per database and project, its builder thread, and the
//                            lookups (current_snapshot and the others) that answer from it.
// This one's source answers the questions (resolve, drift) over a base and its layers.
// How it does this, and why: NOTES.md beside this file ("Graph copies").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context_engine/drift.h"
#include "context_engine/graph_snapshot_cache.h"
#include "context_engine/graph_snapshot_reaper.h"
#include "context_engine/graph_snapshot_shapes.h"
#include "context_engine/mapping_matcher.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::graph_snapshot {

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
  // What drift::read_drift reads for the file (its governing scopes, and the scopes one
  // "depends_on" edge from the declared scope); file_drift is drift::drift_from over them.
  drift::DriftReads file_drift_reads(std::string_view declared_scope, const Governing& governing) const;
  // What drift::project_scope_names reads on the same state: every node's scope name below
  // project level (inactive nodes too), sorted, each once. A snapshot read whole works them out
  // as it is read; one that follows another by a few changes carries the other's list, changed
  // only where a changed node's scope was or now is (shared, not copied, when no name came or
  // went). Otherwise they are worked out on the first call. Kept while the snapshot lives.
  const std::vector<std::string>& scope_names() const;
  std::shared_ptr<const std::vector<std::string>> shared_scope_names() const;

  // The journal position of the state it was read at.
  int64_t position() const { return position_; }
  std::size_t overlay_size() const;
  // The rows it holds: the base's nodes, edges and mappings, and the overlay's entries.
  std::size_t rows() const;
  std::size_t approximate_bytes() const;
  mapping_matcher::MappingMatcher::Stats matcher_stats() const;

  // Reads the project's graph on `conn` inside one read transaction (its own, unless `conn` is
  // already in one). `previous` lends its compiled mappings. Null when the project has neither
  // nodes nor mappings, or the database has no journal.
  // requires: main read.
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
  // The same appended to `out`.
  void add_neighbours(const NodeShape& node, std::vector<const NodeShape*>& out) const;
  // The file's governing nodes, in the order of their oldest matching mapping; none when one is
  // not in the project.
  std::optional<std::vector<const NodeShape*>> governing(std::string_view file_path) const;
  class Collected;
  // The bundle of the nodes collected so far, the groups of `names` and of the project, then one
  // hop from each.
  BundleNodes bundle_from(Collected& collected, const std::vector<std::string_view>& names) const;
  // The names, and the levels below project level that any group of the snapshot is at.
  std::pair<std::vector<std::string>, std::vector<std::string>> collect_scope_names() const;
  // The names of `from` carried over to this snapshot, which follows it by the changes whose
  // nodes' groups (as group_key gives them, before and after) are `touched`. Nothing is done when
  // `from` has not worked its names out.
  void carry_scope_names(const GraphSnapshot& from, const std::vector<std::string>& touched) const;

  std::shared_ptr<const Base> base_;
  std::shared_ptr<const Overlay> overlay_;
  int64_t position_ = 0;
  int64_t valid_from_ = 0;  // the journal position of the last change it includes
  mutable std::atomic<int64_t> verified_{0};  // no change of the project up to here
  mutable std::once_flag scope_names_once_;
  mutable std::atomic<bool> scope_names_ready_{false};
  mutable std::shared_ptr<const std::vector<std::string>> scope_names_;
  mutable std::vector<std::string> scope_levels_;
};

}  // namespace quorvane::context_engine::graph_snapshot
