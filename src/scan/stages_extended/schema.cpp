#include "scan/stages_extended/schema.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "scan/scan_json.h"

namespace quorvane::scan::stages_extended::schema {

namespace fs = std::filesystem;

namespace {

using SchemaRow = std::pair<std::string_view, std::string_view>;

constexpr std::array<SchemaRow, 9> KNOWN_SCHEMA_FILES = {{
    {"prisma/schema.prisma", "Prisma"},
    {"drizzle/schema.ts", "Drizzle"},
    {"schema.prisma", "Prisma"},
    {"openapi.yaml", "OpenAPI"},
    {"openapi.yml", "OpenAPI"},
    {"openapi.json", "OpenAPI"},
    {"swagger.yaml", "Swagger"},
    {"swagger.yml", "Swagger"},
    {"swagger.json", "Swagger"},
}};

constexpr std::array<SchemaRow, 10> SCHEMA_FILE_NAMES = {{
    {"models.py", "Django"},
    {"schema.rb", "Rails"},
    {"schema.graphql", "GraphQL"},
    {"schema.gql", "GraphQL"},
    {"openapi.yaml", "OpenAPI"},
    {"openapi.yml", "OpenAPI"},
    {"openapi.json", "OpenAPI"},
    {"swagger.yaml", "Swagger"},
    {"swagger.yml", "Swagger"},
    {"swagger.json", "Swagger"},
}};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::string schema_content(const std::string& preview, std::string_view kind) {
  nlohmann::json content = nlohmann::json::object();
  content["content"] = preview;
  content["orm"] = kind;
  return compact_json(content);
}

std::optional<std::string_view> extension_kind(std::string_view name) {
  auto extension = repo::extension_of(name);
  if (!extension) return std::nullopt;
  if (repo::iequals_ascii(*extension, "proto")) return "Protobuf";
  if (repo::iequals_ascii(*extension, "graphql") || repo::iequals_ascii(*extension, "gql")) return "GraphQL";
  return std::nullopt;
}

}  // namespace

bool is_raw_sql_candidate(std::string_view relative_path, std::string_view file_name) {
  auto extension = repo::extension_of(file_name);
  if (!extension) return false;
  if (*extension == "sql") return true;
  if (*extension != "rs") return false;
  std::string path = repo::ascii_lower(relative_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  const bool in_db = path.find("/db/") != std::string::npos || path.find("/migrations/") != std::string::npos ||
                     path.starts_with("db/") || path.starts_with("migrations/");
  if (!in_db) return false;
  auto slash = path.rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  return last.find("schema") != std::string_view::npos || last.find("migration") != std::string_view::npos;
}

void push_schema_file_item(const repo::RepoRoot& repo, const fs::path& path, std::string_view kind, Items& items) {
  std::string preview = repo.read_preview(path, kSchemaPreviewChars);
  items.push_back(
      {"schema", repo::to_relative(repo.path(), path), std::string(kind) + " Schema", schema_content(preview, kind), 1.0});
}

void walk_schema_files(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                       Items& items, std::size_t depth) {
  if (depth > 8) return;
  for (const auto& entry : repo.read_dir_entries(dir)) {
    const std::string& relative = entry.relative;
    std::optional<std::string_view> kind;
    if (entry.is_file()) {
      // The name tests come first: they settle most files without the path tests.
      for (const auto& [name, row_kind] : SCHEMA_FILE_NAMES) {
        if (entry.name == name) kind = row_kind;
      }
      if (!kind) kind = extension_kind(entry.name);
      if (!kind && !is_raw_sql_candidate(relative, entry.name)) continue;
    } else if (!entry.is_dir()) {
      continue;
    }
    if (repo::is_ignored(relative, ignore) || repo::is_agent_artifact(relative)) continue;
    if (entry.is_dir()) {
      if (auto step = descent.enter(entry)) walk_schema_files(repo, descent, entry.path, ignore, items, depth + 1);
      continue;
    }
    if (kind) {
      std::string preview = repo.read_preview(entry.path, kSchemaPreviewChars);
      items.push_back(
          {"schema", relative, std::string(*kind) + " Schema \u2014 " + relative, schema_content(preview, *kind), 0.9});
      continue;
    }
    std::string preview = repo.read_preview(entry.path, kSchemaPreviewChars);
    if (repo::ascii_lower(preview).find("create table") == std::string::npos) continue;
    items.push_back({"schema", relative, "Raw-SQL Schema \u2014 " + relative, schema_content(preview, "raw-sql"), 0.8});
  }
}

Status scan_schemas(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items) {
  for (const auto& entry : repo.read_dir_entries(repo.path())) {
    for (const auto& [path, kind] : KNOWN_SCHEMA_FILES) {
      if (path.find('/') != std::string_view::npos || !repo::iequals_ascii(path, entry.name)) continue;
      if (entry.is_file()) push_schema_file_item(repo, entry.path, kind, items);
      break;
    }
  }
  for (const auto& [path, kind] : KNOWN_SCHEMA_FILES) {
    if (path.find('/') == std::string_view::npos) continue;
    for (const auto& file : repo::resolve_nested_const(repo, repo.path(), split_path(path), false)) {
      push_schema_file_item(repo, file, kind, items);
    }
  }
  repo::Descent descent(repo);
  walk_schema_files(repo, descent, repo.path(), ignore, items, 0);
  logging::info("scan stage complete", {{"stage", "schemas"}});
  return {};
}

}  // namespace quorvane::scan::stages_extended::schema
