// The config stage: one config item per build, tooling, framework, deployment or environment
// configuration file of the repository.
//
// walk_configs reads a directory (depth 0 is the root; nothing below depth 8): each regular file
// named like one of the table's single names (ASCII case ignored) or beginning with "Dockerfile."
// gives an item, then the table's two-segment name (.devcontainer/devcontainer.json) resolved below
// the directory, then the subdirectories in listing order unless ignored or agent artefacts. An
// item's source path and title are the root-relative path; its content holds "content", the file's
// first 2000 characters (the scan redacts their secrets afterwards, with every other finding's:
// scan/redaction.h), and "file", the path. A file that the root `.gitignore` lists gives
// no item: what a repository keeps out of version control (terraform.tfvars and the like) often
// holds credentials. Nor does an agent's own configuration (.mcp.json, anything under .claude/,
// .codex/, .cursor/, .gemini/): agents read it themselves. The stage never fails.
//
// redact_config_secrets replaces with "[redacted]" the values of Authorization headers (JSON
// members, "key: value" and "key = value" forms), the token after "Bearer ", and every string value
// inside a JSON "env" object, so a token an agent integration wrote into a configuration file never
// becomes a finding. In the line-based formats (YAML, INI, TOML, dotenv) it redacts every value of
// a YAML "environment:" or "env:" block (docker-compose's list "- KEY=value" and map "KEY: value"
// forms, and their inline forms), every "key = value" value of a TOML table named env or
// environment ("[env]", "[build.environment]", up to the next table header) and the value of every
// key named like a secret (password, secret, token, api key, access or private key, credential,
// DSN, database URL, anything ending in "_key") in "key: value", "key = value" and "KEY=value"
// lines. The user information of any URL ("postgres://app:pw@db/shop") is redacted wherever the URL
// stands. Quotes, trailing commas and comments stay; empty values and references to another
// variable ("${DB_PASSWORD}", "$TOKEN") are kept.
//
// A dotenv file (".env", ".env.example", ".env.<anything>", ASCII case ignored: is_dotenv_name)
// holds nothing but values handed to a program, so redact_dotenv_secrets redacts, besides the
// above, the value of every "KEY=value" (or "KEY: value", "export KEY=value") line whatever the key
// is called; a quoted value spanning lines goes whole.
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
