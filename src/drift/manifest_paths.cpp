/*
 * Lists a repository's dependency manifests and remembers the result per root in a process-wide
 * list guarded by a mutex. manifest_paths looks for a kept result with the same stamp, walks the
 * tree on a miss, stores what it found and only then adds the caller's extra path. The lock is
 * held for the lookup and the store but not during the walk, so a slow walk does not hold up other
 * roots.
 */
#include "drift/manifest_paths.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>

#include "drift/manifests.h"
#include "change_tracking/fs_walk.h"
#include "change_tracking/ignore_set.h"

namespace quorvane::drift::manifest_paths {

namespace {

struct KeptManifestWalk {
  std::string root;
  change_tracking::file_watcher::TreeStamp stamp;
  std::vector<std::string> paths;
};

// Guards manifest_walks. Both helpers below take it themselves, so it must not be held when
// calling them.
std::mutex manifest_walk_mutex;
// Most recently used first.
std::list<KeptManifestWalk> manifest_walks;

std::optional<std::vector<std::string>> kept_manifest_paths(const std::string& root, const change_tracking::file_watcher::TreeStamp& stamp) {
  std::lock_guard lock(manifest_walk_mutex);
  auto found = std::find_if(manifest_walks.begin(), manifest_walks.end(), [&](const KeptManifestWalk& k) { return k.root == root; });
  // An outdated record is only passed over here; keep_manifest_paths replaces it after the new
  // walk.
  if (found == manifest_walks.end() || !(found->stamp == stamp)) return std::nullopt;
  // splice relinks the node without copying it, so found remains valid for the next line.
  manifest_walks.splice(manifest_walks.begin(), manifest_walks, found);
  return found->paths;
}

void keep_manifest_paths(std::string root, const change_tracking::file_watcher::TreeStamp& stamp, std::vector<std::string> paths) {
  std::lock_guard lock(manifest_walk_mutex);
  // Keeps one record per root, and has to run before root is moved from below. If two calls walked
  // the same root at once, the last to store wins.
  std::erase_if(manifest_walks, [&](const KeptManifestWalk& k) { return k.root == root; });
  manifest_walks.push_front(KeptManifestWalk{std::move(root), stamp, std::move(paths)});
  while (manifest_walks.size() > kMaxTrees) manifest_walks.pop_back();
}

// Only the manifests' names are needed: no file is stat'ed and no other path kept.
Result<std::vector<std::string>> walk_for_manifests(const std::filesystem::path& root) {
  auto found = change_tracking::fs_walk::walk_file_paths(root, change_tracking::ignore_set::build_ignore_set(root), manifests::is_manifest_path);
  if (!found) return fail(found.error());
  return manifests::discover_manifest_paths(*found);
}

}  // namespace

Result<std::vector<std::string>> manifest_paths(const std::filesystem::path& root,
                                                std::optional<change_tracking::file_watcher::TreeStamp> stamp,
                                                const std::string& also) {
  std::optional<std::vector<std::string>> paths;
  if (stamp) paths = kept_manifest_paths(root.string(), *stamp);
  if (!paths) {
    auto walked = walk_for_manifests(root);
    if (!walked) return fail(walked.error());
    // Stored before `also` is added, so the kept list holds only what the walk found.
    if (stamp) keep_manifest_paths(root.string(), *stamp, *walked);
    paths = std::move(*walked);
  }
  if (!also.empty() && manifests::is_manifest_path(also) &&
      std::find(paths->begin(), paths->end(), also) == paths->end()) {
    paths->push_back(also);
    // Sends the extended list through the same function as a walked one instead of returning the
    // path merely appended.
    return manifests::discover_manifest_paths(*paths);
  }
  return std::move(*paths);
}

}  // namespace quorvane::drift::manifest_paths
