// Replacing a file inside a user's project or home folder without a half-written state.
//
// atomic_write writes the bytes into a new file in the target's folder named ".tmp" and six
// random letters and digits (created exclusively, so an existing file or link is never
// followed), gives it its mode and renames it over the target. A reader sees the old file or
// the new one; a temporary file never outlives a failure. No flush to stable storage is
// forced. By default the folder chain is created first and the new file is 0600 whatever mode
// the old one had; WriteOptions can ask for another mode, or for the creation mode (0644
// under the umask), and can leave a missing folder missing.
//
// FileError is what the project-file helpers report: the path and the operating system's
// text. Its display() quotes the path (between double quotes, with backslash escapes).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::core::atomic_write {

struct FileError {
  enum class Kind {
    Io,                // "io error at \"{path}\": {detail}"
    PermissionDenied,  // "permission denied writing to \"{path}\": {detail}"
    Malformed,         // "malformed file at \"{path}\": {detail}" (a reader that refuses)
    Refused,           // "refusing to use \"{path}\": {detail}" (a target the helpers will not touch)
    RootMissing,       // "project root not accessible: {path} ({detail})"
  };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  std::string detail;

  static FileError io(std::filesystem::path path, std::string detail);
  static FileError from_errno(std::filesystem::path path, int error_number);
  static FileError refused(std::filesystem::path path, std::string detail);

  std::string display() const;
};

template <typename T>
using FileResult = std::expected<T, FileError>;

// The path between double quotes, with '"', '\' and control characters backslash-escaped.
std::string quoted_path(const std::filesystem::path& path);

// The operating system's text for an error number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

struct WriteOptions {
  // The new file's exact mode; none: the creation mode 0644 under the process's umask.
  std::optional<mode_t> mode = 0600;
  // Create the target's missing folders first; otherwise a missing folder is an Io error.
  bool create_parents = true;
};

FileResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                              const WriteOptions& options = {});

}  // namespace quorvane::core::atomic_write
