// A set of globs in the common syntax, tested against paths in one pass.
//
// This is not the file-mapping glob rule (text::glob_rule::glob_matches); it serves the
// governs computation and the watcher and drift code. Syntax: "*" any run of characters except
// "/", "?" one character except "/", "[...]" and "[!...]" (or "[^...]") character classes with
// ranges (a negated class never matches "/"), "{a,b}" alternatives (which may nest), a
// backslash makes the next character literal. "**" as a whole path component crosses
// directories: "**/x" matches "x" and "a/b/x", "a/**" everything below "a", "a/**/b" both
// "a/b" and "a/c/d/b", "**" alone everything; elsewhere "**" acts as "*". Matching is
// case-sensitive and covers the whole path. An unclosed "[" or "{", a reversed range or a
// dangling backslash is an error. Globs are compiled to RE2 expressions, linear-time.
//
// With `literal_separator` off (the ignore globs of change tracking), "*" and "?" also match
// "/" and a negated class may match it; "**" components keep their meaning.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvane::text::glob_set {

struct Options {
  bool literal_separator = true;
};

// The regular expression (RE2 syntax, unanchored text) of one glob, or the reason it is malformed.
std::expected<std::string, std::string> glob_to_regex(std::string_view glob, Options options = {});

class GlobSet {
 public:
  // Other "invalid glob '{}': {}" for a glob that does not compile; Other "building the
  // pattern set failed: {}" when the whole set cannot be built.
  static Result<GlobSet> build(const std::vector<std::string>& globs, Options options = {});

  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;
  ~GlobSet();

  bool is_match(std::string_view path) const;
  bool empty() const { return empty_; }

 private:
  struct Compiled;  // the RE2 set, kept out of this header
  GlobSet();
  std::unique_ptr<Compiled> compiled_;
  bool empty_ = true;
};

}  // namespace quorvane::text::glob_set
