/*
 * Finds the files where programs start by name and place alone, without reading their text.
 * scan_structure starts walk_entry_points at the root, and the walk recurses with one shared
 * descent. A file becomes an item when is_entry_point_name accepts its name and
 * path_within_source_root accepts its folder; the name test runs first because the folder test has
 * to ask the file system.
 */
#include "scan/entry_points.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/utf8_lossy.h"
#include "logging/log.h"
#include "scan/scan_json.h"

namespace quorvane::scan::stages {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 12> kEntryExtensions = {"rs", "ts",  "js",  "py",  "go",   "rb",
                                                               "ex", "tsx", "jsx", "exs", "java", "dart"};
constexpr std::array<std::string_view, 8> kSourceRootManifests = {
    "Cargo.toml", "package.json", "pyproject.toml", "go.mod", "Gemfile", "pom.xml", "mix.exs", "pubspec.yaml"};
constexpr std::array<std::string_view, 4> kSourceDirNames = {"src", "bin", "lib", "cmd"};

}  // namespace

// Stem and extension must both be valid UTF-8 and match exactly: index.ts passes, Index.ts does
// not, and lib.py is refused because lib counts only with rs.
bool is_entry_point_name(std::string_view file_name) {
  auto extension = repo::extension_of(file_name);
  if (!extension || !core::utf8::is_utf8(*extension)) return false;
  std::string_view stem = repo::stem_of(file_name);
  if (!core::utf8::is_utf8(stem)) return false;
  if (std::find(kEntryExtensions.begin(), kEntryExtensions.end(), *extension) == kEntryExtensions.end()) return false;
  if (stem == "main" || stem == "index" || stem == "app") return true;
  return stem == "lib" && *extension == "rs";
}

// Looks only at the file's own folder and, for cmd, one level up: cmd/server/main.go passes
// through its parent's name, while app/views/index.js needs a manifest in views itself.
bool path_within_source_root(const repo::RepoRoot& repo, const fs::path& file) {
  if (!file.has_parent_path()) return false;
  const fs::path dir = file.parent_path();
  for (std::string_view manifest : kSourceRootManifests) {
    if (repo.is_file(dir / manifest)) return true;
  }
  const std::string name = dir.filename().native();
  if (std::find(kSourceDirNames.begin(), kSourceDirNames.end(), name) != kSourceDirNames.end()) return true;
  return dir.has_parent_path() && dir.parent_path().filename() == "cmd";
}

void walk_entry_points(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                       Items& items, std::size_t depth) {
  if (depth > 8) return;
  for (const auto& entry : repo.read_dir_entries(dir, true)) {
    // The name tests come first: they settle most files without the path tests.
    if (!entry.is_dir() && (!entry.is_file() || !is_entry_point_name(entry.name))) continue;
    const std::string& relative = entry.relative;
    // Directories are tested here too, so an excluded folder is dropped with everything below it.
    if (repo::is_ignored(relative, ignore) || repo::is_agent_artifact(relative)) continue;
    if (entry.is_dir()) {
      // step stays alive during the recursive call; a directory that enter refuses is not walked.
      if (auto step = descent.enter(entry)) walk_entry_points(repo, descent, entry.path, ignore, items, depth + 1);
      continue;
    }
    if (!path_within_source_root(repo, entry.path)) continue;
    logging::debug("file processed", {{"file_path", relative}});
    nlohmann::json content = nlohmann::json::object();
    content["path"] = relative;
    items.push_back({"entry_point", relative, repo::lossy_utf8(entry.name), compact_json(content), 1.0});
  }
}

Status scan_structure(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items) {
  repo::Descent descent(repo);
  walk_entry_points(repo, descent, repo.path(), ignore, items, 0);
  logging::info("scan stage complete", {{"stage", "structure"}});
  return {};
}

}  // namespace quorvane::scan::stages
