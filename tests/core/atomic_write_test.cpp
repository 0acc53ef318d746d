/*
 * Checks that atomic_write fills a temporary file and renames it over the target, so the target
 * holds either its old bytes or the new ones. Each test works in its own temporary folder and
 * compares contents, permission bits and the folder listing, where a stray temporary file would
 * show up. Some tests change state shared by the whole process, namely the umask, the file size
 * limit, the SIGXFSZ handler and the interruption hook, and put it back before they go on to their
 * checks.
 */
#include "core/atomic_write.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/text_file.h"
#include "support/temp_dir.h"

namespace quorvane::core::atomic_write {
namespace {

namespace fs = std::filesystem;

// Masks off the file type bits and keeps the permission, setuid, setgid and sticky bits. It
// follows symlinks, and returns 0 after recording a failure when the path can't be read.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Sorted because directory iteration order is unspecified. Dotfiles and subfolders are listed too,
// without descending into them.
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
  // The rename replaces the link itself. Writing through it would have changed "elsewhere" and
  // left the link standing.
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(*core::text_file::read_text(target), "new\n");
  EXPECT_EQ(*core::text_file::read_text(elsewhere), "keep");

  // The mode of the file being replaced is not carried over: 0644 goes back to the default 0600.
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
  // The error names the path component that could not become a folder, not the target below it.
  EXPECT_EQ(blocked.error().path, dir.path() / "blocker");

  // The target is a folder: the rename fails after the temporary file was written.
  fs::create_directories(dir.path() / "taken" / "inner");
  auto onto_dir = atomic_write(dir.path() / "taken", "{}");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().path, dir.path() / "taken");
  EXPECT_TRUE(onto_dir.error().display().starts_with("io error at \"" + (dir.path() / "taken").string() + "\": "));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocker", "taken"}));

  // The root path has no file name to write to.
  EXPECT_FALSE(atomic_write("/", "x"));
}

TEST(AtomicWriteTest, OptionsGiveTheCreationModeAndLeaveMissingFoldersMissing) {
  testing::TempDir dir;
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Without a mode the file gets 0644 less the umask: 0644 under 022, 0600 under 077. An explicit
  // mode, as in the next write, is applied exactly whatever the umask.
  ASSERT_TRUE(atomic_write(dir.path() / "shared.txt", "x", {.mode = std::nullopt}));
  EXPECT_EQ(mode_of(dir.path() / "shared.txt"), 0644 & ~mask);
  ASSERT_TRUE(atomic_write(dir.path() / "exact.txt", "x", {.mode = 0640}));
  EXPECT_EQ(mode_of(dir.path() / "exact.txt"), 0640u);

  auto missing = atomic_write(dir.path() / "gone" / "f.json", "{}", {.create_parents = false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

// The helper's contract in one table: what the target holds and its mode after a write that
// succeeds, and after one that fails midway (the file size limit stops the data), the folder as
// it was and no temporary file in it either way.
TEST(AtomicWriteTest, ATargetHoldsTheOldOrTheNewBytesAndNoTemporaryFileOutlivesTheWrite) {
  struct Case {
    const char* label;
    std::optional<mode_t> mode;
    std::size_t size_limit;  // 0: none
    bool succeeds;
  };
  const Case cases[] = {
      {"private file", 0600, 0, true},
      {"exact mode", 0640, 0, true},
      {"creation mode", std::nullopt, 0, true},
      {"write stopped by the size limit", 0600, 8, false},
      {"write of a shared file stopped", std::nullopt, 8, false},
  };
  const std::string old_bytes = "old";
  // Far larger than the 8 byte limit in the failing cases, so those writes stop partway through
  // the data.
  const std::string new_bytes(4096, 'n');
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    const fs::path target = dir.path() / "config.toml";
    { std::ofstream(target) << old_bytes; }
    // 0604 matches neither explicit mode in the table, so finding it after a failure shows that
    // the old file was left in place.
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    const auto before = names_in(dir.path());

    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
    // error that atomic_write can report.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    if (c.size_limit) {
      rlimit limit = saved;
      // Only the soft limit is lowered. The hard limit stays, so the saved value can be restored
      // without privileges.
      limit.rlim_cur = c.size_limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    auto written = atomic_write(target, new_bytes, {.mode = c.mode});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    // Limit and signal handler are already restored here, so the checks and any failure output are
    // not cut short by them.
    EXPECT_EQ(static_cast<bool>(written), c.succeeds);
    EXPECT_EQ(names_in(dir.path()), before);
    if (c.succeeds) {
      EXPECT_EQ(*core::text_file::read_text(target), new_bytes);
      EXPECT_EQ(mode_of(target), c.mode ? *c.mode : (0644 & ~mask));
    } else {
      EXPECT_EQ(written.error().kind, FileError::Kind::Io);
      EXPECT_EQ(*core::text_file::read_text(target), old_bytes);
      EXPECT_EQ(mode_of(target), 0604u);
    }
  }
}

// A staging folder takes the temporary file and keeps nothing; one that cannot take it leaves the
// write to the target's own folder.
TEST(AtomicWriteTest, AStagingFolderHoldsTheTemporaryFileUntilTheRename) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "stage");
  fs::create_directories(dir.path() / "project");
  std::vector<fs::path> seen;
  // The hook receives the temporary file's path; returning false lets the write continue. It
  // captures seen by reference, so it must be cleared before this test ends.
  test_hooks::set_interruption([&](const fs::path& temporary) {
    seen.push_back(temporary);
    return false;
  });
  ASSERT_TRUE(atomic_write(dir.path() / "project" / ".mcp.json", "{}", {.staging_dir = dir.path() / "stage"}));
  // This staging folder does not exist, so the temporary file goes beside the target and the write
  // still succeeds.
  ASSERT_TRUE(atomic_write(dir.path() / "project" / ".mcp.json", "{ }", {.staging_dir = dir.path() / "missing"}));
  test_hooks::set_interruption({});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].parent_path(), dir.path() / "stage");
  EXPECT_EQ(seen[1].parent_path(), dir.path() / "project");
  EXPECT_TRUE(is_temporary_name(seen[0].filename().string()));
  EXPECT_TRUE(fs::is_empty(dir.path() / "stage"));
  EXPECT_EQ(names_in(dir.path() / "project"), std::vector<std::string>{".mcp.json"});
  EXPECT_EQ(*core::text_file::read_text(dir.path() / "project" / ".mcp.json"), "{ }");
}

// What a killed write leaves is ours to remove only when it has our name's pattern, is a regular
// file of this user and holds what we write; anything else stays.
TEST(AtomicWriteTest, RemoveLeftoversTakesOnlyOurOwnTemporaryFiles) {
  testing::TempDir dir;
  // Returning true stops the write before the rename and leaves the temporary file behind, as a
  // killed process would.
  test_hooks::set_interruption([](const fs::path&) { return true; });
  auto stopped = atomic_write(dir.path() / "config.toml", "Authorization = \"Bearer secret\"\n");
  test_hooks::set_interruption({});
  ASSERT_FALSE(stopped);
  const auto left = names_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(is_temporary_name(left[0]));
  // The temporary file is already private before the rename, so its contents are not exposed in
  // the meantime.
  EXPECT_EQ(mode_of(dir.path() / left[0]), 0600u);

  { std::ofstream(dir.path() / ".tmpUser01") << "the user's own notes"; }
  { std::ofstream(dir.path() / ".tmp-secret") << "secret"; }
  { std::ofstream(dir.path() / "notes.txt") << "secret"; }
  // Each decoy fails one test: .tmpUser01 has a matching name but other content, .tmp-secret and
  // notes.txt have the content but not the name, and this link matches by name yet is not a
  // regular file. It stays listed even once its target is removed.
  fs::create_symlink(dir.path() / left[0], dir.path() / ".tmpLink01");
  const auto ours = [](std::string_view content) { return content.find("secret") != std::string_view::npos; };
  EXPECT_EQ(remove_leftovers(dir.path(), ours), 1u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".tmp-secret", ".tmpLink01", ".tmpUser01", "notes.txt"}));
  EXPECT_EQ(remove_leftovers(dir.path() / "missing", ours), 0u);

  // A temporary name is ".tmp" plus exactly six letters or digits. The rejected names have five,
  // seven, no leading dot, a hyphen among the six, and an upper-case prefix.
  for (std::string_view name : {".tmpAb12Z9", ".tmp000000"}) EXPECT_TRUE(is_temporary_name(name)) << name;
  for (std::string_view name : {".tmpAb12Z", ".tmpAb12Z90", "tmpAb12Z9x", ".tmpAb-2Z9", ".TMPAb12Z9"}) {
    EXPECT_FALSE(is_temporary_name(name)) << name;
  }
}

TEST(AtomicWriteTest, QuotedPathEscapesQuotesBackslashesAndControls) {
  // The result is wrapped in double quotes, and the newline becomes a backslash followed by n.
  EXPECT_EQ(quoted_path("/a \"b\"\\c\nd"), "\"/a \\\"b\\\"\\\\c\\nd\"");
  // The two UTF-8 bytes of the accented letter pass through unescaped.
  EXPECT_EQ(quoted_path("/r\xC3\xA9pertoire"), "\"/r\xC3\xA9pertoire\"");
}

}  // namespace
}  // namespace quorvane::core::atomic_write
