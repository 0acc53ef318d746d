// Replacing a file inside a user's project or home folder without a half-written state.
//
// atomic_write is the one way the application replaces a file: it writes the bytes into a new
// file named ".tmp" and six random letters and digits (created exclusively, so an existing file
// or link is never followed) in the target's folder, gives it its mode, flushes it to stable
// storage, renames it over the target and flushes the folder. A reader, and a machine that
// lost power, sees the old file or the new one; a temporary file never outlives a failure
// (a killed process can leave one: remove_leftovers takes it away later). By default the folder
// chain is created first and the new file is 0600 whatever mode the old one had; WriteOptions
// can ask for another mode, or for the creation mode (0644 under the umask), can leave a
// missing folder missing, and can name another folder of the same file system for the
// temporary file (one git never looks into, for a file that holds a secret).
//
// FileError is what the project-file helpers report: the path and the operating system's
// text, with its error number when the system gave one (so a full disk stays one to the
// caller). Its display() quotes the path (between double quotes, with backslash escapes).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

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
  int error_number = 0;  // the system's, when it gave one

  static FileError io(std::filesystem::path path, std::string detail);
  static FileError from_errno(std::filesystem::path path, int error_number);
  static FileError refused(std::filesystem::path path, std::string detail);

  std::string display() const;
  // A write the file system refused for want of space (ENOSPC, EDQUOT).
  bool out_of_space() const;
  // The same failure as an I/O error of the application: display() as its text, the error
  // number kept.
  QuorvaneError as_error() const;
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
  // Where the temporary file is made; empty: the target's folder. When the rename from there
  // is refused (another file system), the write starts again in the target's folder.
  std::filesystem::path staging_dir = {};
};

FileResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                              const WriteOptions& options = {});

// A name atomic_write gives its temporary files: ".tmp" and six ASCII letters or digits.
bool is_temporary_name(std::string_view name);

// Removes from `dir` (not below it) the regular files of the temporary name's pattern that this
// user owns, that hold at most 4 MiB and whose content `ours` accepts: what a killed write of
// ours left. Anything else stays. Answers how many were removed; a folder that cannot be read
// removes none.
std::size_t remove_leftovers(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours);

namespace test_hooks {
// Tests only: called with the temporary file, written and flushed, just before its rename; when
// it answers true the write stops there as a killed process would, leaving the temporary file,
// and fails. Empty (the default): every write runs to its end.
void set_interruption(std::function<bool(const std::filesystem::path& temporary)> interrupt);
}  // namespace test_hooks

}  // namespace quorvane::core::atomic_write
