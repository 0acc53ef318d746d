/*
 * Picks dependency manifests out of a path list, parses each one with the scanner its file name
 * selects, and folds the resulting maps into one. List order carries the precedence: discovery
 * puts shallow paths first, reading keeps the order it is given, and merging lets the earlier
 * entry win, so run in sequence they let a root manifest outrank one in a subdirectory. The stages
 * share no state and pass their results on as plain values.
 */
#include "drift/manifests.h"

#include <algorithm>
#include <limits>

#include "core/utf8_lossy.h"
#include "drift/tech_stack_parsers.h"
#include "repo/repo_root.h"

namespace quorvane::drift::manifests {

namespace {

namespace parsers = tech_stack_parsers;

// One trailing slash is dropped and no more, so "a/package.json/" gives "package.json" while "a//"
// gives an empty name, which is_manifest_path turns away. The result is a view into the caller's
// path.
std::string_view final_component(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::size_t depth_of(std::string_view path) {
  return static_cast<std::size_t>(std::count_if(path.begin(), path.end(), [](char c) { return c == '/' || c == '\\'; }));
}

}  // namespace

bool is_manifest_path(std::string_view path) {
  std::string_view name = final_component(path);
  if (name.empty() || !core::utf8::is_utf8(name)) return false;
  for (std::string_view manifest :
       {"Cargo.toml", "pyproject.toml", "package.json", "requirements.txt", "build.gradle", "build.gradle.kts"}) {
    if (name == manifest) return true;
  }
  return false;
}

std::vector<std::string> discover_manifest_paths(const std::vector<std::string>& paths) {
  // Holds pointers into paths so that sorting moves no strings; they stay valid because paths is
  // not changed before the copies are made below.
  std::vector<std::pair<std::size_t, const std::string*>> found;
  for (const auto& path : paths) {
    if (is_manifest_path(path)) found.emplace_back(depth_of(path), &path);
  }
  // Depth is compared before text, so "z/package.json" (1) precedes "a/b/package.json" (2). The
  // byte comparison makes the result independent of the input order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return *a.second < *b.second;
  });
  // The cut has to follow the sort: this way the deepest paths are lost, not whichever came last
  // in the input.
  if (found.size() > kMaxManifests) found.resize(kMaxManifests);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& [depth, path] : found) out.push_back(*path);
  return out;
}

std::vector<ParsedManifest> read_and_parse(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  std::vector<ParsedManifest> out;
  if (paths.empty()) return out;
  const repo::RepoRoot repo(root);
  for (const auto& path : paths) {
    std::string_view name = final_component(path);
    // The limit is the largest size_t, which asks for the whole file; a read that is still not
    // complete is left out instead of being parsed in part.
    auto bytes = repo.read_prefix((root / path).string(), std::numeric_limits<std::size_t>::max());
    if (!bytes || !bytes->complete || !core::utf8::is_utf8(bytes->data)) continue;
    const std::string& text = bytes->data;
    ParsedManifest manifest{path, {}};
    if (name == "Cargo.toml") {
      manifest.dependencies = parsers::parse_toml_deps(text, "[dependencies]", "[dev-dependencies]");
    } else if (name == "pyproject.toml") {
      manifest.dependencies = parsers::parse_toml_deps(text, "[tool.poetry.dependencies]", "[project.dependencies]");
    } else if (name == "package.json") {
      manifest.dependencies = parsers::parse_package_json(text);
    } else if (name == "requirements.txt") {
      manifest.dependencies = parsers::parse_requirements_txt(text);
    } else if (name == "build.gradle" || name == "build.gradle.kts") {
      manifest.dependencies = parsers::parse_gradle(text);
    } else {
      continue;
    }
    out.push_back(std::move(manifest));
  }
  return out;
}

MergedDeps merge_deps(const std::vector<ParsedManifest>& manifests) {
  MergedDeps merged;
  for (const auto& manifest : manifests) {
    for (const auto& [name, version] : manifest.dependencies) {
      // try_emplace leaves an existing entry alone, so a later manifest changes neither the
      // version nor the path recorded for a name.
      merged.try_emplace(name, MergedDep{version, manifest.path});
    }
  }
  return merged;
}

}  // namespace quorvane::drift::manifests
