/*
 * Drives a WatcherManager against real temporary directories and reads its effects from three
 * sides: the active project id, the captured log lines and the changes arriving on a bounded
 * channel. The first test takes one manager through stop, start, replacement, a refused start and
 * a final stop, so each expectation rests on the calls before it. The second follows the tree
 * stamp by polling. The waits are in real time: 5 s is the limit for something expected, and 400
 * ms of silence counts as nothing coming.
 */
#include "change_tracking/watcher_manager.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::change_tracking::watcher_manager {
namespace {

using namespace std::chrono_literals;

TEST(WatcherManagerTest, OneProjectAtATimeAndAFailedStartKeepsThePrevious) {
  testing::TempDir a, b;
  auto [tx, rx] = core::channel::bounded<db::RawChange>(512);
  WatcherManager manager;
  testing::LogCapture logs;

  manager.stop();
  EXPECT_EQ(manager.active_project_id(), std::nullopt);
  auto idle = logs.find("stop called on inactive watcher manager (idempotent)");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].level, logging::Level::Debug);

  ASSERT_TRUE(manager.start("A", a.path(), tx));
  ASSERT_TRUE(manager.start("B", b.path(), tx));
  EXPECT_EQ(manager.active_project_id(), "B");
  EXPECT_EQ(logs.find("stopping previous watcher").at(0).field("prev_project"), "A");
  auto started = logs.find("watcher manager started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].field("project_id"), "B");
  EXPECT_EQ(started[1].field("root"), b.path().string());

  // The directory does not exist, so the start is refused. The active id must still be "B", which
  // means the old watcher may only be given up once the new one is running.
  auto refused = manager.start("C", a.path() / "missing", tx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("watcher watch failed: ")) << refused.error();
  EXPECT_EQ(manager.active_project_id(), "B");

  // A's observers are gone, B's run.
  std::ofstream(a.path() / "in-a.txt") << "a";
  // A's file is written before B's, so a surviving observer on A would show up either as the first
  // change received or within the 400 ms after it.
  std::ofstream(b.path() / "in-b.txt") << "b";
  auto change = rx.recv_for(5s);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->project_id, "B");
  EXPECT_EQ(change->file_path, "in-b.txt");
  EXPECT_FALSE(rx.recv_for(400ms));
  EXPECT_FALSE(logs.find("git poll error").empty()) << "a folder without a repository only warns";

  // Restarting the same project also replaces its watcher. The log still holds the entry about
  // "A", hence back() for the newest one.
  ASSERT_TRUE(manager.start("B", b.path(), tx));
  EXPECT_EQ(logs.find("stopping previous watcher").back().field("prev_project"), "B");

  manager.stop();
  EXPECT_EQ(manager.active_project_id(), std::nullopt);
  EXPECT_EQ(logs.find("stopping watcher").at(0).field("project_id"), "B");
  std::ofstream(b.path() / "after-stop.txt") << "x";
  EXPECT_FALSE(rx.recv_for(400ms));
}

// The stamp of the watched root moves when a file appears or goes, and only the watched root
// (by any spelling of its path) has one; a new watch starts a stamp no earlier one equals.
TEST(WatcherManagerTest, TheWatchedRootsStampMovesWhenAFileAppearsOrGoes) {
  testing::TempDir a, b;
  auto [tx, rx] = core::channel::bounded<db::RawChange>(512);
  WatcherManager manager;
  EXPECT_EQ(manager.tree_stamp(a.path()), std::nullopt);
  ASSERT_TRUE(manager.start("A", a.path(), tx));
  const auto first = manager.tree_stamp(a.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(manager.tree_stamp(a.path() / "."), first);
  EXPECT_EQ(manager.tree_stamp(b.path()), std::nullopt);

  // Compares the whole stamp every 5 ms until it differs, because the observer notices a file
  // change some time after the write returns.
  auto moved_from = [&](const file_watcher::TreeStamp& before) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (manager.tree_stamp(a.path()) != before) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  std::ofstream(a.path() / "package.json") << "{}";
  ASSERT_TRUE(moved_from(*first)) << "a new file left the stamp as it was";
  const auto second = *manager.tree_stamp(a.path());
  // Only the rest of the stamp may move on a file change; the watch part identifies the running
  // watch and changes with the next start.
  EXPECT_EQ(second.watch, first->watch);
  std::filesystem::remove(a.path() / "package.json");
  EXPECT_TRUE(moved_from(second)) << "a removed file left the stamp as it was";

  ASSERT_TRUE(manager.start("A", a.path(), tx));
  EXPECT_NE(manager.tree_stamp(a.path())->watch, first->watch);
  manager.stop();
  EXPECT_EQ(manager.tree_stamp(a.path()), std::nullopt);
}

}  // namespace
}  // namespace quorvane::change_tracking::watcher_manager
