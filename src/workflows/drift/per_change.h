// The drift check of one changed file of the active project, run by change tracking's
// consumer the moment the change has been classified.
//
// detect_changed_entries runs the detectors on the one changed path, reading the spec under the
// main lock and the files without it; a project without a repository connection has no
// per-change drift. detect_for_changed_file and insert_per_change_report are the consumer's two
// steps; load_spec and detect_in_file the hooks' two. skip_extension tells the extensions the
// constraint check skips.
// How it does this, and why: NOTES.md beside this file ("Per-change drift check").
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"
#include "workflows/drift/orchestrator.h"
#include "change_tracking/file_watcher.h"
#include "db/drift_types.h"
#include "app/state_handle.h"

namespace quorvane::workflows::drift::per_change {

inline constexpr std::array<std::string_view, 32> SKIP_EXTENSIONS = {
    "lock", "wasm", "exe", "dll", "so",  "dylib", "zip", "tar", "gz",  "bin",   "png", "jpg", "jpeg", "gif", "ico", "svg",
    "pdf",  "mp3",  "mp4", "wav", "webm", "ttf",  "otf", "eot", "woff", "woff2", "pyc", "class", "pdb", "o",  "a",   "rlib"};

inline constexpr std::size_t kMaxChangedFileBytes = 512000;

bool skip_extension(std::string_view relative_path);

Result<std::vector<db::drift_types::DriftEntry>> detect_changed_entries(const app::StateHandle& state,
                                                               const std::string& project_id,
                                                               const std::string& file_path);

// requires: main read.
Result<workflows::drift::orchestrator::SpecFields> load_spec(db::Connection& conn, const std::string& project_id);

struct FileCheck {
  std::vector<db::drift_types::DriftEntry> entries;
  std::optional<std::string> text;  // the file as searched for constraint patterns
};
// `stamp`: the file watcher's stamp of the root, read before the call, so that the manifest
// check reads the manifests a walk of that tree shape found instead of walking again
// (drift/manifest_paths.h); without one the check walks.
Result<FileCheck> detect_in_file(const workflows::drift::orchestrator::SpecFields& spec, const std::filesystem::path& root,
                                 const std::string& file_path,
                                 std::optional<change_tracking::file_watcher::TreeStamp> stamp = std::nullopt);

// The change consumer's two steps.
Result<std::vector<nlohmann::ordered_json>> detect_for_changed_file(const app::StateHandle& state,
                                                                const std::string& project_id,
                                                                const std::string& file_path);
// requires: main lock.
Status insert_per_change_report(db::Connection& main_db, const std::string& project_id,
                                const std::vector<nlohmann::ordered_json>& entries);

}  // namespace quorvane::workflows::drift::per_change
