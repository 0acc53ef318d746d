// The files of a repository as drift sees them: every regular file under the root outside the
// ignore set the file watcher uses (its built-in globs and the root's `.gitignore`), with its
// size and modification time, as fs_walk::walk_snapshot lists them: nothing outside the real
// root, no symbolic link, no file opened. A root that cannot be listed is an error, "cannot read
// project root {root}: {why}", so an unreadable tree never reads as an empty one. Paths are
// root-relative with "/" separators. The map has no order.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "db/fs_snapshot.h"

namespace quorvane::drift::repo_files {

using FileMap = std::unordered_map<std::string, db::fs_snapshot::SnapshotEntry>;

Result<FileMap> walk_repository(const std::filesystem::path& root);

}  // namespace quorvane::drift::repo_files
