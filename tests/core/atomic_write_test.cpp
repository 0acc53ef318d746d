#include "core/atomic_write.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/text_file.h"
#include "support/temp_dir.h"

namespace quorvane::core::atomic_write {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWriteTest, CreatesTheFolderChainAndLeavesOnlyThePrivateTarget) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(atomic_write(target, "{}"));
  EXPECT_EQ(*core::text_file::read_text(target), "{}");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWriteTest, ReplacesAWiderFileWithAPrivateOneAndDoesNotFollowTheOldLink) {
  testing::TempDir dir;
  const fs::path target = dir.path() / ".gitignore";
  const fs::path elsewhere = dir.path() / "elsewhere";
  { std::ofstream(elsewhere) << "keep"; }
  fs::create_symlink(elsewhere, target);
  ASSERT_TRUE(atomic_write(target, "new\n"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(*core::text_file::read_text(target), "new\n");
  EXPECT_EQ(*core::text_file::read_text(elsewhere), "keep");

  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(atomic_write(target, "again\n"));
  EXPECT_EQ(mode_of(target), 0600);
}

TEST(AtomicWriteTest, FailuresNameThePathAndLeaveNoTemporaryFile) {
  testing::TempDir dir;
  // A file where the folder should be.
  { std::ofstream(dir.path() / "blocker") << "x"; }
  auto blocked = atomic_write(dir.path() / "blocker" / "f.json", "{}");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, FileError::Kind::Io);
  EXPECT_EQ(blocked.error().path, dir.path() / "blocker");

  // The target is a folder: the rename fails after the temporary file was written.
  fs::create_directories(dir.path() / "taken" / "inner");
  auto onto_dir = atomic_write(dir.path() / "taken", "{}");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().path, dir.path() / "taken");
  EXPECT_TRUE(onto_dir.error().display().starts_with("io error at \"" + (dir.path() / "taken").string() + "\": "));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocker", "taken"}));

  EXPECT_FALSE(atomic_write("/", "x"));
}

TEST(AtomicWriteTest, OptionsGiveTheCreationModeAndLeaveMissingFoldersMissing) {
  testing::TempDir dir;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(atomic_write(dir.path() / "shared.txt", "x", {.mode = std::nullopt}));
  EXPECT_EQ(mode_of(dir.path() / "shared.txt"), 0644 & ~mask);
  ASSERT_TRUE(atomic_write(dir.path() / "exact.txt", "x", {.mode = 0640}));
  EXPECT_EQ(mode_of(dir.path() / "exact.txt"), 0640u);

  auto missing = atomic_write(dir.path() / "gone" / "f.json", "{}", {.create_parents = false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST(AtomicWriteTest, QuotedPathEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_path("/a \"b\"\\c\nd"), "\"/a \\\"b\\\"\\\\c\\nd\"");
  EXPECT_EQ(quoted_path("/r\xC3\xA9pertoire"), "\"/r\xC3\xA9pertoire\"");
}

}  // namespace
}  // namespace quorvane::core::atomic_write
