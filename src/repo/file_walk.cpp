/*
 * Lists a repository's files with two walks over one RepoRoot: the first finds nested repositories
 * to add to the ignore set, the second recurses with that set and collects the files. Both share
 * the RepoRoot's cached listings.
 */
#include "repo/file_walk.h"

#include <filesystem>
#include <system_error>

namespace quorvane::repo::file_walk {

void walk_inner(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir,
                const repo::IgnoreSet& ignore, std::vector<std::string>& out, std::size_t depth) {
  if (depth > kMaxWalkDepth) return;
  for (const auto& entry : repo.read_dir_entries(dir)) {
    if (repo::is_ignored(entry.relative, ignore) || repo::is_agent_artifact(entry.relative)) continue;
    if (entry.is_dir()) {
      // The step has to live through the recursion, since its destructor takes the folder off the
      // descent's chain again.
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
  const repo::RepoRoot repo(canonical);
  repo::IgnoreSet nested;
  repo::walk_for_nested_repos(repo, repo.path().native(), nested, 0, 4);
  const repo::IgnoreSet ignore = repo::build_ignore_set(nested);
  std::vector<std::string> files;
  repo::Descent descent(repo);
  walk_inner(repo, descent, repo.path().native(), ignore, files, 0);
  return files;
}

}  // namespace quorvane::repo::file_walk
