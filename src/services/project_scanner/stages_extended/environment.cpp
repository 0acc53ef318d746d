#include "services/project_scanner/stages_extended/environment.h"

#include <nlohmann/json.hpp>

#include "core/lines.h"
#include "logging/log.h"
#include "services/project_scanner/scan_json.h"

namespace quorvane::services::project_scanner::stages_extended {

namespace fs = std::filesystem;

bool is_env_template_name(std::string_view file_name) {
  return iequals_ascii(file_name, ".env.example") || iequals_ascii(file_name, ".env.sample") ||
         iequals_ascii(file_name, ".env.template");
}

std::vector<std::string> env_variable_names(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : lines::split_lines(text)) {
    std::string_view trimmed = lines::trim(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    auto equals = trimmed.find('=');
    if (equals == std::string_view::npos) continue;
    names.emplace_back(lines::trim(trimmed.substr(0, equals)));
  }
  return names;
}

void walk_env_files(const RepoRoot& repo, Descent& descent, const fs::path& dir, const IgnoreSet& ignore, Items& items,
                    std::size_t depth) {
  if (depth > 8) return;
  const auto listing = repo.list(dir);
  for (const auto& entry : listing) {
    if (!entry.is_file() || !is_env_template_name(entry.name)) continue;
    std::string relative = to_relative(repo.path(), entry.path);
    if (is_ignored(relative, ignore) || is_agent_artifact(relative)) continue;
    std::string raw = repo.read_preview(entry.path, kEnvPreviewChars);
    nlohmann::json content = nlohmann::json::object();
    content["file"] = relative;
    content["variables"] = env_variable_names(raw);
    content["raw"] = std::move(raw);
    items.push_back({"environment", relative, "Environment \u2014 " + relative, compact_json(content), 1.0});
  }
  for (const auto& entry : listing) {
    if (!entry.is_dir()) continue;
    std::string relative = to_relative(repo.path(), entry.path);
    if (is_ignored(relative, ignore) || is_agent_artifact(relative)) continue;
    if (auto step = descent.enter(entry.path)) walk_env_files(repo, descent, entry.path, ignore, items, depth + 1);
  }
}

Status scan_environment(const RepoRoot& repo, const IgnoreSet& ignore, Items& items) {
  Descent descent(repo);
  walk_env_files(repo, descent, repo.path(), ignore, items, 0);
  logging::info("scan stage complete", {{"stage", "environment"}});
  return {};
}

}  // namespace quorvane::services::project_scanner::stages_extended
