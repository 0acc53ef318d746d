// A project's context graph held in memory at one committed state, so the hooks that run before
// every tool call of an agent resolve a file's bundle and score its drift without reading the
// database node by node each time.
//
// snapshot_for(conn, project) reads the project's graph stamp (db::context_graph_version) on the
// caller's connection and answers the snapshot built at that stamp, building it from the same
// connection when the stamp has moved. Callers read inside one read transaction, so the stamp
// and everything built from it are one committed state; the stamp changes with every write to
// the project's nodes, edges or mappings, so a snapshot is never used after its graph changed.
// It answers null, and the caller reads the database as before, when: the project has no stamp
// (no nodes and no mappings, or a database without the stamp table); another caller is building
// that project's snapshot right now (a hook does not wait for it); the project's contents
// exceed 64 MB; or a row could not be read (the database path then reports the error itself).
// At most 8 projects are held, the least recently used going first.
//
// resolve(scope) answers what resolver::resolve_context_bundle answers on that state (contents
// in their envelopes), and drift(declared, path) what drift::score_drift answers. Both answer
// none when a node governing the file lies outside the project (a mapping may name any node):
// the caller then asks the database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context_engine/context_bundle.h"
#include "context_engine/drift.h"
#include "context_engine/mapping_matcher.h"
#include "core/error.h"
#include "db/context_node.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::graph_snapshot {

using context_bundle::ContextBundle;

inline constexpr std::size_t kMaxProjects = 8;
inline constexpr std::size_t kMaxContentBytes = std::size_t{64} << 20;

class GraphSnapshot {
 public:
  std::optional<ContextBundle> resolve(std::string_view scope) const;
  std::optional<drift::DriftLevel> drift(std::string_view declared_scope, std::string_view file_path) const;

  // Reads the project's nodes, "depends_on" edges and mappings on `conn`; none when the contents
  // exceed kMaxContentBytes.
  static Result<std::shared_ptr<const GraphSnapshot>> read(db::Connection& conn, std::string_view project_id);

 private:
  GraphSnapshot() = default;
  // The nodes of the file's governing mappings, as indexes; none when one is not in the project.
  std::optional<std::vector<std::size_t>> governing(std::string_view file_path) const;
  const std::vector<std::size_t>& group(std::string_view level, std::string_view name) const;

  std::string project_id_;
  // Oldest first (created_at, then id), contents in their envelopes.
  std::vector<db::context_node::ContextNode> nodes_;
  std::unordered_map<std::string, std::size_t> index_;
  // "level\0name" -> nodes of that scope, oldest first.
  std::unordered_map<std::string, std::vector<std::size_t>> groups_;
  // Per node, the other ends of its "depends_on" edges within the project, either direction,
  // in the edges' order (created_at, then id).
  std::vector<std::vector<std::size_t>> neighbours_;
  std::shared_ptr<const mapping_matcher::MappingMatcher> matcher_;
};

std::shared_ptr<const GraphSnapshot> snapshot_for(db::Connection& conn, std::string_view project_id);

// The snapshot already held at the stamp `conn` reads, or null: never builds one.
std::shared_ptr<const GraphSnapshot> held_snapshot(db::Connection& conn, std::string_view project_id);

}  // namespace quorvane::context_engine::graph_snapshot
