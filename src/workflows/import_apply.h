// Applying an import: a scan's accepted and edited findings become the project's context graph.
//
// apply_accepted_items (scan id, project id) writes, in one transaction, the orphans' removal,
// one node per finding with its mapping and version event (the version database commits after
// the graph's), inert placeholders for blocked content (nodes_skipped, skipped_reasons), the tech
// stack, the relationship edges and the connection's "complete" state; then the post-import steps,
// each only logged on failure. Refusals: a scan of another project (import_scan::check_scan_project)
// before anything is written; a store's own error as it is; a failed begin, commit, derivation
// request or version event as an internal error ("version log failed: {error}" for the event).
// requires: main lock and version lock, both held by the caller.
//
// apply_import is the whole apply as the route makes it: apply_accepted_items under both locks
// and, still under them, the topology request offered without waiting (the request itself is
// already kept by the apply's transaction); then, with the locks released, the back-fill, the
// drift baseline, the session digest and the background enforcement derivation with `bearer`.
// Refuses as apply_accepted_items does, and then does none of the steps after it.
// requires: no database lock.
// How it does this, and why: NOTES.md beside this file ("Applying an import").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "core/error.h"
#include "db/fs_snapshot.h"
#include "db/hook.h"
#include "db/sqlite.h"
#include "workflows/import_enforcement.h"

namespace quorvane::workflows::import_apply {

inline constexpr std::size_t kMaxSkippedReasons = 50;

struct ApplyResult {
  uint64_t nodes_created = 0;
  uint64_t nodes_updated = 0;
  uint64_t nodes_deleted = 0;
  uint64_t edges_created = 0;
  uint64_t mappings_created = 0;
  uint64_t mappings_deleted = 0;
  uint64_t nodes_skipped = 0;
  std::vector<std::string> skipped_reasons;
  // The hook records this apply seeded from the repository's Claude settings: all inactive,
  // for the user to review (their commands included) before any of them runs.
  std::vector<db::hook::Hook> seeded_hooks;

  bool operator==(const ApplyResult&) const = default;
};

// The node type of an item category; none for tech_stack, relationship and orphaned, which are
// not nodes. Unknown categories become "standard" with a warning.
std::optional<std::string> category_to_node_type(std::string_view category);
// The edge relationship of a relationship finding's kind (ASCII case ignored), or none.
std::optional<std::string> relationship_kind_to_edge(std::string_view kind);

// The project's new tech_stack text after an apply, or none to leave it untouched: always the
// list every reader reads, the scan's entries merged into the stored stack without losing the
// user's entries or listing one twice (ingest::tech_stack_list::merge_detected).
std::optional<std::string> merge_tech_stack(std::string_view current, const std::vector<nlohmann::json>& entries);

// The inert text stored in place of content the injection scan blocked: the reason's head (up
// to its first ":", trimmed, so the matched phrase is not repeated) and the source path; without
// the path when the path itself is blocked; a fixed text when even that is.
std::string blocked_placeholder(std::string_view reason, std::string_view source_path);

// Replacements for apply_import's steps, for tests; an empty member runs the real step.
// walk_drift_baseline walks and digests the repository for the drift baseline
// (drift::baseline::walk_baseline_entries); it is called with no database lock held.
struct ApplySteps {
  std::function<Result<std::vector<db::fs_snapshot::SnapshotEntry>>(const std::filesystem::path& root)>
      walk_drift_baseline;
  // The enforcement derivation started once the apply is done.
  import_enforcement::EnforcementSteps enforcement;
};

Result<ApplyResult> apply_accepted_items(db::Connection& main_db, db::Connection& version_db, std::string_view scan_id,
                                         std::string_view project_id);

Result<ApplyResult> apply_import(const app::StateHandle& state, const std::string& project_id, const std::string& scan_id,
                                 std::optional<std::string> bearer, const ApplySteps& steps = {});

}  // namespace quorvane::workflows::import_apply
