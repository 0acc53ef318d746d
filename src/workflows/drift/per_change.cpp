/*
 * Checks one changed file against the project's spec and turns the findings into JSON and back
 * into a stored report. detect_changed_entries loads the spec and root under the lock, releases
 * it, then hands both to detect_in_file, which picks detectors by the kind of file.
 * detect_for_changed_file converts the entries to JSON, and insert_per_change_report parses that
 * form again before storing it, so the two must agree on it.
 */
#include "workflows/drift/per_change.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/state.h"
#include "core/utf8_lossy.h"
#include "db/drift_report.h"
#include "db/project.h"
#include "db/project_import.h"
#include "drift/constraint.h"
#include "drift/decision.h"
#include "drift/manifest_paths.h"
#include "drift/manifests.h"
#include "drift/phase.h"
#include "drift/scope.h"
#include "drift/tech_stack.h"
#include "repo/repo_root.h"
#include "workflows/drift/orchestrator.h"

namespace quorvane::workflows::drift::per_change {

namespace {

// Takes over the entries alone, in order, so findings are listed in the order the detectors run.
void append(std::vector<db::drift_types::DriftEntry>& to, db::drift_types::DetectorOutput&& output) {
  for (auto& entry : output.entries) to.push_back(std::move(entry));
}

// The changed file's text when it may be searched: a regular file under the real root, at most
// the limit, valid UTF-8.
std::optional<std::string> read_changed_file(const std::filesystem::path& root, const std::string& path) {
  const repo::RepoRoot repo(root, 0);
  // The extra byte tells a file of exactly the limit, which is accepted, from a longer one, which
  // would otherwise look the same once cut.
  auto bytes = repo.read_prefix((root / path).string(), kMaxChangedFileBytes + 1);
  if (!bytes || !bytes->complete || bytes->data.size() > kMaxChangedFileBytes) return std::nullopt;
  if (!core::utf8::is_utf8(bytes->data)) return std::nullopt;
  return std::move(bytes->data);
}

}  // namespace

// Compares what follows the last dot of the file name, case-sensitively. "a/b.tar.gz" gives "gz"
// and is skipped; "logo.PNG" is not.
bool skip_extension(std::string_view relative_path) {
  // Directories are cut off first, so a dot in one does not count: "v1.so/readme" is judged as
  // "readme".
  std::string_view name = relative_path.substr(relative_path.rfind('/') == std::string_view::npos
                                                   ? 0
                                                   : relative_path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // A name with no dot, or only a leading one such as ".lock", has no extension and is not
  // skipped.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  return std::find(SKIP_EXTENSIONS.begin(), SKIP_EXTENSIONS.end(), extension) != SKIP_EXTENSIONS.end();
}

Result<workflows::drift::orchestrator::SpecFields> load_spec(db::Connection& conn, const std::string& project_id) {
  auto project = db::project::get_project(conn, project_id);
  if (!project) return fail(project.error());
  return workflows::drift::orchestrator::load_spec_fields(conn, *project);
}

// Scope and phase need only the path, so they run for every file, even one that can no longer be
// read. The constraint and manifest checks are independent of each other, and a file may get both,
// one or neither.
Result<FileCheck> detect_in_file(const workflows::drift::orchestrator::SpecFields& spec, const std::filesystem::path& root,
                                 const std::string& file_path, std::optional<change_tracking::file_watcher::TreeStamp> stamp) {
  const std::vector<std::string> paths = {file_path};
  FileCheck out;
  append(out.entries, quorvane::drift::scope::detect(spec.non_goals, paths));
  append(out.entries, quorvane::drift::phase::detect(spec.active_phase, paths));
  if (!skip_extension(file_path)) {
    // text stays empty when the file was skipped or refused, which differs from an empty file:
    // that one holds an empty string and is still searched.
    out.text = read_changed_file(root, file_path);
    if (out.text) append(out.entries, quorvane::drift::constraint::detect(spec.constraints, {{file_path, *out.text}}));
  }
  // Tested apart from the extension, so a manifest whose extension is skipped is still checked
  // here. The detectors get the manifests found for the root, not just the changed one. If listing
  // them fails, the whole call fails and the findings gathered above are lost.
  if (quorvane::drift::manifests::is_manifest_path(file_path)) {
    auto paths = quorvane::drift::manifest_paths::manifest_paths(root, stamp, file_path);
    if (!paths) return fail(paths.error());
    const auto parsed = quorvane::drift::manifests::read_and_parse(root, *paths);
    append(out.entries, quorvane::drift::tech_stack::detect(spec.tech_stack, parsed));
    append(out.entries, quorvane::drift::decision::detect(spec.decisions, parsed));
  }
  return out;
}

Result<std::vector<db::drift_types::DriftEntry>> detect_changed_entries(const app::StateHandle& state,
                                                               const std::string& project_id,
                                                               const std::string& file_path) {
  // Declared outside the block so that both outlive the lock, which is released before any file is
  // read.
  workflows::drift::orchestrator::SpecFields spec;
  std::string root_text;
  {
    auto conn = state->db->lock();
    auto loaded = load_spec(*conn, project_id);
    if (!loaded) return fail(loaded.error());
    spec = std::move(*loaded);
    auto connection = db::project_import::get_repo_connection_by_project(*conn, project_id);
    if (!connection) return fail(connection.error());
    // No connection is a success with no findings here, unlike load_state, which answers the same
    // case with a conflict.
    if (!*connection) return std::vector<db::drift_types::DriftEntry>{};
    root_text = (*connection)->path;
  }
  const std::filesystem::path root(root_text);
  auto checked = detect_in_file(spec, root, file_path, state->watcher_manager->tree_stamp(root));
  if (!checked) return fail(checked.error());
  return std::move(checked->entries);
}

Result<std::vector<nlohmann::ordered_json>> detect_for_changed_file(const app::StateHandle& state,
                                                                const std::string& project_id,
                                                                const std::string& file_path) {
  auto entries = detect_changed_entries(state, project_id, file_path);
  if (!entries) return fail(entries.error());
  std::vector<nlohmann::ordered_json> out;
  out.reserve(entries->size());
  for (const auto& entry : *entries) out.push_back(db::drift_types::entry_json(entry));
  return out;
}

// Every entry is parsed before the insert, so one malformed entry fails the call with nothing
// stored. An empty list is not turned away: insert_report is still called, so a caller wanting no
// empty reports must test first.
Status insert_per_change_report(db::Connection& main_db, const std::string& project_id,
                                const std::vector<nlohmann::ordered_json>& entries) {
  db::drift_types::DriftReport report;
  report.project_id = project_id;
  report.generated_at = db::drift_types::now_generated_at();
  for (const auto& value : entries) {
    auto entry = db::drift_types::entry_from_json(nlohmann::json(value));
    if (!entry) return fail(entry.error());
    report.entries.push_back(std::move(*entry));
  }
  auto id = db::drift_report::insert_report(main_db, report, "per_change");
  if (!id) return fail(id.error());
  return {};
}

}  // namespace quorvane::workflows::drift::per_change
