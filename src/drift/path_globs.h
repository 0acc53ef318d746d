// The glob dialect drift uses for the path globs of non-goals and of the active phase. Unlike
// the file-mapping rule and the common glob set, a single star here also crosses "/".
//
// A glob matches the whole relative path, case-sensitively: "*" any run of characters, "/"
// included; "?" any one character; "**" any number of whole path components when it stands at
// the start followed by "/", at the end after "/", or between two "/" ("**" alone matches
// everything, "a/**" everything below "a" but not "a"); "{a,b}" one of the choices; "[...]" a
// class, "[!...]" its complement; a backslash escapes the next character. compile_glob refuses,
// with a reason, an unclosed class or brace group, nested braces, a dangling backslash, "**"
// next to anything but "/" or an end, and whatever the regular-expression engine rejects.
// GlobSet::build joins compiled globs into one matcher, or says why it could not.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quorvane::drift::path_globs {

// A glob that compiled: its regular expression, unanchored.
struct CompiledGlob {
  std::string regex;
};

std::expected<CompiledGlob, std::string> compile_glob(std::string_view glob);

class GlobSet {
 public:
  static std::expected<GlobSet, std::string> build(const std::vector<CompiledGlob>& globs);
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;
  ~GlobSet();

  bool is_match(std::string_view path) const;

 private:
  GlobSet();
  std::unique_ptr<re2::RE2> regex_;
};

}  // namespace quorvane::drift::path_globs
