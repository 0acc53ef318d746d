/*
 * Drives the git side of change tracking against real repositories made for each test. manual_sync
 * compares HEAD with a stored commit or, without one, with its first parent; check_for_changes is
 * a single look that compares HEAD with the head of the previous look, which the caller hands back
 * in. GitMonitor repeats such looks on a timer and sends each change into a channel until its
 * handle is stopped. The tests of the monitor wait on its log lines and on the channel, with
 * deadlines, because it runs alongside them.
 */
#include "change_tracking/git_monitor.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/log_capture.h"

namespace quorvane::change_tracking::git_monitor {
namespace {

namespace fs = std::filesystem;
using db::ChangeType;

using Summary = std::vector<std::pair<ChangeType, std::string>>;

// Sorted by path, so the expected lists below are written in path order whatever order the diff
// produces.
Summary summary_of(const std::vector<RawChange>& changes) {
  Summary out;
  for (const auto& change : changes) out.emplace_back(change.change_type, change.file_path);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

// The fixture repository: C1 adds a.txt and b.txt; C2 adds c.txt, edits b.txt, deletes a.txt.
struct TwoCommits {
  TwoCommits() {
    repo.write("a.txt", "a");
    repo.write("b.txt", "b");
    c1 = repo.commit("C1");
    repo.write("c.txt", "c");
    repo.write("b.txt", "b2");
    repo.remove("a.txt");
    c2 = repo.commit("C2");
  }
  testing::GitRepo repo;
  std::string c1, c2;
};

TEST(GitMonitorTest, ManualSyncDiffsTheFirstParentOrAStoredCommitAgainstHead) {
  TwoCommits fixture;
  auto changes = manual_sync(fixture.repo.path(), "p1", std::nullopt);
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_EQ(summary_of(*changes), (Summary{{ChangeType::FileDelete, "a.txt"},
                                           {ChangeType::FileModify, "b.txt"},
                                           {ChangeType::FileAdd, "c.txt"}}));
  for (const auto& change : *changes) {
    EXPECT_EQ(change.source, "git_commit");
    EXPECT_EQ(change.project_id, "p1");
    EXPECT_EQ(change.git_commit_hash, fixture.c2);
    // The commit hash doubles as the batch id, so all changes of one sync are grouped under the
    // commit they lead to.
    EXPECT_EQ(change.sync_batch_id, fixture.c2);
    EXPECT_EQ(change.git_author, "Tess");
    EXPECT_EQ(change.absolute_path, fixture.repo.path() / change.file_path);
    EXPECT_FALSE(change.session_id || change.diff_summary || change.diff_stat || change.old_file_path);
  }
  // C1 is the first parent of C2, so naming it gives the same diff as naming nothing, while naming
  // HEAD itself gives an empty list and not an error.
  auto since_c1 = manual_sync(fixture.repo.path(), "p1", fixture.c1);
  ASSERT_TRUE(since_c1);
  EXPECT_EQ(summary_of(*since_c1), summary_of(*changes));
  auto none = manual_sync(fixture.repo.path(), "p1", fixture.c2);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The start of the message tells which step refused: reading the given id, finding that commit,
// finding a parent, reading HEAD or opening the repository. An id must be 40 hexadecimal
// characters before it is looked up, so forty "z" fail as invalid while forty "a" get as far as
// the lookup.
TEST(GitMonitorTest, ManualSyncRefusals) {
  TwoCommits fixture;
  testing::GitRepo single;
  single.write("only.txt", "1");
  single.commit("root");
  testing::GitRepo unborn;
  testing::GitRepo plain_folder(false);
  struct Case {
    const char* label;
    fs::path path;
    std::optional<std::string> since;
    const char* prefix;
  };
  const Case cases[] = {
      {"not a commit id", fixture.repo.path(), "zzz", "invalid commit hash: "},
      {"a short id is not padded", fixture.repo.path(), fixture.c1.substr(0, 7), "invalid commit hash: "},
      {"forty characters, not hexadecimal", fixture.repo.path(), std::string(40, 'z'), "invalid commit hash: "},
      {"a commit the repository lacks", fixture.repo.path(), std::string(40, 'a'), "find old commit failed: "},
      {"a root commit without a stored one", single.path(), std::nullopt, "HEAD has no parent commit"},
      {"no commit yet", unborn.path(), std::nullopt, "git HEAD failed: "},
      {"no repository", plain_folder.path(), std::nullopt, "git open failed: "},
      {"a subfolder of a repository", fixture.repo.path() / "sub", std::nullopt, "git open failed: "},
  };
  // The subfolder really exists, so its refusal shows that opening does not search upwards for the
  // enclosing repository.
  fs::create_directories(fixture.repo.path() / "sub");
  for (const auto& c : cases) {
    auto changes = manual_sync(c.path, "p1", c.since);
    ASSERT_FALSE(changes) << c.label;
    // Only the prefix is compared, which leaves the detail after it free to vary.
    EXPECT_TRUE(changes.error().display().starts_with(c.prefix)) << c.label << ": " << changes.error().display();
  }
}

TEST(GitMonitorTest, ALookReportsTheNetTreeDifferenceAttributedToTheNewestCommit) {
  testing::GitRepo repo;
  repo.write("keep.txt", "k");
  repo.write("move-me.txt", "m");
  const std::string first = repo.commit("first");

  // Without a previous head there is nothing to compare with, so existing files are not reported
  // as added.
  auto look = check_for_changes(repo.path(), "p1", std::nullopt);
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(look->head, first);
  EXPECT_TRUE(look->changes.empty()) << "the first look only records HEAD";

  // tmp.txt exists only in the middle commit. The next look compares the trees of the first and
  // third commits, and neither has it.
  repo.write("tmp.txt", "t");
  repo.commit("add tmp");
  repo.remove("tmp.txt");
  repo.git("mv move-me.txt moved.txt");
  const std::string third = repo.commit("drop tmp, move");
  look = check_for_changes(repo.path(), "p1", first);
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(look->head, third);
  EXPECT_EQ(summary_of(look->changes),
            (Summary{{ChangeType::FileDelete, "move-me.txt"}, {ChangeType::FileAdd, "moved.txt"}}))
      << "a move is a delete and an add; a file added and removed in between is nothing";
  // Changes made anywhere in the range carry the newest hash, even if an intermediate commit made
  // them.
  for (const auto& change : look->changes) EXPECT_EQ(change.git_commit_hash, third);

  // A commit that changes no file still moves the head, which the next look needs as its starting
  // point.
  const std::string empty = repo.commit("empty");
  look = check_for_changes(repo.path(), "p1", third);
  ASSERT_TRUE(look);
  EXPECT_EQ(look->head, empty);
  EXPECT_TRUE(look->changes.empty());

  // Back to an older commit: the reverse differences.
  ASSERT_TRUE(repo.git("checkout -q " + first));
  look = check_for_changes(repo.path(), "p1", empty);
  ASSERT_TRUE(look);
  EXPECT_EQ(summary_of(look->changes),
            (Summary{{ChangeType::FileAdd, "move-me.txt"}, {ChangeType::FileDelete, "moved.txt"}}));
}

TEST(GitMonitorTest, TheMonitorPutsNewCommitsOnTheQueueAndWarnsWhileNoRepositoryAnswers) {
  testing::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit("first");
  // Both monitors below send into this one channel, so the order in which they are stopped matters
  // to the last check.
  auto [tx, rx] = core::channel::bounded<RawChange>(512);
  testing::LogCapture logs;
  GitMonitorHandle handle = GitMonitor{repo.path(), "p1", std::chrono::milliseconds(50)}.start(tx);
  // Wait for the first look to record HEAD, then commit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a monitor that never starts into a failed expectation later on instead of a
  // test that hangs.
  while (!logs.contains("git monitor started") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaves room for four polls of 50 ms. If the commit landed before the first look, it would be
  // recorded as the starting head and d.txt would never be reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  repo.write("d.txt", "d");
  const std::string head = repo.commit("add d");
  auto change = rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->file_path, "d.txt");
  EXPECT_EQ(change->change_type, ChangeType::FileAdd);
  EXPECT_EQ(change->git_commit_hash, head);
  EXPECT_EQ(logs.find("new commits detected").at(0).field("count"), "1");
  // Stopped before the second monitor starts, so whatever arrives on the channel afterwards can
  // only come from the failing one.
  handle.stop();

  testing::GitRepo plain(false);
  GitMonitorHandle failing = GitMonitor{plain.path(), "p1", std::chrono::milliseconds(20)}.start(tx);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One warning would not show that the loop survives an error, so the wait is for a second.
  while (logs.find("git poll error").size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  failing.stop();
  auto warned = logs.find("git poll error");
  ASSERT_GE(warned.size(), 2u) << "one warning per look, and the monitor goes on";
  EXPECT_TRUE(warned[0].field("error").starts_with("git open failed: "));
  // A failed look sends nothing; it only warns.
  EXPECT_FALSE(rx.try_recv());
}

TEST(GitMonitorTest, RelativePathsResolveThroughLinksInsideTheWorkTree) {
  testing::GitRepo repo;
  repo.write("real/file.txt", "x");
  fs::create_symlink(repo.path() / "real", repo.path() / "alias");
  EXPECT_EQ(rel_path_string("alias/file.txt", repo.path()), "real/file.txt");
  // A path that does not exist cannot be resolved through links, so it comes back as it was given.
  EXPECT_EQ(rel_path_string("gone/file.txt", repo.path()), "gone/file.txt");
}

}  // namespace
}  // namespace quorvane::change_tracking::git_monitor
