#include "services/drift/repo_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "services/project_scanner/gitignore_rules.h"
#include "services/project_scanner/ignore_rules.h"
#include "services/project_scanner/repo_root.h"

namespace quorvane::services::drift::repo_files {

namespace {

namespace scanner = project_scanner;

struct Walk {
  const scanner::RepoRoot& repo;
  scanner::Descent descent;
  const scanner::IgnoreSet names;
  const scanner::GitignoreRules gitignore;
  FileMap files;

  void folder(const std::string& dir) {
    for (const auto& entry : repo.read_dir_entries(dir)) {
      if (entry.kind == scanner::EntryKind::Other) continue;
      if (scanner::is_ignored(entry.name, names)) continue;
      struct stat info {};
      if (::lstat(entry.path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
      if (S_ISDIR(info.st_mode)) {
        if (auto step = descent.enter(entry)) folder(entry.path);
        continue;
      }
      if (!S_ISREG(info.st_mode)) continue;
      if (!gitignore.empty() && gitignore.lists_file(entry.relative)) continue;
      const int64_t mtime_ms =
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(info.st_mtim.tv_nsec) / 1000000;
      files.emplace(entry.relative, db::fs_snapshot::SnapshotEntry{entry.relative, static_cast<int64_t>(info.st_size),
                                                                   mtime_ms, std::nullopt});
    }
  }
};

}  // namespace

Result<FileMap> walk_repository(const std::filesystem::path& root) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) {
    return fail(QuorvaneError::io(fmt::format("cannot read project root {}: {}", root.string(), std::strerror(errno))));
  }
  ::closedir(dir);
  // One pass over the tree: the listing cache would only cost memory.
  const scanner::RepoRoot repo(root, 0);
  if (repo.real_path().empty()) {
    return fail(QuorvaneError::io(fmt::format("cannot read project root {}: the path does not resolve", root.string())));
  }
  scanner::GitignoreRules gitignore;
  if (auto text = repo.read_prefix((root / ".gitignore").string(), 1 << 20); text && scanner::is_utf8(text->data)) {
    gitignore = scanner::GitignoreRules::parse(text->data);
  }
  Walk walk{repo, scanner::Descent(repo), scanner::build_ignore_set({}), std::move(gitignore), {}};
  walk.folder(root.string());
  return std::move(walk.files);
}

}  // namespace quorvane::services::drift::repo_files
