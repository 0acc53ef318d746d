#include "scan/stages_extended/environment.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/lines.h"
#include "logging/log.h"
#include "scan/scan_json.h"

namespace quorvane::scan::stages_extended {

namespace fs = std::filesystem;

namespace {
constexpr std::array<std::string_view, 3> ENV_TEMPLATE_FILES = {".env.example", ".env.sample", ".env.template"};
}  // namespace

bool is_env_template_name(std::string_view file_name) {
  return std::any_of(ENV_TEMPLATE_FILES.begin(), ENV_TEMPLATE_FILES.end(),
                     [&](std::string_view name) { return repo::iequals_ascii(file_name, name); });
}

std::vector<std::string> env_variable_names(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : core::lines::split_lines(text)) {
    std::string_view trimmed = core::lines::trim(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    auto equals = trimmed.find('=');
    if (equals == std::string_view::npos) continue;
    names.emplace_back(core::lines::trim(trimmed.substr(0, equals)));
  }
  return names;
}

void walk_env_files(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                    Items& items, std::size_t depth) {
  if (depth > 8) return;
  const auto listing = repo.read_dir_entries(dir);
  for (const auto& entry : listing) {
    if (!entry.is_file() || !is_env_template_name(entry.name)) continue;
    const std::string& relative = entry.relative;
    if (repo::is_ignored(relative, ignore) || repo::is_agent_artifact(relative)) continue;
    std::string raw = repo.read_preview(entry.path, kEnvPreviewChars);
    nlohmann::json content = nlohmann::json::object();
    content["file"] = relative;
    content["variables"] = env_variable_names(raw);
    content["raw"] = std::move(raw);
    items.push_back({"environment", relative, "Environment \u2014 " + relative, compact_json(content), 1.0});
  }
  for (const auto& entry : listing) {
    if (!entry.is_dir()) continue;
    const std::string& relative = entry.relative;
    if (repo::is_ignored(relative, ignore) || repo::is_agent_artifact(relative)) continue;
    if (auto step = descent.enter(entry)) walk_env_files(repo, descent, entry.path, ignore, items, depth + 1);
  }
}

Status scan_environment(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, Items& items) {
  repo::Descent descent(repo);
  walk_env_files(repo, descent, repo.path(), ignore, items, 0);
  logging::info("scan stage complete", {{"stage", "environment"}});
  return {};
}

}  // namespace quorvane::scan::stages_extended
