// The paths change tracking never reports or records: version-control internals, dependency and
// build output folders, compiled and binary files, plus what the project's root `.gitignore` lists.
//
// build_ignore_set(root) compiles the 28 DEFAULT_IGNORE_GLOBS, then one glob per line of the root's
// `.gitignore` (read as UTF-8; a "\r" before "\n" dropped; each line trimmed; blank, "#" and "!"
// lines skipped; a trailing "/" dropped, since paths never end in one; "/x" becomes "**/x",
// anything else "x" becomes "**/x"). Only the root's `.gitignore` counts. A glob that does not
// compile is left out on its own; when the whole set cannot be built the set is empty and matches
// nothing. It never fails and logs nothing.
//
// The dialect: a glob matches the whole project-relative path ("/" separators, no leading or
// trailing "/"); "*" and "?" also match "/"; a leading "**/" also matches no folder at all and a
// trailing "/**" everything below; classes and {a,b} alternatives are understood; matching is
// case-sensitive. Folder globs come in pairs: "**/dist" keeps a walk out of the folder,
// "**/dist/**" drops the watcher's events inside it.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/glob_set.h"

namespace quorvane::change_tracking::ignore_set {

inline constexpr std::array<std::string_view, 28> DEFAULT_IGNORE_GLOBS = {
    "**/.git",        "**/.git/**",        "**/node_modules", "**/node_modules/**", "**/target",  "**/target/**",
    "**/dist",        "**/dist/**",        "**/build",        "**/build/**",        "**/.next",   "**/.next/**",
    "**/__pycache__", "**/__pycache__/**", "**/*.pyc",        "**/*.png",           "**/*.jpg",   "**/*.jpeg",
    "**/*.gif",       "**/*.ico",          "**/*.wasm",       "**/*.exe",           "**/*.dll",   "**/*.so",
    "**/*.dylib",     "**/*.zip",          "**/*.tar",        "**/*.gz"};

// A compiled, read-only set; copies share it.
class IgnoreSet {
 public:
  IgnoreSet() = default;
  explicit IgnoreSet(text::glob_set::GlobSet set);

  bool is_match(std::string_view relative_path) const;
  bool empty() const { return !set_ || set_->empty(); }

 private:
  std::shared_ptr<const text::glob_set::GlobSet> set_;
};

// The globs the root's `.gitignore` text adds, in file order.
std::vector<std::string> gitignore_globs(std::string_view text);

IgnoreSet build_ignore_set(const std::filesystem::path& root);

}  // namespace quorvane::change_tracking::ignore_set
