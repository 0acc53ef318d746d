// The entry-point stage ("structure"): one entry_point item per source file where a program or
// library starts.
//
// walk_entry_points reads a directory (every name; depth 0 is the root; nothing below depth 8),
// skips entries that are ignored or agent artefacts, walks a directory where it stands in the
// listing, and takes a regular file whose stem is main, index or app with one of the extensions
// rs, ts, js, py, go, rb, ex, tsx, jsx, exs, java, dart (or lib with rs; all case-sensitive)
// when path_within_source_root holds: its folder holds a regular Cargo.toml, package.json,
// pyproject.toml, go.mod, Gemfile, pom.xml, mix.exs or pubspec.yaml, or is named src, bin, lib
// or cmd, or has a parent named cmd. The item's title is the file name, its content
// {"path": relative path}. No file is opened; the stage never fails.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/error.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan::stages {

bool is_entry_point_name(std::string_view file_name);

bool path_within_source_root(const repo::RepoRoot& repo, const std::filesystem::path& file);

void walk_entry_points(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                       Items& items, std::size_t depth);

Status scan_structure(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items);

}  // namespace quorvane::scan::stages
