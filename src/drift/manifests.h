// Dependency manifests of a repository: which files are manifests, in which order they count,
// reading them and merging their dependency maps.
//
// is_manifest_path is true when the path's final component (after the last "/", a trailing "/"
// ignored) is exactly one of Cargo.toml, pyproject.toml, package.json, requirements.txt,
// build.gradle, build.gradle.kts. discover_manifest_paths keeps the manifests among the paths,
// ordered by depth (number of "/" once backslashes count as "/") and then byte-wise, at most
// kMaxManifests. read_and_parse reads each path under the root (only regular files whose real
// path stays under the real root; a file that cannot be read or is not UTF-8 is left out) and
// parses it by its name; a readable manifest yielding nothing still appears, with an empty map.
// merge_deps lets the first manifest of the list that names a dependency supply its version
// and path. Nothing here fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::drift::manifests {

inline constexpr std::size_t kMaxManifests = 100;

struct ParsedManifest {
  std::string path;
  std::unordered_map<std::string, std::string> dependencies;
};

struct MergedDep {
  std::string version;
  std::string manifest_path;
};
using MergedDeps = std::unordered_map<std::string, MergedDep>;

bool is_manifest_path(std::string_view path);

std::vector<std::string> discover_manifest_paths(const std::vector<std::string>& paths);

std::vector<ParsedManifest> read_and_parse(const std::filesystem::path& root, const std::vector<std::string>& paths);

MergedDeps merge_deps(const std::vector<ParsedManifest>& manifests);

}  // namespace quorvane::drift::manifests
