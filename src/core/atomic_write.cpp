#include "core/atomic_write.h"

#include "core/own_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace quorvane::core::atomic_write {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kCreateAttempts = 16;

std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[pick(engine)];
  return out;
}

// A new file in `dir`, created exclusively; the descriptor and its path.
FileResult<std::pair<int, std::filesystem::path>> create_temp(const std::filesystem::path& dir, mode_t creation_mode) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::filesystem::path candidate = dir / (".tmp" + random_suffix());
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, creation_mode);
    if (fd >= 0) return std::pair{fd, candidate};
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return std::unexpected(FileError::from_errno(dir, last_error));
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
  return io(std::move(path), os_error_text(error_number));
}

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

FileResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return std::unexpected(FileError::io(path, "no parent"));

  if (options.create_parents) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(FileError::io(parent, fmt::format("{} (os error {})", ec.message(), ec.value())));
  }

  auto created = create_temp(parent, options.mode ? 0600 : 0644);
  if (!created) return std::unexpected(created.error());
  auto [fd, temp] = *created;

  auto cleanup = [&](FileError error) -> FileResult<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };

  if (auto written = write_all(fd, temp, bytes); !written) return cleanup(written.error());
  // The creation mode is masked by the umask; an exact mode is set afterwards.
  if (options.mode && ::fchmod(fd, *options.mode) != 0) return cleanup(FileError::from_errno(temp, errno));
  if (::close(fd) != 0) {
    int error = errno;
    fd = -1;
    return cleanup(FileError::from_errno(temp, error));
  }
  fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    FileError failure = FileError::from_errno(path, error);
    if (error == EACCES || error == EPERM) failure.kind = FileError::Kind::PermissionDenied;
    return cleanup(std::move(failure));
  }
  own_writes::record(path);
  return {};
}

}  // namespace quorvane::core::atomic_write
