/*
 * Checks how files and folders under one root are listed, read and entered without following
 * anything that leads out of it. The tests build real trees of files, links and pipes in temporary
 * folders and open a RepoRoot on them. The usual path is a listing first, then a read or a Descent
 * step that takes an entry from it; several tests change the disk between the two, to pin down
 * what an outdated entry leads to. Identities of checked folders are remembered outside the
 * RepoRoot, so the test that uses them also has to forget them.
 */
#include "repo/repo_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/folder_identity.h"
#include "scan/scan_fixture.h"

namespace quorvane::repo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::scan_fixture::put;

TEST(RepoRootPaths, ToRelative) {
  struct Case {
    const char* root;
    const char* path;
    const char* relative;
  };
  // The root must match whole components: /a/bc/d is not under /a/b, and a path outside the root
  // comes back unchanged. The byte FF cannot occur in UTF-8 and is replaced by EF BF BD, the
  // encoding of U+FFFD.
  const Case cases[] = {
      {"/a/b", "/a/b/c\\d.md", "c/d.md"},
      {"/a/b", "/x/y", "/x/y"},
      {"/a/b", "/a/bc/d", "/a/bc/d"},
      {"/a/b/", "/a/b/src/lib.rs", "src/lib.rs"},
      {"/a/b", "/a/b/\xFFname", "\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_relative(c.root, c.path), c.relative) << c.root << " " << c.path;
}

TEST(RepoRootPaths, NamesAndExtensions) {
  struct Case {
    const char* name;
    // No extension and an empty one are different answers: LICENSE has none, while "name." has one
    // of length zero.
    std::optional<std::string_view> extension;
    const char* stem;
  };
  // The split is at the last dot, and a dot that opens the name does not count: .gitignore is all
  // stem, but .env.example splits at its second dot.
  const Case cases[] = {
      {"main.rs", "rs", "main"},
      {"a.tar.gz", "gz", "a.tar"},
      {".gitignore", std::nullopt, ".gitignore"},
      {".env.example", "example", ".env"},
      {"LICENSE", std::nullopt, "LICENSE"},
      {"name.", "", "name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extension_of(c.name), c.extension) << c.name;
    EXPECT_EQ(stem_of(c.name), c.stem) << c.name;
  }
}

TEST(RepoRootReads, PreviewCountsCharactersAndRefusesInvalidText) {
  TempDir dir;
  RepoRoot repo(dir.path());
  struct Case {
    // A std::string with an explicit length can carry NUL bytes, which a C string would end at.
    // The length 11 below is 8 bytes of text and 3 NULs.
    std::string content;
    // Counted in characters, not bytes: with a limit of 2, two accented letters of two bytes each
    // are kept whole.
    std::size_t limit;
    std::string preview;
  };
  const Case cases[] = {
      {"0123456789", 4, "0123"},
      {"0123", 10, "0123"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"ok\xFF", 10, ""},
      {"ab\xFF", 2, ""},  // invalid within the bytes read, though past the characters kept
      {"", 5, ""},
      {std::string("# Title\n\0\0\0", 11), 20, ""},  // binary: a NUL is in no text
      {std::string(6, '\0'), 3, ""},
  };
  // Each round writes to the same name under one RepoRoot, so a preview remembered from an earlier
  // round would fail.
  for (const auto& c : cases) {
    auto path = put(dir.path(), "f.txt", c.content);
    EXPECT_EQ(repo.read_preview(path, c.limit), c.preview) << c.content;
  }
  // A character cut by the end of the bytes read is not a fault: the file goes on past them.
  std::string long_text(4 * 3 - 1, 'a');
  // The text so far is 11 bytes, one short of four bytes for each of the 3 characters asked for. A
  // read of 12 bytes therefore ends after the first byte of this three-byte character.
  long_text += "\xE2\x82\xAC\xE2\x82\xAC";
  auto path = put(dir.path(), "cut.txt", long_text);
  EXPECT_EQ(repo.read_preview(path, 3), "aaa");
}

TEST(RepoRootReads, HugeFileIsReadOnlyAsFarAsThePreview) {
  TempDir dir;
  // A sparse file of 8 GiB: reading it whole would take gigabytes of memory.
  fs::path dump = dir / "dump.sql";
  int fd = ::open(dump.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate sets the length without writing data, and the unwritten range reads as zeros. The
  // shift is done in off_t because 8 << 30 does not fit in a 32-bit int.
  ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
  ::close(fd);
  RepoRoot repo(dir.path());
  auto bytes = repo.read_prefix(dump, 16000);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->data.size(), 16000u);
  EXPECT_FALSE(bytes->complete);
  // Its NULs are binary content: no text to preview.
  EXPECT_EQ(repo.read_preview(dump, 4000), "");
}

TEST(RepoRootReads, OnlyRegularFilesUnderTheRootAreRead) {
  TempDir dir;
  TempDir outside;
  put(outside.path(), "secret.txt", "outside secret");
  fs::path root = dir / "repo";
  put(root, "inside.txt", "inside");
  // Both links stand under the root by name. What counts is where they end: this one outside, so
  // it is refused, and alias.txt inside, so it is read.
  fs::create_symlink(outside / "secret.txt", root / "leak.txt");
  fs::create_symlink("inside.txt", root / "alias.txt");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  RepoRoot repo(root);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(repo.read_prefix(root / "pipe.md", 100)) << "a pipe is not read and does not block";
  // This catches a read that waits and then gives up. One that blocked for good would never reach
  // this line.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(repo.read_prefix(root / "leak.txt", 100));
  EXPECT_EQ(repo.read_preview(root / "leak.txt", 100), "");
  EXPECT_FALSE(repo.read_prefix(outside / "secret.txt", 100)) << "a path outside the root";
  EXPECT_EQ(repo.read_preview(root / "alias.txt", 100), "inside");
  EXPECT_FALSE(repo.read_prefix(root, 100)) << "a folder";
}

TEST(RepoRootReads, ListedEntriesAreReadWholeWithinTheBoundAndOnlyAsListed) {
  TempDir dir;
  TempDir outside;
  put(outside.path(), "secret.txt", "outside secret");
  fs::path root = dir / "repo";
  put(root, "a/small.txt", "small");
  put(root, "a/exact.txt", "12345678");
  // Nine bytes, one more than the bound of 8 used below; exact.txt fills the bound exactly.
  put(root, "a/big.txt", "123456789");
  put(root, "a/empty.txt", "");
  put(root, "a/swapped.txt", "listed");
  put(root, "a/renewed.txt", "old");
  put(root, "b/inside.txt", "inside");
  fs::create_symlink("../b/inside.txt", root / "a/alias.txt");
  RepoRoot repo(root);
  // Entries are copied out by name so that the reads below use what the listing showed before the
  // files were changed.
  std::map<std::string, DirEntry> listed;
  for (const auto& entry : repo.read_dir_entries(root / "a")) listed[entry.name] = entry;
  // Six files and one link. Checking the count first makes a missing entry fail here instead of
  // throwing from at() later.
  ASSERT_EQ(listed.size(), 7u);

  // After listing: a file turned into a link leaving the root, another replaced by a new file.
  fs::remove(root / "a/swapped.txt");
  fs::create_symlink(outside / "secret.txt", root / "a/swapped.txt");
  fs::remove(root / "a/renewed.txt");
  put(root, "a/renewed.txt", "new");

  struct Case {
    const char* name;
    std::optional<std::string> data;  // none: not read
    bool complete;
  };
  // A file over the bound gives no partial data: big.txt comes back empty with complete false,
  // which sets it apart from empty.txt, empty with complete true. The replaced renewed.txt is
  // still a regular file under the root, so its present content is read.
  const Case cases[] = {
      {"small.txt", "small", true},   {"exact.txt", "12345678", true}, {"big.txt", "", false},
      {"empty.txt", "", true},        {"swapped.txt", std::nullopt, false},
      {"renewed.txt", "new", true},   {"alias.txt", "inside", true},
  };
  for (const auto& c : cases) {
    auto bytes = repo.read_entry(listed.at(c.name), 8);
    ASSERT_EQ(bytes.has_value(), c.data.has_value()) << c.name;
    // Past the assertion above, no bytes means that none were expected, so the complete value in
    // that row is not compared.
    if (!bytes) continue;
    EXPECT_EQ(bytes->data, *c.data) << c.name;
    EXPECT_EQ(bytes->complete, c.complete) << c.name;
  }
}

TEST(RepoRootListing, KindsFollowLinksOnlyWithinTheRoot) {
  TempDir dir;
  TempDir outside;
  put(outside.path(), "file.txt");
  fs::path root = dir / "repo";
  put(root, "file.txt");
  put(root, "sub/inner.txt");
  fs::create_symlink("file.txt", root / "link-file");
  fs::create_symlink("sub", root / "link-dir");
  // A link to the root itself still counts as within the root, so it is listed as a folder.
  // Keeping a walk from going round through it is the task of Descent.
  fs::create_symlink(".", root / "self");
  fs::create_symlink("/", root / "slash");
  fs::create_symlink(outside / "file.txt", root / "out-file");
  fs::create_symlink(outside.path(), root / "out-dir");
  fs::create_symlink("missing", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  RepoRoot repo(root);
  std::map<std::string, EntryKind> kinds;
  for (const auto& entry : repo.read_dir_entries(root)) kinds[entry.name] = entry.kind;
  // Links that leave the root, lead nowhere or name a pipe are still listed, but as Other, so a
  // caller sees the name without being told it is a file or folder.
  const std::map<std::string, EntryKind> expected = {
      {"file.txt", EntryKind::File},      {"sub", EntryKind::Directory},  {"link-file", EntryKind::File},
      {"link-dir", EntryKind::Directory}, {"self", EntryKind::Directory}, {"slash", EntryKind::Other},
      {"out-file", EntryKind::Other},     {"out-dir", EntryKind::Other},  {"dangling", EntryKind::Other},
      {"fifo", EntryKind::Other},
  };
  EXPECT_EQ(kinds, expected);
  EXPECT_TRUE(repo.read_dir_entries(outside.path()).empty()) << "a folder outside the root lists as empty";
  EXPECT_TRUE(repo.read_dir_entries(root / "out-dir").empty());
  EXPECT_EQ(repo.kind_of(root / "out-dir"), EntryKind::Other);
  // Nothing at that path gives no kind at all, unlike an existing entry that is merely Other.
  EXPECT_EQ(repo.kind_of(root / "nothing"), std::nullopt);
}

// A walk enters a folder through the entry its parent's listing showed. The very folder listed
// is taken as it is; one replaced since by a link leaving the root is neither entered nor
// listed, and one replaced by another folder under the root is listed as it now is.
TEST(RepoRootListing, AFolderReplacedSinceItWasListedIsEnteredOnlyUnderTheRoot) {
  TempDir dir;
  TempDir outside;
  put(outside.path(), "secret.rs", "outside");
  fs::path root = dir / "repo";
  put(root, "kept/a.rs");
  put(root, "swapped/a.rs");
  put(root, "renewed/old.rs");
  put(root, "spare/new.rs");
  RepoRoot repo(root);
  std::map<std::string, DirEntry> listed;
  for (const auto& entry : repo.read_dir_entries(root)) listed[entry.name] = entry;
  ASSERT_EQ(listed.size(), 4u);

  fs::remove_all(root / "swapped");
  fs::create_symlink(outside.path(), root / "swapped");
  fs::remove_all(root / "renewed");
  // The new folder is real and under the root but is not the one listed, so its own new.rs must
  // appear and not old.rs.
  fs::rename(root / "spare", root / "renewed");

  struct Case {
    const char* name;
    bool entered;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"kept", true, {"a.rs"}},
      {"swapped", false, {}},
      {"renewed", true, {"new.rs"}},
  };
  for (const auto& c : cases) {
    // A new Descent for each case keeps folders entered in one round off the chain of the next.
    Descent descent(repo);
    auto step = descent.enter(listed.at(c.name));
    EXPECT_EQ(static_cast<bool>(step), c.entered) << c.name;
    std::vector<std::string> names;
    // The listing is asked for by path while the step is still held. For the swapped folder it
    // must be empty and not show secret.rs from outside.
    for (const auto& entry : repo.read_dir_entries(listed.at(c.name).path)) names.push_back(entry.name);
    EXPECT_EQ(names, c.names) << c.name;
  }
}

// A project folder checked once (its identity remembered) is walked only while it is still that
// folder: swapped for a link to another folder, or replaced, it lists and reads nothing and says
// why; given again, it is walked.
TEST(RepoRootListing, ACheckedFolderSwappedSinceIsNotWalked) {
  TempDir dir;
  // Resolving the links in the temporary path first leaves the link planted below as the only one
  // in play.
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "project";
  put(root, "mine.rs", "mine");
  put(base / "other", "theirs.rs", "theirs");
  auto identity = core::folder_identity::identify(root);
  ASSERT_TRUE(identity);
  // From here on the path is tied to this very folder, and a RepoRoot opened on it is held to
  // that.
  core::folder_identity::remember(root, *identity);
  {
    RepoRoot repo(root);
    EXPECT_EQ(repo.changed(), std::nullopt);
    EXPECT_EQ(repo.read_dir_entries(root).size(), 1u);
  }
  // The folder is moved and not deleted, because a rename keeps the folder itself: the identity
  // taken above still fits it under the name "aside" at the end.
  fs::rename(root, base / "aside");
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string why;
  };
  const Case cases[] = {
      {"a link to another folder", [&] { fs::create_directory_symlink(base / "other", root); }, root.string() + " is a link"},
      {"another folder in its place", [&] { fs::create_directory(root); put(root, "theirs.rs", "theirs"); },
       root.string() + " is not the folder that was checked (it was replaced or something is mounted over it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.swap();
    RepoRoot repo(root);
    EXPECT_EQ(repo.changed(), c.why);
    EXPECT_EQ(repo.real_path(), "");
    const auto listing = repo.read_dir_entries(root);
    EXPECT_TRUE(listing.empty());
    // An empty listing alone could also mean an empty folder; readable() tells the two apart.
    EXPECT_FALSE(listing.readable());
    EXPECT_EQ(repo.read_prefix(root / "theirs.rs", 100), std::nullopt);
    // Frees the name for the next case. On a link, remove_all deletes only the link, so the folder
    // "other" keeps its files.
    fs::remove_all(root);
  }
  // The folder checked again is walked.
  core::folder_identity::remember(root.parent_path() / "aside", *identity);
  RepoRoot back(base / "aside");
  EXPECT_EQ(back.changed(), std::nullopt);
  ASSERT_TRUE(back.read_prefix(base / "aside" / "mine.rs", 100));
  // Remembered identities outlive the RepoRoot objects, so both paths are dropped here to keep
  // them from reaching other tests in the same process.
  core::folder_identity::forget(root);
  core::folder_identity::forget(base / "aside");
}

TEST(RepoRootListing, ListingsBeyondTheCacheReadTheSame) {
  // With no room in the listing cache every answer is read afresh, and must be the same.
  TempDir dir;
  fs::path root = dir / "repo";
  put(root, "a/b/file.txt");
  // Seen from a/b, ".." is a, so this link is a folder within the root and yet a way back up the
  // chain.
  fs::create_symlink("..", root / "a/b/up");
  fs::create_symlink("/", root / "slash");
  // The first round uses the usual cache size, the second has no room for any entry; the cap is
  // printed to show which round failed.
  for (std::size_t cap : {RepoRoot::kMaxCachedEntries, std::size_t{0}}) {
    RepoRoot repo(root, cap);
    EXPECT_EQ(repo.kind_of(root / "a/b/file.txt"), EntryKind::File) << cap;
    EXPECT_EQ(repo.kind_of(root / "a/b/up"), EntryKind::Directory) << cap;
    EXPECT_EQ(repo.kind_of(root / "slash"), EntryKind::Other) << cap;
    EXPECT_EQ(repo.kind_of(root / "a/none"), std::nullopt) << cap;
    EXPECT_EQ(repo.read_dir_entries(root / "a/b").size(), 2u) << cap;
    Descent descent(repo);
    auto a = descent.enter(root / "a");
    auto b = descent.enter(root / "a/b");
    // Both steps have to stay alive here: a must still be on the chain for the link back to it to
    // be refused.
    ASSERT_TRUE(a && b) << cap;
    EXPECT_FALSE(descent.enter(root / "a/b/up")) << cap;
    EXPECT_FALSE(descent.enter(root / "slash")) << cap;
  }
}

TEST(RepoRootListing, NamesThatAreNotUtf8AreListedOnlyWhenAsked) {
  TempDir dir;
  put(dir.path(), "ok.txt");
  put(dir.path(), "bad\xFF.txt");
  RepoRoot repo(dir.path());
  EXPECT_EQ(repo.read_dir_entries(dir.path()).size(), 1u);
  // Asked of the same RepoRoot straight after the filtered listing, so an answer kept from the
  // first call must not be reused for this one.
  EXPECT_EQ(repo.read_dir_entries(dir.path(), true).size(), 2u);
}

TEST(RepoRootListing, DescentRefusesADirectoryAlreadyOnTheChain) {
  TempDir dir;
  put(dir.path(), "a/b/file.txt");
  fs::create_symlink("..", dir / "a/b/up");
  fs::create_symlink("../..", dir / "a/b/root");
  RepoRoot repo(dir.path());
  Descent descent(repo);
  // The step is kept in a variable because the folder stays on the chain only as long as its step
  // lives.
  auto a = descent.enter(dir / "a");
  ASSERT_TRUE(a);
  auto b = descent.enter(dir / "a/b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(descent.enter(dir / "a/b/up")) << "back to a";
  // The root is refused although no step entered it, so a Descent counts it as on the chain from
  // the start.
  EXPECT_FALSE(descent.enter(dir / "a/b/root")) << "back to the root";
  EXPECT_FALSE(descent.enter(dir / "a/b/file.txt")) << "not a folder";
}

TEST(RepoRootListing, DescentReleasesOnLeaving) {
  TempDir dir;
  put(dir.path(), "a/file.txt");
  RepoRoot repo(dir.path());
  Descent descent(repo);
  {
    // The step ends with this block and takes the folder off the chain, which lets the second
    // enter succeed.
    auto first = descent.enter(dir / "a");
    ASSERT_TRUE(first);
  }
  EXPECT_TRUE(descent.enter(dir / "a")) << "a sibling walk may enter it again";
}

TEST(RepoRootPaths, ResolveNestedConstIgnoresCaseAndKind) {
  TempDir dir;
  // This folder and the next differ only in case, so the test needs a file system that keeps such
  // names apart.
  put(dir.path(), "Prisma/Schema.prisma");
  put(dir.path(), "prisma/schema.prisma");
  put(dir.path(), "other/schema.prisma/inner.txt");
  RepoRoot repo(dir.path());
  // Each part of the path is compared without regard to case and every match is followed, so one
  // request can give several files. The last argument chooses between files (false) and folders
  // (true).
  auto files = resolve_nested_const(repo, dir.path(), {"prisma", "schema.prisma"}, false);
  // Sorting frees the comparison from the order of the listing; uppercase P comes before lowercase
  // p.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{dir / "Prisma/Schema.prisma", dir / "prisma/schema.prisma"}));
  EXPECT_TRUE(resolve_nested_const(repo, dir.path(), {"other", "schema.prisma"}, false).empty())
      << "a folder is not a file";
  EXPECT_EQ(resolve_nested_const(repo, dir.path(), {"other", "schema.prisma"}, true),
            std::vector<fs::path>{dir / "other/schema.prisma"});
  // An empty list of parts gives nothing, not the starting folder, and a missing starting folder
  // gives an empty result, not an error.
  EXPECT_TRUE(resolve_nested_const(repo, dir.path(), {}, false).empty());
  EXPECT_TRUE(resolve_nested_const(repo, dir / "missing", {"prisma"}, true).empty());
}

}  // namespace
}  // namespace quorvane::repo
