/*
 * Lists a working tree depth first and reads single changed files, both through a RepoRoot made
 * for the call. The two public walks list the root themselves, then hand a WalkContext to
 * walk_listing, which filters the entries and calls walk_inner for a folder; that lists it and
 * calls walk_listing again. The context is shared by the whole recursion and carries the results,
 * and whether its `paths` is set decides what is collected. A root that cannot be listed ends the
 * walk with an error, a folder below it costs only its own subtree.
 */
#include "change_tracking/fs_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "change_tracking/cursor_persistence.h"
#include "core/utf8_lossy.h"
#include "logging/log.h"
#include "repo/repo_root.h"

namespace quorvane::change_tracking::fs_walk {

namespace {

namespace fs = std::filesystem;
using repo::Descent;
using repo::DirEntry;
using repo::RepoRoot;

// Why a folder did not list: the system's own words, or that it leads out of the root.
std::string listing_error(const std::string& dir) {
  // Opening the folder again recovers the reason the listing does not give: a failure here leaves
  // it in errno, such as "Permission denied", while success leaves the root check as the
  // explanation.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "folder lies outside the project root";
}

// What a walk keeps: each file's stat in `map`, or (with `paths`) the names `keep` accepts.
struct WalkContext {
  const RepoRoot& repo;
  const ignore_set::IgnoreSet& ignore;
  Descent descent;
  db::fs_snapshot::SnapshotMap* map;
  std::vector<std::string>* unreadable;
  // Set together with `keep`, which is called without a null check; `map` may be null only when
  // this is set.
  std::vector<std::string>* paths = nullptr;
  const std::function<bool(std::string_view)>* keep = nullptr;
};

void walk_listing(WalkContext& walk, const repo::Listing& listing);

void walk_inner(WalkContext& walk, const std::string& dir, const std::string& relative_dir) {
  const auto listing = walk.repo.read_dir_entries(dir, /*every_name=*/true);
  if (!listing.readable()) {
    logging::warn("read_dir failed; skipping subtree", {{"path", dir}, {"error", listing_error(dir)}});
    if (walk.unreadable) walk.unreadable->push_back(relative_dir);
    return;
  }
  walk_listing(walk, listing);
}

void walk_listing(WalkContext& walk, const repo::Listing& listing) {
  for (const DirEntry& entry : listing) {
    // Tested before the entry's kind, so an ignored folder is not entered and its whole subtree
    // costs nothing.
    if (walk.ignore.is_match(entry.relative)) continue;
    if (entry.link) continue;
    if (entry.is_dir()) {
      auto step = walk.descent.enter(entry);
      if (!step) continue;
      walk_inner(walk, entry.path, entry.relative);
    } else if (entry.is_file() && walk.paths) {
      if ((*walk.keep)(entry.relative)) walk.paths->push_back(entry.relative);
    } else if (entry.is_file()) {
      auto state = cursor_persistence::stat_file(entry.path);
      // No stat, as for a file gone since the listing, drops the entry without an error.
      if (!state) continue;
      walk.map->insert_or_assign(entry.relative, db::fs_snapshot::SnapshotEntry{entry.relative, state->first,
                                                                               state->second, std::nullopt});
    }
  }
}

}  // namespace

Result<db::fs_snapshot::SnapshotMap> walk_snapshot(const fs::path& root, const ignore_set::IgnoreSet& ignore,
                                                   std::vector<std::string>* unreadable) {
  // Nothing is kept between folders: each is listed once and a large tree would only fill memory.
  const RepoRoot repo(root, 0);
  const std::string root_text = root.native();
  // The root is listed here and not by walk_inner, which would log and skip it: the caller would
  // get an empty map and take every stored file for deleted.
  const auto top = repo.read_dir_entries(root_text, true);
  if (repo.real_path().empty() || !top.readable()) {
    return fail_other(fmt::format("cannot read project root {}: {}", root.string(), listing_error(root_text)));
  }
  db::fs_snapshot::SnapshotMap map;
  WalkContext walk{repo, ignore, Descent(repo), &map, unreadable};
  walk_listing(walk, top);
  return map;
}

Result<std::vector<std::string>> walk_file_paths(const fs::path& root, const ignore_set::IgnoreSet& ignore,
                                                const std::function<bool(std::string_view)>& keep) {
  const RepoRoot repo(root, 0);
  const std::string root_text = root.native();
  const auto top = repo.read_dir_entries(root_text, true);
  if (repo.real_path().empty() || !top.readable()) {
    return fail_other(fmt::format("cannot read project root {}: {}", root.string(), listing_error(root_text)));
  }
  std::vector<std::string> paths;
  WalkContext walk{repo, ignore, Descent(repo), nullptr, nullptr, &paths, &keep};
  walk_listing(walk, top);
  return paths;
}

std::optional<std::string> read_changed_file(const fs::path& root, std::string_view file_path) {
  const RepoRoot repo(root, 0);
  if (repo.real_path().empty()) return std::nullopt;
  // One byte past the limit tells a file of exactly the limit from a larger one.
  auto read = repo.read_prefix(root / fs::path(file_path), kMaxChangedFileBytes + 1);
  // A file of 512000 bytes passes; a longer one goes over the limit or is incomplete, and is
  // refused.
  if (!read || !read->complete || read->data.size() > kMaxChangedFileBytes) return std::nullopt;
  if (!core::utf8::is_utf8(read->data)) return std::nullopt;
  return std::move(read->data);
}

}  // namespace quorvane::change_tracking::fs_walk
