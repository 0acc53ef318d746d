// A full drift check of one project: everything the five detectors need is read from the
// database under its lock, then the repository is walked and read without it, and the
// aggregator builds the report.
//
// load_state reads, in order, the project, its oldest repository connection ("project has no
// repo_connection" without one, hinted as a conflict), its tech_stack, constraints and non_goals
// JSON texts (a text that is not JSON is a Serialization error), its decisions (oldest first, in
// their JSON form), the first phase in phase order whose status is "active", and its baseline
// (absent without rows); the caller holds the lock. run_loaded walks the repository (repo_files),
// computes the files changed since the baseline, reads at most kMaxSourceFiles source files
// (read_source_files) and the manifests, and aggregates; without a baseline the last diagnostic is
// the "engine" one naming POST /drift/baseline. run_drift_check does both, holding the main
// database's lock only while loading. The report carries no id, trigger or acknowledgement; the
// caller stores it.
//
// read_source_files takes, in byte order of path, files whose extension is not skipped, that
// are regular files under the real root of at most kMaxSourceFileBytes and valid UTF-8, until
// kMaxSourceFiles are taken; files that fail a test do not count.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/drift_baseline.h"
#include "db/project.h"
#include "db/sqlite.h"
#include "drift/constraint.h"
#include "drift/phase.h"
#include "db/drift_types.h"
#include "app/state_handle.h"

namespace quorvane::workflows::drift::orchestrator {

inline constexpr std::size_t kMaxSourceFiles = 1000;
inline constexpr std::size_t kMaxSourceFileBytes = 512000;

inline constexpr std::string_view kNoBaselineMessage =
    "no drift baseline set \u2014 scope and phase detectors evaluated 0 files; set one via POST /drift/baseline";

// The spec of a project as the detectors read it.
struct SpecFields {
  nlohmann::json tech_stack;
  nlohmann::json constraints;
  nlohmann::json non_goals;
  nlohmann::json decisions;
  std::optional<quorvane::drift::phase::ActivePhase> active_phase;
};

struct LoadedDriftState {
  std::string project_id;
  std::string repo_root;
  std::optional<quorvane::drift::phase::ActivePhase> active_phase;
  nlohmann::json tech_stack;
  nlohmann::json constraints;
  nlohmann::json non_goals;
  nlohmann::json decisions;
  std::optional<db::drift_baseline::BaselineMap> baseline;
};

// The project's spec fields, decisions and active phase (shared with the per-change check).
// requires: main read (load_state too).
Result<SpecFields> load_spec_fields(db::Connection& conn, const db::project::Project& project);

Result<LoadedDriftState> load_state(db::Connection& conn, std::string_view project_id);

Result<db::drift_types::DriftReport> run_loaded(const LoadedDriftState& state);

Result<db::drift_types::DriftReport> run_drift_check(const app::StateHandle& state, const std::string& project_id);

std::vector<quorvane::drift::constraint::SourceFile> read_source_files(const std::filesystem::path& root, std::vector<std::string> paths);

}  // namespace quorvane::workflows::drift::orchestrator
