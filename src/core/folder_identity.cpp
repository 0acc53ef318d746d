/*
 * Tells folders apart by device and inode number, so different paths to one folder compare equal.
 * identify() follows links to take an identity, while verify() refuses links and checks a path
 * against an identity the caller supplies. A table shared by the whole process keeps identities by
 * path; verify() does not consult it.
 */
#include "core/folder_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace quorvane::core::folder_identity {

namespace {

FolderIdentity of(const struct stat& info) {
  return FolderIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

std::mutex remembered_mutex;

// Built on first use. The callers hold remembered_mutex for as long as they use the reference.
std::map<std::string, FolderIdentity>& remembered() {
  static std::map<std::string, FolderIdentity> folders;
  return folders;
}

}  // namespace

std::optional<FolderIdentity> identify(const std::filesystem::path& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return of(info);
}

// Climbs by path text, so links in `real` should already be resolved. For /a/b it tries /a/b, /a
// and /, then stops; a folder that cannot be identified counts as no match and the climb goes on.
bool same_or_inside(const std::filesystem::path& real, const FolderIdentity& outer) {
  std::filesystem::path current = real;
  for (;;) {
    if (auto identity = identify(current); identity && *identity == outer) return true;
    if (current == current.root_path() || !current.has_relative_path()) return false;
    current = current.parent_path();
  }
}

std::optional<std::string> verify(const std::filesystem::path& path, const FolderIdentity& expected) {
  if (!path.is_absolute() || path.lexically_normal() != path) {
    return fmt::format("{} is not an absolute path without dots", path.string());
  }
  std::filesystem::path current = path.root_path();
  struct stat info {};
  // lstat does not follow the last component but does follow earlier ones, so each prefix is
  // tested in turn: /a, then /a/b.
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;  // a trailing slash
    current /= part;
    if (::lstat(current.c_str(), &info) != 0) return std::generic_category().message(errno);
    if (S_ISLNK(info.st_mode)) return fmt::format("{} is a link", current.string());
  }
  // For the root path the loop body never runs, so this call is what fills `info`.
  if (::lstat(current.c_str(), &info) != 0) return std::generic_category().message(errno);
  if (!S_ISDIR(info.st_mode)) return fmt::format("{} is not a folder", path.string());
  if (of(info) != expected) {
    return fmt::format("{} is not the folder that was checked (it was replaced or something is mounted over it)",
                       path.string());
  }
  return std::nullopt;
}

void remember(const std::filesystem::path& path, const FolderIdentity& identity) {
  std::lock_guard lock(remembered_mutex);
  // The key is the exact text, so /a and /a/ are separate entries; remembering a path again
  // replaces its identity.
  remembered()[path.string()] = identity;
}

void forget(const std::filesystem::path& path) {
  std::lock_guard lock(remembered_mutex);
  remembered().erase(path.string());
}

std::optional<FolderIdentity> expected_for(const std::filesystem::path& path) {
  std::lock_guard lock(remembered_mutex);
  auto found = remembered().find(path.string());
  if (found == remembered().end()) return std::nullopt;
  return found->second;
}

}  // namespace quorvane::core::folder_identity
