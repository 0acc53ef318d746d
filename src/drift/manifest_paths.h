// The dependency manifests of a repository as a walk finds them (manifests::discover_manifest_paths
// over the files repo_files::walk_repository lists, by their names alone: fs_walk::walk_file_paths,
// no stat of each file), kept while the tree keeps its shape.
//
// With the file watcher's stamp of the root (file_watcher::TreeStamp), the first call walks and
// keeps the paths under that stamp; later calls with the same stamp answer them without a walk.
// A new stamp (a file added, removed or renamed) walks again. Without a stamp (no watcher
// observes the root) every call walks. Paths are kept for at most kMaxTrees roots, the least
// recently used going first. `also` names a path the caller knows to exist now (the file an
// agent has just written): a manifest among them is listed even when the kept walk predates it.
// A walk error fails the call and keeps nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "change_tracking/file_watcher.h"

namespace quorvane::drift::manifest_paths {

inline constexpr std::size_t kMaxTrees = 8;

Result<std::vector<std::string>> manifest_paths(const std::filesystem::path& root,
                                                std::optional<change_tracking::file_watcher::TreeStamp> stamp,
                                                const std::string& also = {});

}  // namespace quorvane::drift::manifest_paths
