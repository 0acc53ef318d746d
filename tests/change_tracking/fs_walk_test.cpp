/*
 * Builds small real folder trees in temporary directories and checks what the project walk lists
 * and what the changed-file reader agrees to read. walk_snapshot gives a map keyed by path
 * relative to the root, walk_file_paths gives only the paths that the caller's test keeps, and
 * both take the root and a ready-made ignore set. read_changed_file takes a root and a relative
 * path and gives the text or nothing. The trees mix ordinary files with links, pipes, ignored
 * folders and a closed folder, since the outcome depends on the kind of entry as much as on its
 * name.
 */
#include "change_tracking/fs_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::change_tracking::fs_walk {
namespace {

namespace fs = std::filesystem;

// A stream does not create folders, so the parents are made first. The temporary stream closes at
// the end of the statement, so the content is on disk before the next step looks at it.
void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Sorting makes the comparison independent of the order in which the map is iterated.
std::vector<std::string> keys_of(const db::fs_snapshot::SnapshotMap& map) {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(FsWalkTest, ListsRegularFilesWithSizeAndTimeOutsideIgnoredFolders) {
  testing::TempDir tree;
  const fs::path root = tree.path();
  put(root / "src/main.rs", "fn main() {}");
  put(root / ".env", "A=1");
  put(root / ".github/workflows/ci.yml", "on: push");
  put(root / "node_modules/x/index.js", "x");
  put(root / "pkg/node_modules/y.js", "y");
  put(root / "img/logo.png", "png");
  put(root / "logs/today.txt", "l");
  put(root / ".gitignore", "/logs\n");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);  // never opened, never listed
  // Both links lead to things inside the root that are listed under their own path, so following
  // them would list the same content twice.
  fs::create_symlink(root / "src/main.rs", root / "link-to-file");
  fs::create_symlink(root / "src", root / "link-to-folder");
  fs::create_symlink("/dev/zero", root / "zero");
  fs::create_symlink("/etc", root / "outside");

  auto map = walk_snapshot(root, ignore_set::build_ignore_set(root));
  ASSERT_TRUE(map) << map.error();
  // Names with a leading dot are listed like others, .gitignore itself included. logs/ is dropped
  // by the .gitignore line, node_modules and the png by the built-in globs.
  EXPECT_EQ(keys_of(*map), (std::vector<std::string>{".env", ".github/workflows/ci.yml", ".gitignore", "src/main.rs"}));
  const auto& main = map->at("src/main.rs");
  EXPECT_EQ(main.relative_path, "src/main.rs");
  // The text "fn main() {}" written above is 12 bytes long.
  EXPECT_EQ(main.size, 12);
  struct stat info {};
  ASSERT_EQ(::stat((root / "src/main.rs").c_str(), &info), 0);
  // Milliseconds are cut off, not rounded: 5 s and 1999999 ns give 5001.
  EXPECT_EQ(main.mtime_ms, int64_t(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000);
  // The walk leaves the hash unset, so an entry carries only size and time.
  for (const auto& [key, entry] : *map) EXPECT_FALSE(entry.content_hash) << key;
}

// The names-only walk lists what walk_snapshot lists (ignored folders, links, pipes left out),
// filtered by the caller's test of each path, and fails on a root that cannot be listed.
TEST(FsWalkTest, FilePathsAreTheSnapshotsPathsTheCallerKeeps) {
  testing::TempDir tree;
  const fs::path root = tree.path();
  put(root / "package.json", "{}");
  put(root / "web/package.json", "{}");
  put(root / "web/src/app.ts", "x");
  put(root / "node_modules/x/package.json", "{}");
  put(root / "logs/package.json", "{}");
  put(root / ".gitignore", "/logs\n");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root / "web", root / "link-to-folder");
  fs::create_directories(root / "lib");
  // The name would pass the package.json filter further down, so only the rule about links keeps
  // this entry out.
  fs::create_symlink(root / "package.json", root / "lib" / "package.json");
  const auto ignore = ignore_set::build_ignore_set(root);

  auto snapshot = walk_snapshot(root, ignore);
  ASSERT_TRUE(snapshot) << snapshot.error();
  // A test that accepts every path takes the filter out of play, so the two walks can be compared
  // directly.
  auto every = walk_file_paths(root, ignore, [](std::string_view) { return true; });
  ASSERT_TRUE(every) << every.error();
  std::sort(every->begin(), every->end());
  EXPECT_EQ(*every, keys_of(*snapshot));
  EXPECT_EQ(*every, (std::vector<std::string>{".gitignore", "package.json", "web/package.json", "web/src/app.ts"}));

  auto kept = walk_file_paths(root, ignore, [](std::string_view path) { return path.ends_with("package.json"); });
  ASSERT_TRUE(kept) << kept.error();
  std::sort(kept->begin(), kept->end());
  EXPECT_EQ(*kept, (std::vector<std::string>{"package.json", "web/package.json"}));

  auto missing = walk_file_paths(root / "gone", ignore, [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("cannot read project root"), std::string::npos) << missing.error().display();
}

TEST(FsWalkTest, ARootThatCannotBeListedIsAnErrorNotAnEmptyTree) {
  testing::TempDir tree;
  put(tree.path() / "file.txt", "f");
  // An empty ignore set, so a failure can only come from the root.
  const ignore_set::IgnoreSet none;
  struct Case {
    const char* label;
    fs::path root;
    const char* why;
  };
  const Case cases[] = {
      {"missing", tree.path() / "gone", "No such file or directory"},
      {"a file", tree.path() / "file.txt", "Not a directory"},
  };
  for (const auto& c : cases) {
    auto map = walk_snapshot(c.root, none);
    ASSERT_FALSE(map) << c.label;
    EXPECT_EQ(map.error().display(), "cannot read project root " + c.root.string() + ": " + c.why) << c.label;
  }
}

TEST(FsWalkTest, AnUnreadableSubfolderIsLeftOutAndNamed) {
  // The superuser can list a folder whatever its mode, so the closed folder would not fail to
  // open.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  testing::TempDir tree;
  put(tree.path() / "open/a.txt", "a");
  put(tree.path() / "closed/b.txt", "b");
  fs::permissions(tree.path() / "closed", fs::perms::none);
  testing::LogCapture logs;
  std::vector<std::string> unreadable;
  auto map = walk_snapshot(tree.path(), ignore_set::IgnoreSet(), &unreadable);
  // Access is given back before the first ASSERT, which could otherwise leave the test early with
  // the folder still closed.
  fs::permissions(tree.path() / "closed", fs::perms::owner_all);
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(keys_of(*map), std::vector<std::string>{"open/a.txt"});
  // The folder is named relative to the root, and the walk as a whole still succeeds.
  EXPECT_EQ(unreadable, std::vector<std::string>{"closed"});
  auto warned = logs.find("read_dir failed; skipping subtree");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "Permission denied");
}

TEST(ReadChangedFileTest, OnlyTextOfRegularFilesUnderTheRootWithinTheLimit) {
  testing::TempDir outside;
  testing::TempDir root;
  put(root.path() / "src/a.ts", "export const a = 1;\n");
  // The limit is inclusive: a file of exactly kMaxChangedFileBytes is read, one byte more is
  // refused.
  put(root.path() / "edge.txt", std::string(kMaxChangedFileBytes, 'x'));
  put(root.path() / "big.txt", std::string(kMaxChangedFileBytes + 1, 'x'));
  // The length is given because the third byte is zero; without it the string would end after two
  // bytes. The byte 0xff never occurs in valid UTF-8, so this is not text.
  put(root.path() / "bin.dat", std::string("\xff\xfe\x00\x01", 4));
  put(outside.path() / "secret.txt", "secret");
  fs::create_symlink("/dev/zero", root.path() / "zero.ts");
  fs::create_symlink(outside.path() / "secret.txt", root.path() / "leak.ts");
  fs::create_symlink(root.path() / "src/a.ts", root.path() / "alias.ts");
  // A plain open for reading waits on a pipe until a writer comes, and none does here, so the
  // reader must turn it down without waiting.
  ASSERT_EQ(::mkfifo((root.path() / "pipe.ts").c_str(), 0600), 0);

  EXPECT_EQ(read_changed_file(root.path(), "src/a.ts"), "export const a = 1;\n");
  EXPECT_EQ(read_changed_file(root.path(), "alias.ts"), "export const a = 1;\n") << "a link inside the root is read";
  EXPECT_EQ(read_changed_file(root.path(), "edge.txt")->size(), kMaxChangedFileBytes);
  const char* refused[] = {"big.txt", "bin.dat", "zero.ts", "leak.ts", "pipe.ts", "src", "missing.ts",
                           "../secret.txt"};
  for (const char* path : refused) EXPECT_FALSE(read_changed_file(root.path(), path)) << path;
  EXPECT_FALSE(read_changed_file(root.path() / "gone", "src/a.ts")) << "a root that is gone";
}

}  // namespace
}  // namespace quorvane::change_tracking::fs_walk
