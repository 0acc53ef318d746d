// The schema stage: one schema item per file describing the project's data or interfaces.
//
// scan_schemas takes, in order: root entries named like a known single-name schema file (ASCII
// case ignored; "{kind} Schema", confidence 1.0), the known nested paths (prisma/schema.prisma,
// drizzle/schema.ts, any case), and then walks the tree (depth 0 is the root; nothing below
// depth 8; ignored paths and agent artefacts skipped) for files named exactly like a schema file
// (models.py, schema.rb, openapi.yaml ...) or with the extension proto, graphql or gql in any case
// ("{kind} Schema — {path}", 0.9), and raw-SQL candidates (extension sql, or a schema or
// migration .rs file under db/ or migrations/) whose first 4000 characters hold "CREATE TABLE"
// in any case ("Raw-SQL Schema — {path}", 0.8). Content: {"content": first 4000 characters,
// "orm": kind}. Only regular files are read, each at most 16000 bytes. It never fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan::stages_extended::schema {

inline constexpr std::size_t kSchemaPreviewChars = 4000;

bool is_raw_sql_candidate(std::string_view relative_path, std::string_view file_name);

void push_schema_file_item(const repo::RepoRoot& repo, const std::filesystem::path& path, std::string_view kind,
                           Items& items);

void walk_schema_files(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                       Items& items, std::size_t depth);

Status scan_schemas(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items);

}  // namespace quorvane::scan::stages_extended::schema
