// Which folder a path names, by device and inode, and whether it is still the one checked.
//
// A project's folder is checked once (by its real path) and then written into for as long as it
// stays the project's: a link swapped on the way, the folder renamed away and another put in its
// place, or a mount laid over it would send those writes elsewhere. So the identity found at the
// check is kept with the path, and every write into the folder first checks that the path still
// leads, without a link on the way, to that same folder (verify).
//
// identify follows links (stat); a path that names no folder is none. same_or_inside tells
// whether a folder is `outer` itself or lies anywhere below it, comparing identities up the
// folder chain of its real path, so a bind mount or another spelling of a folder counts as it.
//
// remember/expected_for keep, for the life of the process, the identity each project folder had
// when it was checked (the project-root lookup records it from the stored record before handing
// the folder to a writer); project_file's Root::open verifies a remembered folder before use.
// forget drops a path's record (a folder given up).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::core::folder_identity {

struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> identify(const std::filesystem::path& path);

bool same_or_inside(const std::filesystem::path& real, const FolderIdentity& outer);

// Empty when `path` (absolute, with no "." or "..") leads with no link on the way to the folder
// `expected`; otherwise why not: "{part} is a link", "{path} is not a folder", "{path} is not the
// folder that was checked (it was replaced or something is mounted over it)", or the operating
// system's text.
std::optional<std::string> verify(const std::filesystem::path& path, const FolderIdentity& expected);

void remember(const std::filesystem::path& path, const FolderIdentity& identity);
void forget(const std::filesystem::path& path);
std::optional<FolderIdentity> expected_for(const std::filesystem::path& path);

}  // namespace quorvane::core::folder_identity
