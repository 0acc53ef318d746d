#include "text/glob_set.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvane::text::glob_set {
namespace {

struct Case {
  const char* glob;
  const char* path;
  bool matches;
};

TEST(GlobSetTest, Syntax) {
  const Case cases[] = {
      {"src/*.rs", "src/main.rs", true},
      {"src/*.rs", "src/api/mod.rs", false},
      {"src/**/*.rs", "src/main.rs", true},
      {"src/**/*.rs", "src/api/mod.rs", true},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "a/bx", false},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/c/d/b", true},
      {"**", "any/thing", true},
      {"a**", "abc", true},
      {"a**", "a/bc", false},
      {"*.MD", "README.md", false},
      {"?.rs", "a.rs", true},
      {"?.rs", "/.rs", false},
      {"[ab].rs", "b.rs", true},
      {"[!ab].rs", "c.rs", true},
      {"[!ab].rs", "a.rs", false},
      {"[a-c]x", "bx", true},
      {"[]]", "]", true},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.ts", true},
      {"*.{ts,tsx}", "a.js", false},
      {"{src,lib}/**/*.{c,h}", "lib/x/y.h", true},
      {"\\*.rs", "*.rs", true},
      {"\\*.rs", "a.rs", false},
      {"a.b", "aXb", false},
      {"(x)|y", "(x)|y", true},
  };
  for (const auto& c : cases) {
    auto set = GlobSet::build({c.glob});
    ASSERT_TRUE(set) << c.glob << ": " << set.error();
    EXPECT_EQ(set->is_match(c.path), c.matches) << c.glob << " vs " << c.path;
  }
}

TEST(GlobSetTest, MalformedGlobsAndSets) {
  for (const char* bad : {"src/[ab", "*.{ts,tsx", "[z-a]", "x\\"}) {
    auto set = GlobSet::build({"ok/**", bad});
    ASSERT_FALSE(set) << bad;
    EXPECT_TRUE(set.error().message().starts_with(fmt::format("invalid glob '{}': ", bad))) << set.error();
  }
  auto empty = GlobSet::build({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->is_match("a"));
  auto several = GlobSet::build({"*.rs", "docs/**"});
  ASSERT_TRUE(several);
  EXPECT_TRUE(several->is_match("main.rs"));
  EXPECT_TRUE(several->is_match("docs/a/b.md"));
  EXPECT_FALSE(several->is_match("src/main.rs"));

  // A large set answers like its members.
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back(fmt::format("src/m{}/**/*.{{rs,ts}}", i));
  auto large = GlobSet::build(many);
  ASSERT_TRUE(large) << large.error();
  EXPECT_TRUE(large->is_match("src/m999/a/b/c.ts"));
  EXPECT_FALSE(large->is_match("src/m1000/c.ts"));
}

}  // namespace
}  // namespace quorvane::text::glob_set
