/*
 * Checks on a real file system that the .quorvane folder under home is found, created and kept at
 * mode 0700, and that preparing a file's parent folder narrows that folder but not others.
 * IsolatedHome redirects home to a tree of the test's own, so the removals and chmod calls stay
 * inside it.
 */
#include "core/home_dir.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace quorvane::core::home_dir {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;

// Gives the permission bits with setuid, setgid and sticky, but no file type. A failed stat gives
// 0, which fails the comparisons with 0700 and 0644.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(HomeQuorvaneDirTest, CreatesMissingFolderPrivateAndFindsItAgain) {
  IsolatedHome isolated;
  fs::remove_all(isolated.home);  // missing parents are created too
  fs::path expected = isolated.home / ".quorvane";
  EXPECT_EQ(home_quorvane_path(), expected);
  EXPECT_FALSE(fs::exists(expected)) << "the path alone creates nothing";
  EXPECT_EQ(home_quorvane_dir(), expected);
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_EQ(home_quorvane_dir(), expected);
}

TEST(HomeQuorvaneDirTest, NarrowsAnExistingWideFolderOnEveryUse) {
  IsolatedHome isolated;
  fs::path dir = isolated.home / ".quorvane";
  fs::create_directories(dir);
  // Each round widens the folder again, so narrowing it just once per process would fail from the
  // second mode on.
  for (mode_t wide : {0755, 0777, 0711}) {
    ASSERT_EQ(::chmod(dir.c_str(), wide), 0);
    EXPECT_EQ(home_quorvane_dir(), dir);
    EXPECT_EQ(mode_of(dir), 0700u) << std::oct << wide;
  }
}

TEST(HomeQuorvaneDirTest, EntryThatIsNotAFolderIsReturnedAsItIs) {
  IsolatedHome isolated;
  fs::path entry = isolated.home / ".quorvane";
  std::ofstream(entry) << "x";
  ::chmod(entry.c_str(), 0644);
  EXPECT_EQ(home_quorvane_dir(), entry);
  EXPECT_EQ(mode_of(entry), 0644u);
}

TEST(PrepareParentDirTest, HomeFolderIsMadePrivateOtherFoldersAreOnlyCreated) {
  IsolatedHome isolated;
  fs::path home_folder = isolated.home / ".quorvane";
  fs::create_directories(home_folder);
  ::chmod(home_folder.c_str(), 0755);
  ASSERT_TRUE(prepare_parent_dir(home_folder / "mcp-http-port"));
  EXPECT_EQ(mode_of(home_folder), 0700u);

  fs::path other = isolated.root / "elsewhere" / "deep";
  ASSERT_TRUE(prepare_parent_dir(other / "file"));
  EXPECT_TRUE(fs::is_directory(other));
  EXPECT_NE(mode_of(other), 0700u) << "only the home .quorvane folder is narrowed";

  // A regular file in the middle of the path makes creating the folders fail, which must come back
  // as an Io error.
  std::ofstream(isolated.root / "blocker") << "x";
  auto blocked = prepare_parent_dir(isolated.root / "blocker" / "sub" / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace quorvane::core::home_dir
