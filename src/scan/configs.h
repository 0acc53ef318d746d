// The config stage: one config item per build, tooling, framework, deployment or environment
// configuration file of the repository.
//
// walk_configs gives one item per configuration file of the directory (nothing below depth 8,
// nothing the root .gitignore lists, no agent's own configuration); the stage never fails.
// redact_config_secrets and redact_dotenv_secrets replace secret values with "[redacted]".
// How it does this, and why: NOTES.md beside this file ("Config stage").
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "scan/gitignore_rules.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan::stages {

inline constexpr std::size_t kConfigPreviewChars = 2000;

// Whether a file name is one of the table's single names (ASCII case ignored).
bool is_config_name(std::string_view file_name);

std::string redact_config_secrets(std::string_view text);

// Only the user information of URLs (titles and other short texts).
std::string redact_url_credentials(std::string_view text);

bool is_dotenv_name(std::string_view file_name);
std::string redact_dotenv_secrets(std::string_view text);

void push_config_item(const repo::RepoRoot& repo, const GitignoreRules& gitignore, const std::filesystem::path& path,
                      Items& items);

void walk_configs(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                  const GitignoreRules& gitignore, Items& items, std::size_t depth);

Status scan_configs(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, const GitignoreRules& gitignore, Items& items);

}  // namespace quorvane::scan::stages
