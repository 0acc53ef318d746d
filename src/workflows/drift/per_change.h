// The drift check of one changed file of the active project, run by change tracking's
// consumer the moment the change has been classified.
//
// detect_changed_entries loads the project's spec (as the full check, without the baseline)
// under the main database's lock and releases it before touching any file; a project without a
// repository connection has no per-change drift (empty, no error). It then runs, on the one
// path: scope, phase, the constraint detector when the extension is not skipped and the file
// is a regular file under the real root of at most 512000 bytes of UTF-8, and, only when the
// path is a dependency manifest, the tech-stack and decision detectors over every manifest of
// the repository (found by a walk, or as a walk of the same tree shape found them: see
// detect_in_file; a walk error then fails the call). Entries come in that detector order; no
// cap, no ordering, no diagnostics.
//
// detect_for_changed_file and insert_per_change_report are the two steps change tracking's
// consumer calls: the same findings in their JSON form, and their storage as a "per_change"
// report (empty diagnostics, zero coverage, no baseline) under the lock the consumer holds.
//
// The hooks run the same check on a file an agent has just changed, in two steps so no lock is
// held while files are read: load_spec on a connection (the project's spec fields, as loaded
// here), then detect_in_file on the project's root. detect_in_file gives the entries and the
// file's text when it was read for the constraint check (a regular file under the real root).
//
// skip_extension: true when the text after the last "." of the final path component (a
// component whose only dot leads it has none) is one of SKIP_EXTENSIONS, case-sensitively.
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
