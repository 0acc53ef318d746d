// The environment stage: one environment item per committed environment template (.env.example,
// .env.sample, .env.template, any ASCII case), found from the root down to eight levels, each
// folder's templates before its subfolders; ignored paths and agent artefacts are skipped. The
// item is titled "Environment — {path}"; its content holds "file", "raw" (the first 4000
// characters) and "variables" (env_variable_names of that text). A real environment file such
// as .env is never opened. It never fails.
//
// env_variable_names takes, line by line (a carriage return before the line feed dropped), every
// line that is not blank, does not begin with "#" once trimmed, and holds "=": the text before the
// first "=", trimmed (an "export " prefix stays; an empty name is kept).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan::stages_extended {

inline constexpr std::size_t kEnvPreviewChars = 4000;

bool is_env_template_name(std::string_view file_name);

std::vector<std::string> env_variable_names(std::string_view text);

void walk_env_files(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                    Items& items, std::size_t depth);

Status scan_environment(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items);

}  // namespace quorvane::scan::stages_extended
