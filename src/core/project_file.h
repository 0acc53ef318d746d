// Files inside a user's project: a target is opened only when it is a regular file whose real
// path lies under the project's real root.
//
// Root::open checks that the project folder exists and resolves its real path; a folder that
// is gone is a RootMissing error ("project root not accessible: {path} ({reason})"), and
// nothing is ever created in its place. A folder whose identity was remembered when it was
// checked (folder_identity) must still be that folder, with no link on the way: otherwise it
// is Refused ("the project folder changed since it was checked: ...") and nothing is touched;
// write and remove check it again, so a folder swapped during an install gets no more writes. Root::target names a file by its path relative to the
// root and follows every link on the way: the real path must stay under the real root, else
// the target is Refused. So a link that stays inside is written through to its real target
// (the link survives), while a link that leaves the root, or leads nowhere, is never used.
//
// read opens the real path without blocking and without following a link, then checks what
// it opened: anything but a regular file (a pipe, a device, a folder, a socket) is Refused,
// and so is a file larger than kMaxBytes; only that many bytes are ever read. A missing file
// is none. read_text also fails on text that is not UTF-8 (Io).
// write refuses a target that exists and is not a regular file, or is read-only; it creates
// the missing folders between the root and the target (never the root itself) and replaces
// the file atomically. A Secret file (it holds a token) is always 0600; a Shared file keeps
// the mode it had, and a new one gets 0644 under the umask.
// A write's temporary copy is made in the repository's git folder (found from the root upward,
// a worktree's ".git" file followed) when that folder is this user's, no one else can write it
// and it is on the root's file system: git never lists it, so what a killed write leaves there
// can never be committed. Otherwise the copy is made beside the target.
// remove deletes a regular file (true) and answers false when there is none. check answers
// what write would refuse, without writing: a caller that changes several files checks them
// all first, so a refusal leaves every one of them as it was.
#pragma once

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

FileResult<void> check(const Target& target);

FileResult<bool> remove(const Target& target);

// The git folder a write under `real_root` stages its temporary copy in, or none.
std::optional<std::filesystem::path> staging_folder(const std::filesystem::path& real_root);

}  // namespace quorvane::core::project_file
