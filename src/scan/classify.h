// What kind of JavaScript or TypeScript project a package manifest describes.
//
// classify_all_deps sorts the member names of the dependencies and devDependencies objects
// (anything that is not an object contributes nothing) into fixed buckets by exact name or by
// prefix, case-sensitively; a name in both lists counts once, unmatched names are left out. The
// result holds only buckets with names, each an array sorted by bytes; {} when none matched.
// detect_framework_profile names the framework ("name"; for next also "variant": "app-router"
// when an `app` folder stands beside the manifest, else "pages-router" for a `pages` folder)
// and the UI library ("ui_library"); null when it names neither. Neither fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "repo/repo_root.h"

namespace quorvane::scan::classify {

// The bucket of one dependency name, if any.
std::optional<std::string_view> bucket_of(std::string_view name);

nlohmann::json classify_all_deps(const nlohmann::json& dependencies, const nlohmann::json& dev_dependencies);

nlohmann::json detect_framework_profile(const nlohmann::json& dependencies, const nlohmann::json& dev_dependencies,
                                        const repo::RepoRoot& repo, const std::filesystem::path& dir);

}  // namespace quorvane::scan::classify
