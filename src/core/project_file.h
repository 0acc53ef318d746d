// Files inside a user's project: a target is opened only when it is a regular file whose real
// path lies under the project's real root.
//
// Root::open refuses a folder that is gone (RootMissing "project root not accessible: ...") or
// is no longer the folder once checked (Refused "the project folder changed since it was
// checked: ..."); Root::target refuses a path whose real path leaves the root. read refuses
// anything but a regular file and a file over kMaxBytes (a missing file is none); read_text also
// text that is not UTF-8. write refuses a target that is not a regular file or is read-only and
// replaces the file atomically; remove answers whether it deleted one; check answers what write
// would refuse, without writing.
// How it does this, and why: NOTES.md beside this file ("Project files").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/atomic_write.h"

namespace quorvane::core::project_file {

using atomic_write::FileError;
using atomic_write::FileResult;

inline constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

enum class Privacy { Shared, Secret };

struct Target {
  std::filesystem::path path;  // the root as given joined with the relative path: for messages and reports
  std::filesystem::path real;  // where the file is, or will be created
  std::filesystem::path root;  // the root's real path
};

class Root {
 public:
  static FileResult<Root> open(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return given_; }
  const std::filesystem::path& real() const { return real_; }

  // `relative` must stay inside the root ("a/b", not "/a" nor "../a").
  FileResult<Target> target(const std::filesystem::path& relative) const;

 private:
  Root(std::filesystem::path given, std::filesystem::path real) : given_(std::move(given)), real_(std::move(real)) {}
  std::filesystem::path given_;
  std::filesystem::path real_;
};

FileResult<std::optional<std::string>> read(const Target& target);
FileResult<std::optional<std::string>> read_text(const Target& target);

// Something (of any kind) is at the target's real path.
bool exists(const Target& target);

FileResult<void> write(const Target& target, std::string_view bytes, Privacy privacy);
// The same with the file's exact mode, given to it before it takes the target's place (a file
// handed back with the mode it had is never seen with another).
FileResult<void> write(const Target& target, std::string_view bytes, mode_t mode);

FileResult<void> check(const Target& target);

FileResult<bool> remove(const Target& target);

// The folder of this user's, on the project's file system, where a write under `real_root`
// stages its temporary copy, out of git's sight: the git folder, or when others may write that
// folder a private one made inside it (kPrivateStagingName, 0700); none outside a repository or
// when neither is safe (the write then stages beside its target).
inline constexpr const char* kPrivateStagingName = "quorvane-staging";
std::optional<std::filesystem::path> staging_folder(const std::filesystem::path& real_root);

}  // namespace quorvane::core::project_file
