// Applying an import: a scan's accepted and edited findings become the project's context graph.
//
// apply_accepted_items (main and version connections, both locked by the caller; scan id;
// project id) reads the scan's "accepted" then "edited" items and, in one transaction: removes
// what orphaned items name (their matching mappings; the node too unless it keeps another
// mapping or is a synthetic spec node); creates or updates one node per finding (spec → "spec",
// the other known categories → "standard") found by its source path's mapping, else, without a
// path, by its title at project level, with one mapping per new node and one version event per
// node ("create"/"update", actor "system"; held in a transaction of the version database that
// commits after the graph's, so a failed apply records nothing, and a lost record after the
// graph committed is only logged); content the injection scan blocks is stored as an
// inert placeholder and reported in nodes_skipped and skipped_reasons (at most 50); collects
// tech_stack findings into the project's tech stack list (see merge_tech_stack); turns relationship
// findings into edges between nodes named by from/to (kinds mapped by relationship_kind_to_edge;
// unmappable kinds, missing nodes, self-edges and duplicates are skipped with a warning); and
// marks the project's oldest repository connection "complete". After the commit come the
// post-import steps, each only logged on failure: decisions from the accepted documents, the
// project's empty fields from them, hooks seeded (inactive, listed in seeded_hooks) from the
// repository's Claude settings, and the spec nodes' sync. A scan of another project is refused
// (400) before anything is written.
//
// apply_items, POST /import/apply: ApplyItemsRequest → 200 ApplyResult. Locks main then version
// database for the apply; offers a topology derive request (trigger "apply") without waiting (a
// full queue only warns); releases the locks; makes the project's back-fill (envelope contents
// unwrapped, the search index rebuilt where it differs) as the start-up one does, read without the
// lock and written in short steps; with a repository connection takes the drift baseline: the walk
// and the digests run with no lock held (they read the whole repository), then the main lock is
// taken again only to replace the project's baseline rows (a failure of either is only logged);
// refreshes the session digest in the repository root; starts the background enforcement derivation
// with the request's bearer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/http.h"
#include "app/state.h"
#include "core/error.h"
#include "db/fs_snapshot.h"
#include "db/hook.h"
#include "api/handlers/import_enforcement.h"
#include "db/sqlite.h"

namespace quorvane::api::handlers::project_import {

inline constexpr std::size_t kMaxSkippedReasons = 50;

struct ApplyItemsRequest {
  static constexpr std::string_view kRecordName = "ApplyItemsRequest";
  std::string project_id;
  std::string scan_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("scan_id", scan_id);
  }
};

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
nlohmann::ordered_json to_json(const ApplyResult& result);

// The node type of an item category; none for tech_stack, relationship and orphaned, which are
// not nodes. Unknown categories become "standard" with a warning.
std::optional<std::string> category_to_node_type(std::string_view category);
// The edge relationship of a relationship finding's kind (ASCII case ignored), or none.
std::optional<std::string> relationship_kind_to_edge(std::string_view kind);

// The project's new tech_stack text after an apply, or none to leave it untouched: always the
// list every reader reads, the scan's entries merged into the stored stack without losing the
// user's entries or listing one twice (ingest::tech_stack_list::merge_detected).
std::optional<std::string> merge_tech_stack(std::string_view current, const std::vector<nlohmann::json>& entries);

// Replacements for apply's steps, for tests; an empty member runs the real step.
// walk_drift_baseline walks and digests the repository for the drift baseline
// (drift::baseline::walk_baseline_entries); it is called with no database lock held.
struct ApplySteps {
  std::function<Result<std::vector<db::fs_snapshot::SnapshotEntry>>(const std::filesystem::path& root)>
      walk_drift_baseline;
  // The enforcement derivation started once the apply is done.
  EnforcementSteps enforcement;
};

std::expected<ApplyResult, errors::ApiError> apply_accepted_items(db::Connection& main_db, db::Connection& version_db,
                                                                  std::string_view scan_id, std::string_view project_id);

Response apply_items(const app::StateHandle& state, Request& request);
// apply_items with steps replaced.
Response apply_items_with(const app::StateHandle& state, Request& request, const ApplySteps& steps);

}  // namespace quorvane::api::handlers::project_import
