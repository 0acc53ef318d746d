#include "text/glob_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::text::glob_rule {
namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(GlobRuleTest, Table) {
  const GlobCase cases[] = {
      {"src/**", "src", true},
      {"src/**", "src/a.rs", true},
      {"src/**", "src/a/b/c.rs", true},
      {"src/**", "lib/src/a.rs", false},
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "src/main.rs", true},
      {"**/*.rs", "/abs/main.rs", true},
      {"**/*.rs", "main.rsx", false},
      {"src/**/*.rs", "src/a.rs", true},
      {"src/**/*.rs", "src/x/y/a.rs", true},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"*", "README.md", true},
      {"*", "docs/README.md", false},
      {"*", "", false},
      {"src/*/mod.rs", "src/api/mod.rs", true},
      {"src/*/mod.rs", "src//mod.rs", false},
      {"src/*/mod.rs", "src/a/b/mod.rs", false},
      {"src/**/mod.rs", "src/api/mod.rs", true},
      {"src/**/mod.rs", "src//mod.rs", true},
      {"src/**/mod.rs", "src/a/b/mod.rs", true},
      {"***", "", true},
      {"a/***/b", "a//b", true},
      {"*.test.ts", ".test.ts", true},
      {"*.test.ts", "a.b.test.ts", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a**b", "aXYb", true},
      {"a**b", "a/b", false},
      {"*.{ts,tsx}", "a.ts", false},
      {"*.{ts,tsx}", "a.{ts,tsx}", true},
      {"a?.rs", "ab.rs", false},
      {"a?.rs", "a?.rs", true},
      {"[ab].rs", "a.rs", false},
      {"Src/*.rs", "src/a.rs", false},
      {"*.MD", "README.md", false},
      {"src/*.rs", "./src/a.rs", false},
      {"src/*.rs", "/src/a.rs", false},
      {"docs\\guide.md", "docs/guide.md", true},
      {"src/*.rs", "src\\a.rs", true},
      {"src/", "src/", true},
      {"src/", "src", false},
      {"", "", true},
      {"", "a", false},
      {"**/**/x", "x", true},
      {"**/a/**/b", "q/a/r/s/b", true},
      {"**/a/**/b", "q/a/r/s/c", false},
      {"src/**/", "src/a/", true},
      {"src/**/", "src/a", false},
      {"\xC3\xA9*\xC3\xA9", "\xC3\xA9x\xC3\xA9", true},
      {"*\xC3\xA9", "\xC3\xA8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

// The rule as written: plain recursive backtracking over segment and character lists.
bool reference_chars(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p[0] == '*') {
    for (std::size_t n = 0; n <= s.size(); ++n) {
      if (reference_chars(p.substr(1), s.substr(n))) return true;
    }
    return false;
  }
  return !s.empty() && p[0] == s[0] && reference_chars(p.substr(1), s.substr(1));
}

bool reference_parts(const std::vector<std::string>& p, std::size_t i, const std::vector<std::string>& s,
                     std::size_t j) {
  if (i == p.size()) return j == s.size();
  if (p[i] == "**") {
    for (std::size_t k = 0; j + k <= s.size(); ++k) {
      if (reference_parts(p, i + 1, s, j + k)) return true;
    }
    return false;
  }
  if (j == s.size()) return false;
  bool segment = p[i] == "*"                                  ? !s[j].empty()
                 : p[i].find('*') == std::string::npos ? p[i] == s[j]
                                                       : reference_chars(p[i], s[j]);
  return segment && reference_parts(p, i + 1, s, j + 1);
}

std::vector<std::string> split(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '/') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

TEST(GlobRuleTest, AgreesWithPlainBacktracking) {
  const std::vector<std::string> pattern_parts = {"a", "b", "*", "**", "a*", "*b", "***", "", "a*b", "*a*"};
  const std::vector<std::string> path_parts = {"a", "b", "ab", "", "ba", "aab"};
  uint32_t seed = 12345;
  auto next = [&seed](std::size_t bound) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::size_t>((seed >> 16) % bound);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string pattern, path;
    for (std::size_t i = 0, n = 1 + next(5); i < n; ++i) pattern += (i ? "/" : "") + pattern_parts[next(pattern_parts.size())];
    for (std::size_t i = 0, n = 1 + next(6); i < n; ++i) path += (i ? (next(4) ? "/" : "\\") : "") + path_parts[next(path_parts.size())];
    EXPECT_EQ(glob_matches(pattern, path), reference_parts(split(pattern), 0, split(path), 0))
        << pattern << " vs " << path;
  }
}

// What a new mapping may not carry: each refusal with the clause that names its fault. Patterns
// the matchers read and that stay inside the project pass, whatever they happen to match.
TEST(GlobRuleTest, PatternFaultNamesWhatCanNeverWork) {
  struct FaultCase {
    const char* pattern;
    std::optional<std::string> fault;
  };
  const std::string outside = "a '..' segment leaves the project's folder, so no project file matches it";
  const std::string absolute =
      "it starts with '/', but a pattern is a path inside the project's folder, such as src/**/*.ts, so no project "
      "file matches it";
  const FaultCase cases[] = {
      {"src/**/*.ts", std::nullopt},
      {"**/*.{ts,tsx}", std::nullopt},
      {"src/[ab]*.rs", std::nullopt},
      {"docs\\guide.md", std::nullopt},
      {"a..b/*.md", std::nullopt},  // dots inside a name are no parent folder
      {"..*/x", std::nullopt},
      {"src/[db", "unclosed character class; missing ']'"},
      {"src/{a,b", "unclosed alternate group; missing '}'"},
      {"src/[z-a].rs", "invalid range; 'z' > 'a'"},
      {"src\\", "dangling '\\'"},
      {"", "it is empty; a pattern names files of the project, such as src/**/*.ts"},
      {"/etc/passwd", absolute},
      {"\\etc\\passwd", absolute},
      {"../outside/**", outside},
      {"src/../../x", outside},
      {"src\\..", outside},
      {"..", outside},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_fault(c.pattern), c.fault) << c.pattern;
}

TEST(GlobRuleTest, ManyWildcardsOnALongPathStayFast) {
  std::string path;
  for (int i = 0; i < 200; ++i) path += "a/";
  path += "b";
  std::string segment(300, 'a');
  // Answers that would take exponential time with plain backtracking.
  EXPECT_FALSE(glob_matches("**/a/**/a/**/a/**/a/**/c", path));
  EXPECT_FALSE(segment_glob_match_inner("*a*a*a*a*a*a*b", segment));
  EXPECT_TRUE(segment_glob_match_inner("*a*a*a*a*a*a*", segment));
}

}  // namespace
}  // namespace quorvane::text::glob_rule
