// The agent-instruction stage: the instruction files coding agents read (CLAUDE.md, AGENTS.md,
// GEMINI.md, COPILOT.md, .cursorrules, .windsurfrules, any letter case), found from the root
// down to four levels, each as a doc item with its preview ({"preview": first 80000
// characters}) and confidence 1.0, unless an earlier item already has its path (compared
// lower-cased through `seen`). Ignored paths and agent artefacts are skipped; only regular files
// are read. A file taken sets `documentation_found` and joins `seen`. It never fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/scan_records.h"

namespace quorvane::scan::stages_extended::agent_instructions {

bool is_instruction_file_name(std::string_view file_name);

void walk(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore, Items& items,
          std::unordered_set<std::string>& seen, bool& documentation_found, std::size_t depth);

}  // namespace quorvane::scan::stages_extended::agent_instructions
