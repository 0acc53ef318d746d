// The manifest stage: one tech_stack item per dependency manifest of the repository.
//
// walk_manifests reads a directory (depth 0 is the root; nothing below depth 8), adds an item
// for each entry that is a regular file named like a manifest (ASCII case ignored), then walks
// its subdirectories in listing order unless ignored or agent artefacts. A package.json gives
// "Node.js — {name}" with its dependencies, devDependencies and scripts copied, the dependency
// buckets, the framework profile and the lockfile beside it; one that cannot be read, is larger
// than kMaxPackageJsonBytes, nests deeper than 256 levels or does not parse gives nothing. Each
// of the thirty other manifests gives "{language} project" with its lockfile, without being
// opened. find_lockfile_for takes one directory's listing: the first candidate for the
// manifest found as a regular file, spelled as listed. The stage never fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan::stages {

inline constexpr std::size_t kMaxPackageJsonBytes = 4 * 1024 * 1024;

// The language label of a manifest file name (ASCII case ignored), if it is one of the table's.
std::optional<std::string_view> manifest_language(std::string_view file_name);

std::optional<std::string> find_lockfile_for(std::span<const repo::DirEntry> entries, std::string_view manifest_name);

void walk_manifests(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                    Items& items, std::size_t depth);

Status scan_manifests(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items);

}  // namespace quorvane::scan::stages
