// The CI workflow stage: one ci item per continuous-integration configuration file.
//
// scan_ci_workflows takes the root files named like a single-name CI file (.gitlab-ci.yml,
// .travis.yml, Jenkinsfile ... any ASCII case), the nested ones (.circleci/config.yml,
// .buildkite/pipeline.yml, any case), and the files directly in .github/workflows (any case)
// whose extension is exactly yml or yaml; ignored paths and agent artefacts are skipped and only
// regular files are read. push_ci_item titles "CI ({vendor}) — {file name}" with the vendor of
// ci_vendor and content {"file", "preview" (first 4000 characters), "vendor"}. It never fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan::stages_extended::ci {

inline constexpr std::size_t kCiPreviewChars = 4000;

// The vendor of a CI file by its root-relative path.
std::string ci_vendor(std::string_view relative_path);

void push_ci_item(const repo::RepoRoot& repo, Items& items, const std::filesystem::path& path, const std::string& relative);

Status scan_ci_workflows(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items);

}  // namespace quorvane::scan::stages_extended::ci
