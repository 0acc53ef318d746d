#include "core/atomic_write.h"

#include "core/own_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace quorvane::core::atomic_write {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kCreateAttempts = 16;
constexpr std::size_t kLeftoverLimit = 4 * 1024 * 1024;

std::function<bool(const std::filesystem::path&)>& interruption() {
  static std::function<bool(const std::filesystem::path&)> hook;
  return hook;
}

WriteOptions same_folder(WriteOptions options) {
  options.staging_dir.clear();
  return options;
}

// The folder's entries reach the disk: the rename is durable once this returns. A file system
// that cannot flush a folder (EINVAL) keeps its own promise.
FileResult<void> sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError::from_errno(dir, errno));
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0 && error != EINVAL) return std::unexpected(FileError::from_errno(dir, error));
  return {};
}

std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[pick(engine)];
  return out;
}

// A new file in `dir` (reached through `dir_fd`, or by its path with AT_FDCWD), created
// exclusively; the descriptor and its path.
FileResult<std::pair<int, std::filesystem::path>> create_temp(int dir_fd, const std::filesystem::path& dir,
                                                              mode_t creation_mode) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string name = ".tmp" + random_suffix();
    std::filesystem::path candidate = dir / name;
    const char* at = dir_fd == AT_FDCWD ? candidate.c_str() : name.c_str();
    int fd = ::openat(dir_fd, at, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, creation_mode);
    if (fd >= 0) return std::pair{fd, candidate};
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return std::unexpected(FileError::from_errno(dir, last_error));
}

// The staging folder, held open: a folder of this user's that no one else may write, reached
// with no link at its end. Holding it means the temporary file is created, renamed and removed
// in that very folder even if its name is moved meanwhile. -1 when it is not such a folder.
int open_staging(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

FileResult<void> write_all(int fd, const std::filesystem::path& temp, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::from_errno(temp, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

FileError FileError::io(std::filesystem::path path, std::string detail) {
  return FileError{Kind::Io, std::move(path), std::move(detail)};
}

FileError FileError::from_errno(std::filesystem::path path, int error_number) {
  FileError error = io(std::move(path), os_error_text(error_number));
  error.error_number = error_number;
  return error;
}

bool FileError::out_of_space() const { return is_out_of_space_errno(error_number); }

QuorvaneError FileError::as_error() const { return QuorvaneError::io(display(), error_number); }

FileError FileError::refused(std::filesystem::path path, std::string detail) {
  return FileError{Kind::Refused, std::move(path), std::move(detail)};
}

std::string FileError::display() const {
  switch (kind) {
    case Kind::PermissionDenied:
      return fmt::format("permission denied writing to {}: {}", quoted_path(path), detail);
    case Kind::Malformed:
      return fmt::format("malformed file at {}: {}", quoted_path(path), detail);
    case Kind::Refused:
      return fmt::format("refusing to use {}: {}", quoted_path(path), detail);
    case Kind::RootMissing:
      return fmt::format("project root not accessible: {} ({})", path.string(), detail);
    case Kind::Io:
      break;
  }
  return fmt::format("io error at {}: {}", quoted_path(path), detail);
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (unsigned char c : path.string()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::generic_category().message(error_number), error_number);
}

bool is_temporary_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

namespace test_hooks {
void set_interruption(std::function<bool(const std::filesystem::path&)> interrupt) { interruption() = std::move(interrupt); }
}  // namespace test_hooks

FileResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return std::unexpected(FileError::io(path, "no parent"));

  if (options.create_parents) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(FileError::from_errno(parent, ec.value()));
  }

  const bool staged = !options.staging_dir.empty();
  int dir_fd = AT_FDCWD;
  if (staged) {
    dir_fd = open_staging(options.staging_dir);
    // A staging folder that others could write, or none: the target's own folder.
    if (dir_fd < 0) return atomic_write(path, bytes, same_folder(options));
  }
  struct FolderHold {
    int fd;
    ~FolderHold() {
      if (fd >= 0) ::close(fd);
    }
  } folder_hold{staged ? dir_fd : -1};
  const std::filesystem::path& temp_dir = staged ? options.staging_dir : parent;
  auto created = create_temp(dir_fd, temp_dir, options.mode ? 0600 : 0644);
  if (!created) {
    // A staging folder that cannot take the file: the target's own folder still can.
    if (staged) return atomic_write(path, bytes, same_folder(options));
    return std::unexpected(created.error());
  }
  auto [fd, temp] = *created;
  const std::string temp_name = temp.filename().string();
  // The temporary file as the calls on it name it: by its name in the held folder when staged.
  const char* temp_at = staged ? temp_name.c_str() : temp.c_str();

  auto cleanup = [&](FileError error) -> FileResult<void> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, temp_at, 0);
    return std::unexpected(std::move(error));
  };

  if (auto written = write_all(fd, temp, bytes); !written) return cleanup(written.error());
  // The creation mode is masked by the umask; an exact mode is set afterwards.
  if (options.mode && ::fchmod(fd, *options.mode) != 0) return cleanup(FileError::from_errno(temp, errno));
  // The data reaches the disk before the name does: a power cut after the rename must not leave
  // an empty file where the old one was.
  if (::fsync(fd) != 0) return cleanup(FileError::from_errno(temp, errno));
  if (::close(fd) != 0) {
    int error = errno;
    fd = -1;
    return cleanup(FileError::from_errno(temp, error));
  }
  fd = -1;
  if (const auto& interrupt = interruption(); interrupt && interrupt(temp)) {
    return std::unexpected(FileError::io(path, "interrupted before the rename"));
  }
  if (::renameat(dir_fd, temp_at, AT_FDCWD, path.c_str()) != 0) {
    int error = errno;
    if (error == EXDEV && staged) {
      ::unlinkat(dir_fd, temp_at, 0);
      return atomic_write(path, bytes, same_folder(options));
    }
    FileError failure = FileError::from_errno(path, error);
    if (error == EACCES || error == EPERM) failure.kind = FileError::Kind::PermissionDenied;
    return cleanup(std::move(failure));
  }
  if (auto synced = sync_folder(parent); !synced) return synced;
  own_writes::record(path);
  return {};
}

std::size_t remove_leftovers(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& candidate = it->path();
    if (!is_temporary_name(candidate.filename().string())) continue;
    // Opened without following a link or blocking on a pipe; only a regular file of our own,
    // small enough to be one of ours, is read.
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    std::string content;
    bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                    info.st_size <= static_cast<off_t>(kLeftoverLimit);
    if (readable) {
      content.resize(static_cast<std::size_t>(info.st_size));
      std::size_t got = 0;
      while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      content.resize(got);
    }
    ::close(fd);
    if (readable && ours(content) && ::unlink(candidate.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace quorvane::core::atomic_write
