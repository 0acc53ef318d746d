#include "services/drift/repo_files.h"

#include "services/fs_walk.h"
#include "services/ignore_set.h"

namespace quorvane::services::drift::repo_files {

// The same ignore set and walk as the file watcher's, so drift and change tracking agree on
// which files a repository holds.
Result<FileMap> walk_repository(const std::filesystem::path& root) {
  return fs_walk::walk_snapshot(root, ignore_set::build_ignore_set(root));
}

}  // namespace quorvane::services::drift::repo_files
