#include "services/project_scanner/stages_extended/agent_instructions.h"

#include <array>

#include <nlohmann/json.hpp>

#include "context_engine/unicode_text.h"
#include "services/project_scanner/docs.h"
#include "services/project_scanner/scan_json.h"

namespace quorvane::services::project_scanner::stages_extended::agent_instructions {

namespace {
constexpr std::array<std::string_view, 6> kInstructionFiles = {"claude.md",  "agents.md",    "gemini.md",
                                                               "copilot.md", ".cursorrules", ".windsurfrules"};
}  // namespace

bool is_instruction_file_name(std::string_view file_name) {
  const std::string lowered = context_engine::unicode_text::to_lower(file_name);
  for (std::string_view name : kInstructionFiles) {
    if (lowered == name) return true;
  }
  return false;
}

void walk(const RepoRoot& repo, Descent& descent, const std::filesystem::path& dir, const IgnoreSet& ignore,
          Items& items, std::unordered_set<std::string>& seen, bool& documentation_found, std::size_t depth) {
  if (depth > 4) return;
  for (const auto& entry : repo.list(dir)) {
    std::string relative = to_relative(repo.path(), entry.path);
    if (is_ignored(relative, ignore) || is_agent_artifact(relative)) continue;
    if (entry.is_dir()) {
      if (auto step = descent.enter(entry.path)) {
        walk(repo, descent, entry.path, ignore, items, seen, documentation_found, depth + 1);
      }
      continue;
    }
    if (!entry.is_file() || !is_instruction_file_name(entry.name)) continue;
    std::string key = context_engine::unicode_text::to_lower(relative);
    if (seen.contains(key)) continue;
    nlohmann::json content = nlohmann::json::object();
    content["preview"] = repo.read_preview(entry.path, stages::kDocPreviewChars);
    items.push_back({"doc", relative, entry.name, compact_json(content), 1.0});
    seen.insert(std::move(key));
    documentation_found = true;
  }
}

}  // namespace quorvane::services::project_scanner::stages_extended::agent_instructions
