/*
 * Checks what applying a change leaves behind: either the project's file snapshot or the observed
 * head of its repository connections moves, depending on the change's source and whether it
 * carries a commit hash. The tests write real files under a temporary root, apply changes one at a
 * time and read the rows back. Paths in the snapshot are relative to the project, while the state
 * of a file is read through the change's absolute path, so the two have to name the same file.
 */
#include "change_tracking/cursor_persistence.h"

#include <fstream>

#include <gtest/gtest.h>

#include "db/fs_snapshot.h"
#include "db/project_import.h"
#include "change_tracking/change_fixture.h"
#include "support/temp_dir.h"

namespace quorvane::change_tracking::cursor_persistence {
namespace {

namespace fs = std::filesystem;
using db::ChangeType;

class CursorPersistenceTest : public testing::ChangeFixture {
 protected:
  // The project is created before the lock is taken here, because project() locks for itself.
  // There are two connections so that a head update reaching just one of them would be noticed.
  void SetUp() override {
    project_id = project();
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project_id, root.path().string()));
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project_id, "/second"));
  }
  // Replaces the placeholder absolute path with one under the temporary root, so that apply finds
  // the files written by put.
  RawChange on_disk(const std::string& path, ChangeType type, const std::string& source = "file_watch") {
    RawChange change = change_of(project_id, path, type, source);
    change.absolute_path = root.path() / path;
    return change;
  }
  void put(const std::string& path, const std::string& content) {
    fs::create_directories((root.path() / path).parent_path());
    std::ofstream(root.path() / path) << content;
  }
  // Reduces the snapshot to path and size, which is enough to tell a seeded row, of size 1, from
  // one stored from disk.
  std::map<std::string, int64_t> sizes() {
    auto conn = t.state->db->lock();
    std::map<std::string, int64_t> out;
    auto loaded = db::fs_snapshot::load_snapshot(*conn, project_id);
    EXPECT_TRUE(loaded) << loaded.error();
    if (!loaded) return out;
    for (const auto& [path, entry] : *loaded) out[path] = entry.size;
    return out;
  }
  Status apply_change(const RawChange& change) {
    auto conn = t.state->db->lock();
    return apply(*conn, change);
  }
  // Stores rows directly, without any file on disk, so a path can be in the snapshot while its
  // file is gone.
  void seed(std::initializer_list<std::string> paths) {
    auto conn = t.state->db->lock();
    for (const auto& path : paths) {
      ASSERT_TRUE(db::fs_snapshot::upsert_entry(*conn, project_id, {path, 1, 1, std::nullopt}));
    }
  }

  testing::TempDir root;
  std::string project_id;
};

TEST_F(CursorPersistenceTest, SnapshotRowsFollowTheFileOnDisk) {
  // The contents are 4 and 8 bytes long, so neither can be mistaken for the seeded size of 1.
  put("a.txt", "four");
  put("new.txt", "renamed!");
  seed({"gone.txt", "old.txt", "del.txt", "was.txt"});
  struct Step {
    const char* label;
    RawChange change;
    std::map<std::string, int64_t> after;
  };
  RawChange rename = on_disk("new.txt", ChangeType::FileRename);
  rename.old_file_path = "old.txt";
  RawChange delete_both = on_disk("del.txt", ChangeType::FileDelete);
  delete_both.old_file_path = "was.txt";
  // The steps build on one another: each expected map is the whole snapshot after that step and
  // those before it, so their order matters. In the last step a.txt still exists on disk, yet its
  // row goes, because a delete is decided by the change type and not by looking at the file.
  const std::vector<Step> steps = {
      {"an add stores the state on disk", on_disk("a.txt", ChangeType::FileAdd),
       {{"a.txt", 4}, {"del.txt", 1}, {"gone.txt", 1}, {"old.txt", 1}, {"was.txt", 1}}},
      {"a modify of a file that is gone removes its row", on_disk("gone.txt", ChangeType::FileModify),
       {{"a.txt", 4}, {"del.txt", 1}, {"old.txt", 1}, {"was.txt", 1}}},
      {"a rename drops the old path and stores the new", rename,
       {{"a.txt", 4}, {"del.txt", 1}, {"new.txt", 8}, {"was.txt", 1}}},
      {"a delete carrying an old path drops both", delete_both, {{"a.txt", 4}, {"new.txt", 8}}},
      {"snapshot comparison changes move the snapshot too", on_disk("a.txt", ChangeType::FileDelete, "manual_sync"),
       {{"new.txt", 8}}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(apply_change(step.change)) << step.label;
    EXPECT_EQ(sizes(), step.after) << step.label;
  }
  // A folder where the file was counts as gone.
  fs::create_directories(root.path() / "dir.txt");
  // Without a seeded row the check below would hold even if apply did nothing.
  seed({"dir.txt"});
  ASSERT_TRUE(apply_change(on_disk("dir.txt", ChangeType::FileModify)));
  EXPECT_FALSE(sizes().contains("dir.txt"));
}

TEST_F(CursorPersistenceTest, GitChangesMoveTheHeadOfEveryConnectionOthersNothing) {
  const std::string hash(40, 'a');
  struct Case {
    const char* source;
    bool with_hash;
    bool moves_head;
  };
  // A head moves only when the source is one of the two git-capable ones and a hash is present.
  // The manual_sync source therefore has two roles: with a hash it moves the head, and without
  // one, as in the test above, it moves the snapshot.
  const Case cases[] = {{"git_commit", true, true}, {"manual_sync", true, true}, {"git_commit", false, false},
                        {"something_else", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.with_hash ? " with hash" : " without hash"));
    {
      // Clears the head left by the case before, which would otherwise be counted again. The block
      // ends the lock's lifetime before apply_change takes it anew.
      auto conn = t.state->db->lock();
      ASSERT_TRUE(conn->execute("UPDATE repo_connection SET last_observed_head = NULL"));
    }
    RawChange change = on_disk("a.txt", ChangeType::FileModify, c.source);
    if (c.with_hash) change.git_commit_hash = hash;
    ASSERT_TRUE(apply_change(change));
    EXPECT_EQ(count("SELECT COUNT(*) FROM repo_connection WHERE last_observed_head = '" + hash +
                    "' AND last_observed_at IS NOT NULL"),
              c.moves_head ? 2 : 0);
    EXPECT_TRUE(sizes().empty()) << "the snapshot is not touched";
  }
}

TEST(StatFileTest, OnlyRegularFilesHaveAState) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "f") << "abc";
  // The state is a pair whose first part is the size, here the three bytes of "abc". Comparing the
  // whole pair for the link below shows that it reports its target's size and time, not its own.
  const auto state = stat_file(dir.path() / "f");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->first, 3);
  EXPECT_GT(state->second, 1600000000000);
  fs::create_symlink(dir.path() / "f", dir.path() / "link");
  EXPECT_EQ(stat_file(dir.path() / "link"), state) << "links are followed";
  EXPECT_FALSE(stat_file(dir.path()));
  EXPECT_FALSE(stat_file("/dev/null"));
  EXPECT_FALSE(stat_file(dir.path() / "missing"));
}

}  // namespace
}  // namespace quorvane::change_tracking::cursor_persistence
