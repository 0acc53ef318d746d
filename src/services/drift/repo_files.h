// The files of a repository as drift sees them: every regular file under the root, outside
// the repository walks' ignore rules, with its size and modification time.
//
// walk_repository lists folders through the guarded listing of the repository walks (nothing
// outside the real root, a folder looping back onto the walk's own chain walked once), skips
// folders and files the walks' default ignore names cover, files the root's `.gitignore` lists,
// and every symbolic link; it opens no file. A root that cannot be listed is an error, "cannot
// read project root {root}: {why}", so an unreadable tree never reads as an empty one. Paths are
// root-relative with "/" separators; names that are not UTF-8 are left out. The map has no order.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "db/fs_snapshot.h"

namespace quorvane::services::drift::repo_files {

using FileMap = std::unordered_map<std::string, db::fs_snapshot::SnapshotEntry>;

Result<FileMap> walk_repository(const std::filesystem::path& root);

}  // namespace quorvane::services::drift::repo_files
