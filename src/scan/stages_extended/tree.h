// The directory tree stage: the repository's layout as one "Directory Structure" item whose
// content is {"tree": text}.
//
// build_tree renders a folder's shown entries sorted by raw name bytes, directories first then
// files, one line each: prefix, "├── " or "└── " (last), name, "/" for a directory. A folder's
// children get the prefix plus "│   " (or four blanks under a last entry). Ignored paths and
// agent artefacts are left out, and so are directories without a visible file within the
// depth limit (has_visible_descendants); folders are listed down to depth 4, so files show down
// to depth 5. More than 15 files in a folder show as the first 5 and "... (N more files)". No
// line is begun once the text has reached 40,000 bytes; the truncation note then ends the text.
// Only regular files and directories are shown; links count only within the root and never
// back onto the folder chain being drawn. scan_directory_tree adds nothing for an empty text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan::stages_extended::tree {

inline constexpr std::size_t kTreeMaxBytes = 40000;
inline constexpr std::string_view kTreeTruncationNote =
    "\u2026 (tree truncated \u2014 use file_mapping or glob queries for the full view)\n";

bool has_visible_descendants(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                             std::size_t depth);

void build_tree(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                std::string& out, const std::string& prefix, std::size_t depth, bool& truncated);

Status scan_directory_tree(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items);

}  // namespace quorvane::scan::stages_extended::tree
