// What a repository's root `.gitignore` says, in the two forms the scan uses.
//
// gitignore_names gives the plain names: each line (a trailing carriage return removed) trimmed,
// skipped when empty or beginning with "#" or "!", every leading and trailing "/" removed, and
// skipped when nothing is left or it contains "*"; the rest is one name, even with a "/" inside.
//
// GitignoreRules answers whether the file lists a file: the last pattern matching the file's
// root-relative path, or a folder above it, decides, a "!" pattern re-including. A pattern with a
// "/" before its end is anchored at the root, one without matches a name at any depth; a
// trailing "/" matches folders only; "*", "?" and "[...]" do not cross "/", a leading "**/"
// matches at any depth and a trailing "/**" everything inside. A file below a listed folder
// stays listed whatever a later pattern says, as git has it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "repo/ignore_rules.h"

namespace quorvane::scan {

repo::IgnoreSet gitignore_names(std::string_view text);

class GitignoreRules {
 public:
  GitignoreRules() = default;
  static GitignoreRules parse(std::string_view text);

  bool lists_file(std::string_view relative_path) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool anchored = false;
    bool dir_only = false;
  };
  // The decision of the last matching pattern for a path: 1 listed, -1 re-included, 0 none.
  int decide(std::string_view path, bool is_dir) const;

  std::vector<Pattern> patterns_;
};

}  // namespace quorvane::scan
