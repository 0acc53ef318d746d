#include "scan/stages_extended/agent_instructions.h"

#include <array>

#include <nlohmann/json.hpp>

#include "text/unicode_text.h"
#include "scan/docs.h"
#include "scan/scan_json.h"

namespace quorvane::scan::stages_extended::agent_instructions {

namespace {
constexpr std::array<std::string_view, 6> AGENT_INSTRUCTION_FILES = {"claude.md",  "agents.md",    "gemini.md",
                                                                     "copilot.md", ".cursorrules", ".windsurfrules"};
}  // namespace

bool is_instruction_file_name(std::string_view file_name) {
  // No character beyond ASCII lower-cases to the ASCII letters these names use, so an ASCII
  // comparison without regard to case is the Unicode one.
  for (std::string_view name : AGENT_INSTRUCTION_FILES) {
    if (repo::iequals_ascii(file_name, name)) return true;
  }
  return false;
}

void walk(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore, Items& items,
          std::unordered_set<std::string>& seen, bool& documentation_found, std::size_t depth) {
  if (depth > 4) return;
  for (const auto& entry : repo.read_dir_entries(dir)) {
    // The name test comes first: it settles most files without the path tests. A skill's
    // Markdown file under .claude/skills/ is an instruction file whatever its name.
    if (!entry.is_dir() &&
        (!entry.is_file() || !(is_instruction_file_name(entry.name) || repo::is_agent_skill_document(entry.relative)))) {
      continue;
    }
    const std::string& relative = entry.relative;
    if (repo::is_ignored(relative, ignore) || repo::is_agent_artifact(relative)) continue;
    // An agent's folder is configuration, but for the documents .claude holds.
    if (repo::is_agent_config_path(relative) && !(entry.is_dir() && repo::is_agent_document_folder(relative))) continue;
    if (entry.is_dir()) {
      if (auto step = descent.enter(entry)) {
        walk(repo, descent, entry.path, ignore, items, seen, documentation_found, depth + 1);
      }
      continue;
    }
    std::string key = text::unicode_text::to_lower(relative);
    if (seen.contains(key)) continue;
    // An instruction file that holds only the application's own block is none of the user's.
    auto text = stages::own_document_text(repo.read_preview(entry.path, stages::kDocPreviewChars));
    if (!text) continue;
    nlohmann::json content = nlohmann::json::object();
    content["preview"] = std::move(*text);
    items.push_back({"doc", relative, entry.name, compact_json(content), 1.0});
    seen.insert(std::move(key));
    documentation_found = true;
  }
}

}  // namespace quorvane::scan::stages_extended::agent_instructions
