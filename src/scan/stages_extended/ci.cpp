/*
 * Finds CI configuration in three passes: fixed names in the root folder, fixed names inside
 * subfolders, then the YAML files of the GitHub workflows folder. Each path found goes through one
 * lambda that applies the ignore tests, and those that pass become items holding a preview and a
 * vendor derived from the path alone. Unwanted paths are skipped silently, and the stage returns
 * success.
 */
#include "scan/stages_extended/ci.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8_lossy.h"
#include "logging/log.h"
#include "scan/scan_json.h"

namespace quorvane::scan::stages_extended::ci {

namespace fs = std::filesystem;

namespace {

// Entries without a slash are matched against the root listing, those with one are resolved folder
// by folder. A new name also needs a branch in ci_vendor, or it is labelled "ci".
constexpr std::array<std::string_view, 13> CI_CONFIG_FILES = {
    ".gitlab-ci.yml",          ".gitlab-ci.yaml",          ".travis.yml",
    "azure-pipelines.yml",     "azure-pipelines.yaml",     "Jenkinsfile",
    "bitbucket-pipelines.yml", "bitbucket-pipelines.yaml", ".drone.yml",
    ".circleci/config.yml",    ".circleci/config.yaml",    ".buildkite/pipeline.yml",
    ".buildkite/pipeline.yaml"};

// The parts are views into the given text, which must outlive them; the table's literals do.
// ".circleci/config.yml" gives ".circleci" and "config.yml".
std::vector<std::string_view> split_ci_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

std::string ci_vendor(std::string_view relative_path) {
  const std::string path = repo::ascii_lower(relative_path);
  if (path.starts_with(".github/workflows/")) return "github";
  // Ten characters is the length of the shortest path or prefix tested below, such as
  // ".drone.yml", so this return loses no vendor.
  if (path.size() < 10) return "ci";
  if (path.starts_with(".gitlab-ci")) return "gitlab";
  if (path.starts_with(".circleci/")) return "circleci";
  if (path == ".travis.yml") return "travis";
  if (path == "jenkinsfile") return "jenkins";
  if (path == ".drone.yml") return "drone";
  if (path.starts_with("azure-pipelines")) return "azure";
  if (path.starts_with("bitbucket-pipelines")) return "bitbucket";
  if (path.starts_with(".buildkite/")) return "buildkite";
  return "ci";
}

void push_ci_item(const repo::RepoRoot& repo, Items& items, const fs::path& path, const std::string& relative) {
  const std::string vendor = ci_vendor(relative);
  std::string name = path.filename().native();
  // The title needs valid UTF-8, so a file name that is not falls back to the relative path.
  if (name.empty() || !core::utf8::is_utf8(name)) name = relative;
  nlohmann::json content = nlohmann::json::object();
  content["file"] = relative;
  content["preview"] = repo.read_preview(path, kCiPreviewChars);
  content["vendor"] = vendor;
  items.push_back({"ci", relative, "CI (" + vendor + ") \u2014 " + name, compact_json(content), 1.0});
}

Status scan_ci_workflows(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items) {
  // The tests use the path relative to the root, so folders above the project cannot cause a
  // match.
  auto take = [&](const fs::path& path) {
    std::string relative = repo::to_relative(repo.path(), path);
    if (repo::is_ignored(relative, ignore) || repo::is_agent_artifact(relative)) return;
    push_ci_item(repo, items, path, relative);
  };
  for (const auto& entry : repo.read_dir_entries(repo.path())) {
    if (!entry.is_file()) continue;
    for (std::string_view name : CI_CONFIG_FILES) {
      if (name.find('/') == std::string_view::npos && repo::iequals_ascii(entry.name, name)) {
        take(entry.path);
        // One entry can match only one table name, so the search stops and the file is taken once.
        break;
      }
    }
  }
  for (std::string_view nested : CI_CONFIG_FILES) {
    // Names without a slash were handled by the root listing; taking them again would duplicate
    // their items.
    if (nested.find('/') == std::string_view::npos) continue;
    for (const auto& path : repo::resolve_nested_const(repo, repo.path(), split_ci_path(nested), false)) take(path);
  }
  for (const auto& dir : repo::resolve_nested_const(repo, repo.path(), {".github", "workflows"}, true)) {
    for (const auto& entry : repo.read_dir_entries(dir)) {
      if (!entry.is_file()) continue;
      auto extension = repo::extension_of(entry.name);
      if (extension && (*extension == "yml" || *extension == "yaml")) take(entry.path);
    }
  }
  logging::info("scan stage complete", {{"stage", "ci_workflows"}});
  return {};
}

}  // namespace quorvane::scan::stages_extended::ci
