#include "drift/repo_files.h"

#include "change_tracking/fs_walk.h"
#include "change_tracking/ignore_set.h"

namespace quorvane::drift::repo_files {

// The same ignore set and walk as the file watcher's, so drift and change tracking agree on
// which files a repository holds.
Result<FileMap> walk_repository(const std::filesystem::path& root) {
  return change_tracking::fs_walk::walk_snapshot(root, change_tracking::ignore_set::build_ignore_set(root));
}

}  // namespace quorvane::drift::repo_files
