#include "repo/file_walk.h"

#include <filesystem>
#include <system_error>

namespace quorvane::context_engine::edges::file_walk {

namespace scanner = services::project_scanner;

void walk_inner(const scanner::RepoRoot& repo, scanner::Descent& descent, const std::string& dir,
                const scanner::IgnoreSet& ignore, std::vector<std::string>& out, std::size_t depth) {
  if (depth > kMaxWalkDepth) return;
  for (const auto& entry : repo.read_dir_entries(dir)) {
    if (scanner::is_ignored(entry.relative, ignore) || scanner::is_agent_artifact(entry.relative)) continue;
    if (entry.is_dir()) {
      if (auto step = descent.enter(entry)) walk_inner(repo, descent, entry.path, ignore, out, depth + 1);
      continue;
    }
    if (entry.is_file()) out.push_back(entry.relative);
  }
}

std::vector<std::string> walk_repo_files(const std::string& root) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return {};
  const scanner::RepoRoot repo(canonical);
  scanner::IgnoreSet nested;
  scanner::walk_for_nested_repos(repo, repo.path().native(), nested, 0, 4);
  const scanner::IgnoreSet ignore = scanner::build_ignore_set(nested);
  std::vector<std::string> files;
  scanner::Descent descent(repo);
  walk_inner(repo, descent, repo.path().native(), ignore, files, 0);
  return files;
}

}  // namespace quorvane::context_engine::edges::file_walk
