#include "core/project_file.h"

#include "core/folder_identity.h"
#include "core/own_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/text_file.h"

namespace quorvane::core::project_file {

namespace {

// The real path of an existing entry (every link followed), or the error number.
std::expected<std::filesystem::path, int> real_path_of(const std::filesystem::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(errno);
  return std::filesystem::path(buffer);
}

bool is_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a link";
  return "something else";
}

FileError not_regular(const Target& target, mode_t mode) {
  return FileError::refused(target.path, fmt::format("it is {}, not a regular file", kind_of(mode)));
}

FileError too_large(const Target& target) {
  return FileError::refused(target.path, fmt::format("it is larger than {} bytes", kMaxBytes));
}

bool read_only(const struct stat& info, const std::filesystem::path& real) {
  if ((info.st_mode & 0222) == 0) return true;
  return ::faccessat(AT_FDCWD, real.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS);
}

// Creates the folders between the root and the target's folder, each checked to be a folder
// of its own (a link planted meanwhile is refused). The root itself is never created.
FileResult<void> make_parents(const Target& target) {
  const std::filesystem::path parent = target.real.parent_path();
  std::filesystem::path current = target.root;
  for (const auto& part : parent.lexically_relative(target.root)) {
    if (part == ".") continue;
    current /= part;
    if (::mkdir(current.c_str(), 0777) == 0) {
      own_writes::record(current);
    } else if (errno != EEXIST) {
      return std::unexpected(FileError::from_errno(current, errno));
    }
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) return std::unexpected(FileError::from_errno(current, errno));
    if (!S_ISDIR(info.st_mode)) {
      return std::unexpected(FileError::refused(target.path, fmt::format("{} is not a folder", atomic_write::quoted_path(current))));
    }
  }
  return {};
}

// The git folder a `.git` entry of `dir` names: the folder itself, or the one a worktree's
// ".git" file points to ("gitdir: <path>", relative to `dir` when not absolute).
std::optional<std::filesystem::path> git_folder_named_in(const std::filesystem::path& dir) {
  const std::filesystem::path entry = dir / ".git";
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return entry;
  if (!S_ISREG(info.st_mode) || info.st_size > 4096) return std::nullopt;
  auto text = text_file::read_if_exists(entry);
  if (!text || !*text) return std::nullopt;
  std::string_view line = **text;
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with("gitdir:")) return std::nullopt;
  const std::filesystem::path named(std::string(text_file::trim_whitespace(line.substr(7))));
  return named.is_absolute() ? named : dir / named;
}

// A checked project folder (folder_identity) is still that folder, with no link on the way.
FileResult<void> still_checked(const std::filesystem::path& root, const std::filesystem::path& named) {
  auto expected = folder_identity::expected_for(root);
  if (!expected) return {};
  if (auto changed = folder_identity::verify(root, *expected)) {
    return std::unexpected(FileError::refused(
        named, fmt::format("the project folder changed since it was checked: {}; give the project its folder again",
                           *changed)));
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> staging_folder(const std::filesystem::path& real_root) {
  std::optional<std::filesystem::path> git;
  for (std::filesystem::path dir = real_root; !git; dir = dir.parent_path()) {
    git = git_folder_named_in(dir);
    if (dir == dir.root_path() || dir.empty()) break;
  }
  if (!git) return std::nullopt;
  auto real = real_path_of(*git);
  if (!real) return std::nullopt;
  struct stat info {};
  struct stat root_info {};
  // Another account's folder could swap the file before the rename.
  if (::stat(real->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      ::access(real->c_str(), W_OK) != 0) {
    return std::nullopt;
  }
  if (::stat(real_root.c_str(), &root_info) != 0 || root_info.st_dev != info.st_dev) return std::nullopt;
  if ((info.st_mode & 022) == 0) return std::move(*real);
  // A git folder others may write too (what `git init` makes under the umask 002) could have
  // the file swapped there: the copy goes into a folder of our own inside it that no one else
  // may write. One that is not such a folder (another's, a link) leaves none.
  std::filesystem::path own = *real / kPrivateStagingName;
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat own_info {};
  if (::lstat(own.c_str(), &own_info) != 0 || !S_ISDIR(own_info.st_mode) || own_info.st_uid != ::geteuid() ||
      (own_info.st_mode & 077) != 0 || own_info.st_dev != info.st_dev) {
    return std::nullopt;
  }
  return own;
}

FileResult<Root> Root::open(const std::filesystem::path& root) {
  auto real = real_path_of(root);
  if (!real) return std::unexpected(FileError{FileError::Kind::RootMissing, root, std::generic_category().message(real.error())});
  struct stat info {};
  if (::stat(real->c_str(), &info) != 0) {
    return std::unexpected(FileError{FileError::Kind::RootMissing, root, std::generic_category().message(errno)});
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(FileError{FileError::Kind::RootMissing, root, std::generic_category().message(ENOTDIR)});
  }
  // A project folder checked when it was given must still be that folder, reached with no link.
  if (auto checked = still_checked(root, root); !checked) return std::unexpected(std::move(checked.error()));
  return Root(root, std::move(*real));
}

FileResult<Target> Root::target(const std::filesystem::path& relative) const {
  const std::filesystem::path named = given_ / relative;
  if (relative.empty() || relative.is_absolute()) return std::unexpected(FileError::refused(named, "not a path inside the project"));
  for (const auto& part : relative) {
    if (part == "..") return std::unexpected(FileError::refused(named, "not a path inside the project"));
  }

  std::filesystem::path current = real_;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    if (*part == "." || part->empty()) continue;
    std::filesystem::path next = current / *part;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      if (errno != ENOENT) return std::unexpected(FileError::from_errno(next, errno));
      // The rest does not exist yet: it will be created below what does.
      for (++part; part != relative.end(); ++part) next /= *part;
      return Target{named, std::move(next), real_};
    }
    if (S_ISLNK(info.st_mode)) {
      auto resolved = real_path_of(next);
      if (!resolved) {
        if (resolved.error() == ENOENT) {
          return std::unexpected(FileError::refused(
              named, fmt::format("{} is a link to nothing", atomic_write::quoted_path(given_ / next.lexically_relative(real_)))));
        }
        return std::unexpected(FileError::from_errno(next, resolved.error()));
      }
      if (!is_under(*resolved, real_)) {
        return std::unexpected(FileError::refused(
            named, fmt::format("{} links to {}, outside the project root", atomic_write::quoted_path(given_ / next.lexically_relative(real_)),
                               atomic_write::quoted_path(*resolved))));
      }
      next = std::move(*resolved);
    }
    current = std::move(next);
  }
  return Target{named, std::move(current), real_};
}

FileResult<std::optional<std::string>> read(const Target& target) {
  struct stat info {};
  if (::lstat(target.real.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(FileError::from_errno(target.path, errno));
  }
  // Checked before opening: opening a pipe or a device can block or act on the device.
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(target, info.st_mode));
  if (static_cast<std::size_t>(info.st_size) > kMaxBytes) return std::unexpected(too_large(target));

  // And again on what was opened, in case the entry was replaced in between.
  const int fd = ::open(target.real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    if (error == ELOOP) return std::unexpected(not_regular(target, S_IFLNK));
    if (error == ENXIO) return std::unexpected(not_regular(target, S_IFSOCK));
    return std::unexpected(FileError::from_errno(target.path, error));
  }
  auto fail_with = [&](FileError error) -> FileResult<std::optional<std::string>> {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  if (::fstat(fd, &info) != 0) return fail_with(FileError::from_errno(target.path, errno));
  if (!S_ISREG(info.st_mode)) return fail_with(not_regular(target, info.st_mode));

  std::string content;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_with(FileError::from_errno(target.path, errno));
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
    if (content.size() > kMaxBytes) return fail_with(too_large(target));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

FileResult<std::optional<std::string>> read_text(const Target& target) {
  auto content = read(target);
  if (!content) return content;
  if (*content && !text_file::is_valid_utf8(**content)) {
    return std::unexpected(FileError::io(target.path, "stream did not contain valid UTF-8"));
  }
  return content;
}

bool exists(const Target& target) {
  struct stat info {};
  return ::lstat(target.real.c_str(), &info) == 0;
}

FileResult<void> check(const Target& target) {
  struct stat info {};
  if (::lstat(target.real.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(FileError::from_errno(target.path, errno));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(target, info.st_mode));
  if (read_only(info, target.real)) return std::unexpected(FileError::refused(target.path, "the file is read-only"));
  return {};
}

namespace {

// `exact`: the new file's mode; none: by `privacy`.
FileResult<void> write_with(const Target& target, std::string_view bytes, Privacy privacy, std::optional<mode_t> exact) {
  // Checked again at each write: the folder may have been swapped since the root was opened.
  if (auto checked = still_checked(target.root, target.path); !checked) return checked;
  atomic_write::WriteOptions options;
  options.create_parents = false;
  options.mode = privacy == Privacy::Secret ? std::optional<mode_t>(0600) : std::nullopt;

  struct stat info {};
  if (::lstat(target.real.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(target, info.st_mode));
    if (read_only(info, target.real)) return std::unexpected(FileError::refused(target.path, "the file is read-only"));
    if (privacy == Privacy::Shared) options.mode = info.st_mode & 0777;
  } else if (errno != ENOENT) {
    return std::unexpected(FileError::from_errno(target.path, errno));
  } else if (auto made = make_parents(target); !made) {
    return made;
  }
  if (exact) options.mode = *exact & 0777;

  // The temporary copy waits where git never looks, so a killed write leaves nothing a commit
  // could take (a token included).
  if (auto staging = staging_folder(target.root)) options.staging_dir = std::move(*staging);
  auto written = atomic_write::atomic_write(target.real, bytes, options);
  if (!written) {
    FileError error = written.error();
    // Name the file as the caller knows it.
    if (error.path == target.real) error.path = target.path;
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace

FileResult<void> write(const Target& target, std::string_view bytes, Privacy privacy) {
  return write_with(target, bytes, privacy, std::nullopt);
}

FileResult<void> write(const Target& target, std::string_view bytes, mode_t mode) {
  return write_with(target, bytes, Privacy::Shared, mode);
}

FileResult<bool> remove(const Target& target) {
  if (auto checked = still_checked(target.root, target.path); !checked) return std::unexpected(std::move(checked.error()));
  struct stat info {};
  if (::lstat(target.real.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(FileError::from_errno(target.path, errno));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(target, info.st_mode));
  if (::unlink(target.real.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(FileError::from_errno(target.path, errno));
  }
  return true;
}

}  // namespace quorvane::core::project_file
