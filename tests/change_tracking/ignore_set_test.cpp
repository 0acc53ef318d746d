/*
 * Checks which relative paths an ignore set matches. build_ignore_set joins built-in globs with
 * those that gitignore_globs derives from the .gitignore in the root, and is_match then answers
 * for one path. A missing, unreadable or partly broken .gitignore costs at most its own lines,
 * while the built-in globs stay in force.
 */
#include "change_tracking/ignore_set.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvane::change_tracking::ignore_set {
namespace {

namespace fs = std::filesystem;

// Replaces any earlier content, and binary mode keeps line ends such as "\r\n" exactly as given.
void write_gitignore(const fs::path& root, const std::string& text) {
  std::ofstream(root / ".gitignore", std::ios::binary) << text;
}

struct IgnoreCase {
  const char* path;
  bool ignored;
};

void expect_cases(const IgnoreSet& set, std::initializer_list<IgnoreCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(set.is_match(c.path), c.ignored) << c.path;
}

TEST(IgnoreSetTest, TheBuiltInGlobsAloneCoverOutputDependenciesAndBinaries) {
  testing::TempDir root;
  const IgnoreSet set = build_ignore_set(root.path());
  expect_cases(set, {{"node_modules", true},
                     {"node_modules/a.js", true},
                     {"web/dist/app.js", true},
                     {"web/dist", true},
                     {"img/logo.png", true},
                     {".git/HEAD", true},
                     {"deep/x/__pycache__/m.pyc", true},
                     {"src/main.rs", false},
                     {".env", false},
                     {"distant/file.txt", false},
                     // Case-sensitive: another spelling is another folder.
                     {"Build/out.txt", false}});
}

TEST(IgnoreSetTest, RootGitignoreLinesBecomeGlobsAtAnyDepth) {
  testing::TempDir root;
  write_gitignore(root.path(), "# comment\n!keep.log\n\n   \n/logs\r\n*.log\ndocs/tmp\ncache/*\n");
  EXPECT_EQ(gitignore_globs("# comment\n!keep.log\n\n   \n/logs\r\n*.log\ndocs/tmp\n"),
            (std::vector<std::string>{"**/logs", "**/*.log", "**/docs/tmp"}));
  // A folder line ends in "/", which no path does.
  EXPECT_EQ(gitignore_globs("out/\n/gen/\n/\n"), (std::vector<std::string>{"**/out", "**/gen"}));
  const IgnoreSet set = build_ignore_set(root.path());
  expect_cases(set, {{"logs", true},
                     {"api/logs", true},
                     {"a/b/c.log", true},
                     {"keep.log", true},  // negation is not supported
                     {"docs/tmp", true},
                     {"site/docs/tmp", true},
                     // "*" crosses "/" in this dialect.
                     {"cache/a/b.txt", true},
                     {"docs/readme.md", false}});
}

TEST(IgnoreSetTest, AGitignoreThatIsNotTextOrNotAFileAddsNothing) {
  testing::TempDir root;
  // Seven bytes of valid text and two that are not UTF-8. The file is refused as a whole, so even
  // its readable first line adds no glob.
  write_gitignore(root.path(), std::string("secret\n\xff\xfe\n", 9));
  const IgnoreSet not_utf8 = build_ignore_set(root.path());
  EXPECT_FALSE(not_utf8.is_match("secret"));
  EXPECT_TRUE(not_utf8.is_match("node_modules/x"));

  // A glob that does not compile goes alone; the others stay.
  write_gitignore(root.path(), "[unclosed\nsecret\n");
  const IgnoreSet one_bad = build_ignore_set(root.path());
  EXPECT_TRUE(one_bad.is_match("secret"));
  EXPECT_TRUE(one_bad.is_match("a.png"));

  // A link to a file outside the root is not read.
  testing::TempDir outside;
  write_gitignore(outside.path(), "secret\n");
  // The old file has to go first, because a link cannot be created over an existing name.
  fs::remove(root.path() / ".gitignore");
  fs::create_symlink(outside.path() / ".gitignore", root.path() / ".gitignore");
  EXPECT_FALSE(build_ignore_set(root.path()).is_match("secret"));
}

}  // namespace
}  // namespace quorvane::change_tracking::ignore_set
