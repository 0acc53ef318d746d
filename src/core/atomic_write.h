// Replacing a file inside a user's project or home folder without a half-written state.
//
// atomic_write creates the target's folder chain, writes the bytes into a new file in that
// same folder named ".tmp" and six random letters and digits (created exclusively, so an
// existing file or link is never followed), sets it to 0600 and renames it over the target.
// A reader sees the old file or the new one; the new file is 0600 whatever mode the old one
// had; a temporary file never outlives a failure. No flush to stable storage is forced.
//
// FileError is what the project-file helpers report: the path and the operating system's
// text. Its display() quotes the path (between double quotes, with backslash escapes).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::atomic_write {

struct FileError {
  enum class Kind {
    Io,                // "io error at \"{path}\": {detail}"
    PermissionDenied,  // "permission denied writing to \"{path}\": {detail}"
    Malformed,         // "malformed file at \"{path}\": {detail}" (a reader that refuses)
  };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  std::string detail;

  static FileError io(std::filesystem::path path, std::string detail);
  static FileError from_errno(std::filesystem::path path, int error_number);

  std::string display() const;
};

template <typename T>
using FileResult = std::expected<T, FileError>;

// The path between double quotes, with '"', '\' and control characters backslash-escaped.
std::string quoted_path(const std::filesystem::path& path);

// The operating system's text for an error number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

FileResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvane::atomic_write
