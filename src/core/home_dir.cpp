/*
 * Finds the private folder under the home directory, creates it or narrows its mode, and prepares
 * the folder a single file is about to be written into. The path is worked out first without the
 * disk; ensure_home_quorvane_dir and prepare_parent_dir then both go through ensure_private_dir,
 * so a widened mode is corrected on later calls too. home_quorvane_dir is the same work with the
 * reason for a failure dropped.
 */
#include "core/home_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/dirs.h"

namespace quorvane::core::home_dir {

namespace {

QuorvaneError io_error(std::string_view what, const std::filesystem::path& path, int error) {
  return QuorvaneError::io(fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(error)), error);
}

// Creates `dir` at 0700 when nothing is there, and narrows an existing folder to 0700.
Status ensure_private_dir(const std::filesystem::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(io_error("could not create", dir.parent_path(), ec.value()));
    // EEXIST is accepted because another process may create the folder between the stat and the
    // mkdir; the second stat then reads the mode of whatever is there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error("could not create", dir, errno));
    if (::stat(dir.c_str(), &info) != 0) return fail(io_error("could not read", dir, errno));
  }
  if (!S_ISDIR(info.st_mode)) return {};
  // mkdir's mode is narrowed by the umask, never widened; an older folder may be wider.
  if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(io_error("could not set the mode of", dir, errno));
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> home_quorvane_path() {
  auto home = dirs::home_dir();
  if (!home) return std::nullopt;
  return *home / ".quorvane";
}

std::optional<std::filesystem::path> home_quorvane_dir() {
  auto dir = ensure_home_quorvane_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

Result<std::filesystem::path> ensure_home_quorvane_dir() {
  auto dir = home_quorvane_path();
  if (!dir) return fail_other("could not determine home directory");
  if (auto status = ensure_private_dir(*dir); !status) return fail(status.error());
  return std::move(*dir);
}

Status prepare_parent_dir(const std::filesystem::path& file) {
  std::filesystem::path parent = file.parent_path();
  // A bare file name has no parent part, so there is no folder to create.
  if (parent.empty()) return {};
  auto home_folder = home_quorvane_path();
  // Compared as text once "." and ".." are folded: `/home/u/x/../.quorvane` matches
  // `/home/u/.quorvane`.
  if (home_folder && parent.lexically_normal() == home_folder->lexically_normal()) {
    return ensure_private_dir(parent);
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(io_error("could not create", parent, ec.value()));
  return {};
}

}  // namespace quorvane::core::home_dir
