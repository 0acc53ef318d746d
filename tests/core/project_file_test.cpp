/*
 * Drives the project-file functions against a real temporary folder: a project is opened, names
 * relative to it are resolved to targets, and files are then read, checked, written or removed
 * through those targets. The tests lay out files, links, pipes and modes with plain filesystem
 * calls, so the functions under test don't prepare their own input. A target carries both the path
 * as asked for and the real path behind any links, and it has to be resolved before anything is
 * done to the file. Refusals are judged by the error's kind or text and, for writes and removals,
 * by what is still on disk.
 */
#include "core/project_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/text_file.h"
#include "support/temp_dir.h"

namespace quorvane::core::project_file {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not its file's. The mask drops the file type
// bits and keeps the permission, set-id and sticky bits: a regular file's 0100644 comes back as
// 0644.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Gives the mode a new file gets when it is created with `mode`: under a umask of 027, 0644
// becomes 0640.
unsigned umasked(unsigned mode) {
  // The umask can only be read by setting it, so it is zeroed and put back at once. It belongs to
  // the whole process: a file created by another thread between the two calls would get no mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~static_cast<unsigned>(mask);
}

// Makes the parent folders first, since a stream creates only the file. The stream is a temporary
// that closes at the end of its statement, so the bytes are in the file when this returns.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A project folder, an outside folder beside it, and the project opened.
struct Fixture {
  // Must stay the first member: members are initialised in order of declaration, and the two paths
  // below are built from it.
  testing::TempDir dir;
  fs::path root = dir.path() / "project";
  fs::path outside = dir.path() / "outside";
  Fixture() {
    fs::create_directories(root);
    fs::create_directories(outside);
  }
  // Opens the folder anew on each call, so the project folder must still exist at that time.
  Root opened() const { return *Root::open(root); }
  // For names expected to resolve; a refusal shows up with its own text. The Root is a temporary
  // gone before the target is used, so a target has to work without the Root it came from.
  Target at(const std::string& relative) const {
    auto target = opened().target(relative);
    EXPECT_TRUE(target) << target.error().display();
    return *target;
  }
};

TEST(ProjectFolderOpenTest, OpensAnExistingFolderByItsRealPathAndNothingElse) {
  Fixture f;
  fs::create_directory_symlink(f.root, f.dir / "alias");
  auto through_link = Root::open(f.dir / "alias");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->path(), f.dir / "alias");
  // The expected path is canonical too, because the temporary folder may itself lie behind a link,
  // as /tmp does on macOS.
  EXPECT_EQ(through_link->real(), fs::canonical(f.root));

  struct Case {
    fs::path root;
    std::string reason;
  };
  put(f.dir / "a-file", "x");
  // Both failures share one kind, RootMissing; only the system's reason in the parentheses tells a
  // missing folder from a plain file.
  const Case cases[] = {{f.dir / "gone", "No such file or directory"}, {f.dir / "a-file", "Not a directory"}};
  for (const auto& c : cases) {
    auto opened = Root::open(c.root);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, FileError::Kind::RootMissing);
    EXPECT_EQ(opened.error().display(), "project root not accessible: " + c.root.string() + " (" + c.reason + ")");
  }
}

TEST(ProjectTargetTest, LinksAreFollowedOnlyWhileTheyStayInside) {
  Fixture f;
  const fs::path real_root = fs::canonical(f.root);
  fs::create_directories(f.root / "shared/claude");
  // A relative link is resolved from the folder that holds it, so this one leads to shared/claude
  // inside the project.
  fs::create_directory_symlink("shared/claude", f.root / ".claude");
  put(f.root / "shared/mcp.json", "{}");
  fs::create_symlink("shared/mcp.json", f.root / ".mcp.json");
  fs::create_directory_symlink(f.outside, f.root / ".codex");
  put(f.outside / "x.json", "{}");
  fs::create_symlink(f.outside / "x.json", f.root / ".cursor.json");
  fs::create_symlink("nowhere/at/all", f.root / "dangling.json");
  put(f.root / "plain", "x");

  struct Case {
    std::string relative;
    std::optional<fs::path> real;  // none: refused
    std::string refusal;
  };
  // A name whose folders don't exist yet still resolves, as a/b/new.json does, but a link to a
  // missing file is refused. A link that leaves the project is refused whether it is the file
  // itself or a folder on the way to it.
  const Case cases[] = {
      {"a/b/new.json", real_root / "a/b/new.json", ""},
      {".claude/settings.json", real_root / "shared/claude/settings.json", ""},
      {".mcp.json", real_root / "shared/mcp.json", ""},
      {".codex/config.toml", std::nullopt,
       "\"" + (f.root / ".codex").string() + "\" links to \"" + fs::canonical(f.outside).string() +
           "\", outside the project root"},
      {".cursor.json", std::nullopt, "links to"},
      {"dangling.json", std::nullopt, "\"" + (f.root / "dangling.json").string() + "\" is a link to nothing"},
      {"../outside/x", std::nullopt, "not a path inside the project"},
      {"/etc/passwd", std::nullopt, "not a path inside the project"},
  };
  const Root root = f.opened();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto target = root.target(c.relative);
    if (c.real) {
      ASSERT_TRUE(target) << target.error().display();
      // `path` keeps the name as asked for and `real` has the links resolved: .mcp.json stays in
      // the first and becomes shared/mcp.json in the second.
      EXPECT_EQ(target->path, f.root / c.relative);
      EXPECT_EQ(target->real, *c.real);
      continue;
    }
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().kind, FileError::Kind::Refused);
    EXPECT_NE(target.error().display().find(c.refusal), std::string::npos) << target.error().display();
  }
  // A file where a folder should be is an ordinary error.
  auto under_file = root.target("plain/x.json");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind, FileError::Kind::Io);
}

TEST(ProjectReadTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  Fixture f;
  put(f.root / "file.json", "{}");
  // The limit is inclusive: a file of exactly kMaxBytes is read and one byte more is refused.
  put(f.root / "limit", std::string(kMaxBytes, 'x'));
  put(f.root / "over", std::string(kMaxBytes + 1, 'x'));
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a reader that
  // did so would hang the test, not fail it.
  ASSERT_EQ(::mkfifo((f.root / "pipe").c_str(), 0600), 0);
  fs::create_directories(f.root / "folder");
  put(f.root / "latin1", "caf\xE9");

  // A missing file is a success that holds no value, not an error.
  EXPECT_EQ(read(f.at("missing")).value(), std::nullopt);
  EXPECT_EQ(read(f.at("file.json")).value(), "{}");
  EXPECT_EQ(read(f.at("limit"))->value().size(), kMaxBytes);
  EXPECT_EQ(read(f.at("latin1")).value(), "caf\xE9");
  // `read` hands over the raw bytes, while `read_text` also demands valid UTF-8. The byte E9
  // starts a three-byte character, and nothing follows it here.
  auto latin1 = read_text(f.at("latin1"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind, FileError::Kind::Io);

  struct Case {
    std::string relative;
    std::string reason;
  };
  // The size is spelled out in the message, 4 * 1024 * 1024 = 4194304, so a change to kMaxBytes
  // must be made here too.
  const Case cases[] = {{"pipe", "it is a named pipe, not a regular file"},
                        {"folder", "it is a folder, not a regular file"},
                        {"over", "it is larger than 4194304 bytes"}};
  for (const auto& c : cases) {
    auto refused = read(f.at(c.relative));
    ASSERT_FALSE(refused) << c.relative;
    EXPECT_EQ(refused.error().display(), "refusing to use \"" + (f.root / c.relative).string() + "\": " + c.reason);
  }
}

TEST(ProjectWriteTest, ModesFollowTheFileAndTheTokenItHolds) {
  Fixture f;
  ASSERT_TRUE(write(f.at("new/shared.txt"), "a", Privacy::Shared));
  // A shared file's mode is subject to the umask; the secret one below must be exactly 0600.
  EXPECT_EQ(mode_of(f.root / "new/shared.txt"), umasked(0644));
  ASSERT_TRUE(write(f.at("new/secret.json"), "a", Privacy::Secret));
  EXPECT_EQ(mode_of(f.root / "new/secret.json"), 0600u);

  put(f.root / "kept.txt", "old");
  // 0640 is set by chmod, which the umask doesn't touch, and differs from 0644 and 0600. Finding
  // it again after the write shows that the mode was kept; the secret write then narrows it.
  ASSERT_EQ(::chmod((f.root / "kept.txt").c_str(), 0640), 0);
  ASSERT_TRUE(write(f.at("kept.txt"), "new", Privacy::Shared));
  EXPECT_EQ(mode_of(f.root / "kept.txt"), 0640u);
  EXPECT_EQ(*core::text_file::read_text(f.root / "kept.txt"), "new");
  ASSERT_TRUE(write(f.at("kept.txt"), "newer", Privacy::Secret));
  EXPECT_EQ(mode_of(f.root / "kept.txt"), 0600u);

  // Through a link that stays inside: the link survives and its file changes.
  put(f.root / "real/target.json", "{}");
  fs::create_symlink("real/target.json", f.root / "link.json");
  ASSERT_TRUE(write(f.at("link.json"), "[1]", Privacy::Shared));
  EXPECT_TRUE(fs::is_symlink(f.root / "link.json"));
  EXPECT_EQ(*core::text_file::read_text(f.root / "real/target.json"), "[1]");
  // A single entry in the folder means that the write left no helper file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.root / "real"), fs::directory_iterator()), 1);
}

TEST(ProjectWriteTest, RefusalsLeaveEverythingAsItWas) {
  Fixture f;
  put(f.root / "readonly.json", "{}");
  // Write permission on a file doesn't stop a rename over it, which needs only a writable folder.
  // The refusal therefore has to come from looking at the file's mode.
  ASSERT_EQ(::chmod((f.root / "readonly.json").c_str(), 0444), 0);
  ASSERT_EQ(::mkfifo((f.root / "pipe").c_str(), 0600), 0);

  for (const char* relative : {"readonly.json", "pipe"}) {
    SCOPED_TRACE(relative);
    const Target target = f.at(relative);
    auto checked = check(target);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, FileError::Kind::Refused);
    // `write` must refuse with the same text as `check`, so a caller can ask beforehand and get
    // the answer the write would give.
    auto written = write(target, "x", Privacy::Shared);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), checked.error().display());
  }
  EXPECT_EQ(*core::text_file::read_text(f.root / "readonly.json"), "{}");
  EXPECT_EQ(mode_of(f.root / "readonly.json"), 0444u);
  // Just readonly.json and the pipe: a refused write leaves no new file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.root), fs::directory_iterator()), 2);

  auto removed = remove(f.at("pipe"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, FileError::Kind::Refused);
  // symlink_status looks at the entry itself without following a link.
  EXPECT_TRUE(fs::exists(fs::symlink_status(f.root / "pipe")));
}

// The targets are resolved while the project exists and used after it is gone. Creating missing
// parent folders, which a write normally does, must not bring the project folder back, whether the
// file lies deeper or directly in it.
TEST(ProjectWriteTest, NothingIsWrittenIntoAFolderThatIsGone) {
  Fixture f;
  const Target deep = f.at(".claude/settings.json");
  const Target top = f.at(".mcp.json");
  fs::remove_all(f.root);
  EXPECT_FALSE(write(deep, "{}", Privacy::Shared));
  EXPECT_FALSE(write(top, "{}", Privacy::Secret));
  EXPECT_FALSE(fs::exists(f.root));
}

TEST(ProjectRemoveTest, RemovesRegularFilesAndReportsWhetherOneWasThere) {
  Fixture f;
  put(f.root / "envelope.json", "{}");
  EXPECT_EQ(remove(f.at("envelope.json")).value(), true);
  // Removing a file that isn't there succeeds with false, so a repeated removal is no error.
  EXPECT_EQ(remove(f.at("envelope.json")).value(), false);
  EXPECT_FALSE(exists(f.at("envelope.json")));
}

}  // namespace
}  // namespace quorvane::core::project_file
