// The file baseline: which files count as changed since it was taken, what a capture stores,
// and that digests read only regular files under the repository.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "db/drift_baseline.h"
#include "db/open.h"
#include "db/project.h"
#include "db/schema.h"
#include "drift/baseline.h"
#include "drift/repo_files.h"
#include "repo/repo_root.h"
#include "support/temp_dir.h"

namespace quorvane::drift::baseline {
namespace {

namespace fs = std::filesystem;
using db::fs_snapshot::SnapshotEntry;

// Creates missing parent directories and overwrites an existing file. The stream is a temporary,
// so the data is flushed and closed before the caller sets a time.
void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets access and modification time alike; 1500 ms becomes 1 s and 500000 µs. Call it after the
// last write, which would move the time again. A failed assertion leaves this helper, not the
// calling test.
void set_mtime_ms(const fs::path& path, int64_t ms) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_usec = times[1].tv_usec = (ms % 1000) * 1000;
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(DriftBaseline, ChangedSetFollowsSizeTimeAndDigest) {
  testing::TempDir root;
  const std::string hello_digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"
  put_file(root / "same.txt", "hello");
  put_file(root / "touched.txt", "hello");
  // Same length as "hello", so size cannot reveal the edit and the digest has to.
  put_file(root / "edited.txt", "jello");
  put_file(root / "nohash.txt", "hello");
  put_file(root / "grown.txt", "hello!");
  put_file(root / "new.txt", "x");
  put_file(root / "A.txt", "x");
  put_file(root / "a/z.txt", "x");
  for (const char* name : {"same.txt", "touched.txt", "edited.txt", "nohash.txt", "grown.txt"}) set_mtime_ms(root / name, 2000);
  // Back to the baseline's time, which leaves this file with both size and time unchanged. The
  // other four keep a moved time.
  set_mtime_ms(root / "same.txt", 1000);

  db::drift_baseline::BaselineMap baseline;
  // deleted.txt exists in the baseline alone. It is missing from the expected list, so a deletion
  // is not reported as a change.
  for (const char* name : {"same.txt", "touched.txt", "edited.txt", "grown.txt", "deleted.txt"}) {
    baseline[name] = SnapshotEntry{name, 5, 1000, hello_digest};
  }
  // Without a digest a moved time cannot be disproved, so the file counts as changed although its
  // text is the same.
  baseline["nohash.txt"] = SnapshotEntry{"nohash.txt", 5, 1000, std::nullopt};
  auto current = repo_files::walk_repository(root.path());
  ASSERT_TRUE(current) << current.error();

  // touched.txt is absent because its digest still matches. The order is by byte value, which puts
  // "A.txt" before "a/z.txt".
  EXPECT_EQ(changed_since_baseline(root.path(), *current, baseline),
            (std::vector<std::string>{"A.txt", "a/z.txt", "edited.txt", "grown.txt", "new.txt", "nohash.txt"}));
  // No baseline means nothing can have changed; an existing but empty one, on the next line, makes
  // all files new.
  EXPECT_TRUE(changed_since_baseline(root.path(), *current, std::nullopt).empty());
  EXPECT_EQ(changed_since_baseline(root.path(), *current, db::drift_baseline::BaselineMap{}).size(), current->size());
}

TEST(DriftBaseline, WalkSkipsIgnoredLinkedAndOutsideFiles) {
  testing::TempDir root, outside;
  put_file(root / "src/a.rs", "fn a() {}");
  // Not named in the .gitignore below, so it is left out by the walk's own rules.
  put_file(root / "node_modules/x/index.js", "x");
  put_file(root / "out/gen.rs", "x");
  put_file(root / ".gitignore", "out/\n");
  put_file(outside / "secret.txt", "s");
  fs::create_symlink(outside / "secret.txt", root / "link.txt");
  fs::create_directory_symlink(outside.path(), root / "linkdir");
  // A link back to the root: a walk that followed it would never end.
  fs::create_directory_symlink(root.path(), root / "src/loop");
  // Opening a FIFO for reading waits for a writer, so a digest that did not check the file type
  // first could hang.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  auto walked = repo_files::walk_repository(root.path());
  ASSERT_TRUE(walked) << walked.error();
  std::vector<std::string> paths;
  for (const auto& [path, entry] : *walked) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".gitignore", "src/a.rs"}));
  EXPECT_EQ(walked->at("src/a.rs").size, 9);

  auto missing = repo_files::walk_repository(root / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("cannot read project root ")) << missing.error().message();

  const repo::RepoRoot repo(root.path(), 0);
  // What may not be read gives an empty result, not an error: a link leading outside, a FIFO, a
  // directory.
  EXPECT_EQ(sha256_hex(repo, root / "link.txt"), std::nullopt);
  EXPECT_EQ(sha256_hex(repo, root / "pipe"), std::nullopt);
  EXPECT_EQ(sha256_hex(repo, root / "src"), std::nullopt);
  EXPECT_EQ(sha256_hex(repo, root / "src/a.rs")->size(), 64u);
}

// A file over the digest cap is recorded by size and time only: a repository holding a huge
// file costs no more to baseline than one holding a small one. Such an entry, like any entry
// without a digest, counts as changed once its time moves.
TEST(DriftBaseline, FilesOverTheDigestCapAreRecordedBySizeAndTimeOnly) {
  testing::TempDir root;
  put_file(root / "small.txt", "hello");
  // The sizes straddle the limit: a file of exactly the cap is still digested, one byte more is
  // not. 6 << 30 is 6442450944, beyond 32 bits, hence the 64-bit type.
  for (const auto& [name, size] : {std::pair{"at_cap.bin", kMaxDigestFileBytes},
                                   std::pair{"over_cap.bin", kMaxDigestFileBytes + 1},
                                   std::pair{"huge.bin", std::int64_t{6} << 30}}) {
    // resize_file needs an existing file, and the time is set last because both steps before it
    // change it.
    put_file(root / name, "");
    fs::resize_file(root / name, static_cast<std::uintmax_t>(size));  // sparse: nothing is written
    set_mtime_ms(root / name, 1'700'000'000'000);
  }

  auto entries = walk_baseline_entries(root.path());
  ASSERT_TRUE(entries) << entries.error();
  db::drift_baseline::BaselineMap baseline;
  for (auto& entry : *entries) baseline.emplace(entry.relative_path, entry);
  ASSERT_EQ(baseline.size(), 4u);
  EXPECT_EQ(baseline.at("small.txt").content_hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_TRUE(baseline.at("at_cap.bin").content_hash);
  EXPECT_EQ(baseline.at("over_cap.bin").content_hash, std::nullopt);
  EXPECT_EQ(baseline.at("huge.bin").content_hash, std::nullopt);
  EXPECT_EQ(baseline.at("huge.bin").size, std::int64_t{6} << 30);
  EXPECT_EQ(baseline.at("huge.bin").mtime_ms, 1'700'000'000'000);

  // Both times move by one second with contents untouched. at_cap.bin is cleared by its digest,
  // huge.bin has none and is reported; over_cap.bin keeps its time and stays unchanged.
  set_mtime_ms(root / "huge.bin", 1'700'000'001'000);
  set_mtime_ms(root / "at_cap.bin", 1'700'000'001'000);
  auto current = repo_files::walk_repository(root.path());
  ASSERT_TRUE(current);
  EXPECT_EQ(changed_since_baseline(root.path(), *current, baseline), (std::vector<std::string>{"huge.bin"}));
}

TEST(DriftBaseline, CaptureReplacesTheStoredSetWhole) {
  testing::TempDir dir;
  auto conn = db::open(dir / "main.db");
  ASSERT_TRUE(conn) << conn.error();
  const std::string project = db::project::create_project(*conn, "P", "g")->id;
  testing::TempDir repo;
  put_file(repo / "a.txt", "hello");
  put_file(repo / "b/c.txt", "c");

  EXPECT_EQ(capture_baseline(*conn, project, repo.path()), 2u);
  auto stored = db::drift_baseline::load_baseline(*conn, project);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("a.txt").content_hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

  // Two entries of one path fail on the second insert and keep the previous set.
  const SnapshotEntry twice{"x", 1, 1, std::nullopt};
  // The replacement is all or nothing: the first insert and the removal of the old rows are undone
  // with the failure.
  EXPECT_FALSE(db::drift_baseline::replace_baseline(*conn, project, {twice, twice}));
  EXPECT_EQ(db::drift_baseline::load_baseline(*conn, project)->size(), 2u);

  fs::remove_all(repo / "b");
  fs::remove(repo / "a.txt");
  // An empty repository is a valid capture that clears the stored set, while a root that does not
  // exist is an error.
  EXPECT_EQ(capture_baseline(*conn, project, repo.path()), 0u);
  EXPECT_TRUE(db::drift_baseline::load_baseline(*conn, project)->empty());
  EXPECT_FALSE(capture_baseline(*conn, project, repo / "gone"));
}

}  // namespace
}  // namespace quorvane::drift::baseline
