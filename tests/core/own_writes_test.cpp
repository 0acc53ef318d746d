#include "core/own_writes.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/atomic_write.h"
#include "core/project_file.h"
#include "core/text_file.h"
#include "support/temp_dir.h"

namespace quorvane::core::own_writes {
namespace {

namespace fs = std::filesystem;

void write_as_someone_else(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class OwnWritesTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  testing::TempDir dir;
};

// The write helper records what it wrote; the file stays the application's own until anyone
// else writes, replaces or removes it.
TEST_F(OwnWritesTest, TheWriteHelperRecordsItsFilesUntilSomeoneElseChangesThem) {
  const fs::path by_atomic = dir.path() / ".claude" / "settings.json";
  const fs::path by_text = dir.path() / "digest.md";
  ASSERT_TRUE(core::atomic_write::atomic_write(by_atomic, "{}\n"));
  ASSERT_TRUE(core::atomic_write::atomic_write(by_text, "# Digest\n"));
  EXPECT_TRUE(is_own(by_atomic));
  EXPECT_TRUE(is_own(by_text));
  // The same file through another spelling of its path.
  EXPECT_TRUE(is_own(dir.path() / ".claude" / ".." / ".claude" / "settings.json"));

  // Someone else's write in place (same inode, new size and time).
  write_as_someone_else(by_atomic, "{\"edited\": true}\n");
  EXPECT_FALSE(is_own(by_atomic));
  // Someone else's file renamed over ours.
  const fs::path other = dir.path() / "other.md";
  write_as_someone_else(other, "# Digest\n");
  fs::rename(other, by_text);
  EXPECT_FALSE(is_own(by_text));
  // Written by us again, then removed: a missing file is nobody's own.
  ASSERT_TRUE(core::atomic_write::atomic_write(by_text, "# Digest 2\n"));
  EXPECT_TRUE(is_own(by_text));
  fs::remove(by_text);
  EXPECT_FALSE(is_own(by_text));
  // A file never written by us.
  write_as_someone_else(other, "x");
  EXPECT_FALSE(is_own(other));
}

// A folder the project-file helper creates on the way to a file is the application's own, files
// added to it or not; a folder someone else makes in its place is not.
TEST_F(OwnWritesTest, FoldersCreatedOnTheWayToAProjectFileAreOwnUntilReplaced) {
  auto root = core::project_file::Root::open(dir.path());
  ASSERT_TRUE(root);
  auto put = [&](const char* relative, std::string_view bytes) {
    auto target = root->target(relative);
    ASSERT_TRUE(target);
    ASSERT_TRUE(core::project_file::write(*target, bytes, core::project_file::Privacy::Shared));
  };
  put(".quorvane/hooks/start.json", "{}\n");
  EXPECT_TRUE(is_own(dir.path() / ".quorvane"));
  EXPECT_TRUE(is_own(dir.path() / ".quorvane" / "hooks"));
  EXPECT_TRUE(is_own(dir.path() / ".quorvane" / "hooks" / "start.json"));
  write_as_someone_else(dir.path() / ".quorvane" / "hooks" / "mine.txt", "x");
  EXPECT_TRUE(is_own(dir.path() / ".quorvane" / "hooks"));
  // A folder that was there before is not the application's.
  fs::create_directories(dir.path() / "src");
  put("src/gen.txt", "x");
  EXPECT_FALSE(is_own(dir.path() / "src"));
  // Moved away and made again by someone else: another folder, no longer own. (The old one is
  // kept meanwhile so that the new one cannot take over its freed inode number.)
  fs::rename(dir.path() / ".quorvane", dir.path() / "moved");
  fs::create_directories(dir.path() / ".quorvane" / "other");
  EXPECT_FALSE(is_own(dir.path() / ".quorvane"));
}

}  // namespace
}  // namespace quorvane::core::own_writes
