/*
 * Checks the path from a file system event to a queued change in three stages. The first test
 * converts single events into changes and filters out those that do not concern the project. The
 * second folds many events on one path into a single pending entry. The live tests then run a real
 * watcher on a temporary folder and read the changes from a channel, where debounce decides when
 * pending entries are sent.
 */
#include "change_tracking/file_watcher.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::change_tracking::file_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates missing parent folders and truncates an existing file, so the first call for a path
// shows up as a creation and later ones as modifications.
void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

using Seen = std::vector<std::pair<db::ChangeType, std::string>>;

// Every change that arrives until the queue has been quiet for `quiet`.
Seen drain(core::channel::Receiver<db::RawChange>& rx, std::chrono::milliseconds quiet = 600ms) {
  Seen seen;
  while (auto change = rx.recv_for(quiet)) seen.emplace_back(change->change_type, change->file_path);
  return seen;
}

TEST(FileWatcherConversionTest, EventKindsPathsAndFilters) {
  testing::TempDir tree;
  const fs::path root = tree.path();
  put(root / "src/a.rs", "a");
  put(root / "new.rs", "n");
  fs::create_directories(root / "src/newdir");
  // Built once from the finished tree and passed to the conversions below, including those that go
  // through the link.
  const auto ignore = ignore_set::build_ignore_set(root);
  struct Case {
    const char* label;
    FsEvent event;
    std::optional<db::ChangeType> type;
    const char* path;
  };
  // The ignored paths use Remove because a removal is reported even for a file that is gone.
  // Nothing at those paths exists on disk, so with Create a missing file could explain the empty
  // result just as well as the filter. Where no change is expected the path is null, and the loop
  // moves on before reading it.
  const std::vector<Case> cases = {
      {"creation", {EventKind::Create, {root / "src/a.rs"}}, db::ChangeType::FileAdd, "src/a.rs"},
      {"a new folder", {EventKind::Create, {root / "src/newdir"}}, db::ChangeType::FileAdd, "src/newdir"},
      {"data modification", {EventKind::ModifyData, {root / "src/a.rs"}}, db::ChangeType::FileModify, "src/a.rs"},
      {"unspecified modification", {EventKind::ModifyAny, {root / "src/a.rs"}}, db::ChangeType::FileModify, "src/a.rs"},
      {"removal of a file that is gone", {EventKind::Remove, {root / "src/gone.rs"}}, db::ChangeType::FileDelete, "src/gone.rs"},
      {"metadata", {EventKind::ModifyMetadata, {root / "src/a.rs"}}, std::nullopt, nullptr},
      {"access", {EventKind::Access, {root / "src/a.rs"}}, std::nullopt, nullptr},
      {"no path", {EventKind::Create, {}}, std::nullopt, nullptr},
      {"a creation whose file is gone again", {EventKind::Create, {root / "src/gone.rs"}}, std::nullopt, nullptr},
      {"outside the root", {EventKind::Create, {"/etc/hostname"}}, std::nullopt, nullptr},
      {"dependency folder", {EventKind::Remove, {root / "node_modules/x/index.js"}}, std::nullopt, nullptr},
      {"image", {EventKind::Remove, {root / "logo.png"}}, std::nullopt, nullptr},
      {"git internals", {EventKind::Remove, {root / ".git/HEAD"}}, std::nullopt, nullptr},
      {"an agent's own file", {EventKind::Remove, {root / ".claude/settings.json"}}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto change = event_to_raw_change(c.event, root, "p1", ignore);
    ASSERT_EQ(change.has_value(), c.type.has_value()) << c.label;
    if (!change) continue;
    EXPECT_EQ(change->change_type, *c.type) << c.label;
    EXPECT_EQ(change->file_path, c.path) << c.label;
    EXPECT_EQ(change->source, "file_watch");
    EXPECT_EQ(change->project_id, "p1");
    EXPECT_FALSE(change->git_commit_hash || change->sync_batch_id || change->session_id) << c.label;
  }

  // Renames: the new path; the old one only while it still resolves inside the root.
  auto renamed = event_to_raw_change({EventKind::ModifyName, {root / "old.rs", root / "new.rs"}}, root, "p1", ignore);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->change_type, db::ChangeType::FileRename);
  EXPECT_EQ(renamed->file_path, "new.rs");
  EXPECT_EQ(renamed->old_file_path, std::nullopt);
  // With a single path there is no separate old name, so the same path stands for both.
  auto single = event_to_raw_change({EventKind::ModifyName, {root / "new.rs"}}, root, "p1", ignore);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->old_file_path, "new.rs");
  // Capturing starts only here, so the messages checked below come from the calls that follow.
  testing::LogCapture logs;
  EXPECT_FALSE(event_to_raw_change({EventKind::ModifyName, {root / "gone.rs"}}, root, "p1", ignore));
  EXPECT_TRUE(logs.contains("skipping file outside project root"));
  EXPECT_FALSE(event_to_raw_change({EventKind::Create, {root / ".claude/settings.json"}}, root, "p1", ignore));
  // Once the file exists, its absence can no longer explain the missing change; what remains is
  // the rule about agents' own files.
  put(root / ".claude/settings.json", "{}");
  EXPECT_FALSE(event_to_raw_change({EventKind::Create, {root / ".claude/settings.json"}}, root, "p1", ignore));
  EXPECT_TRUE(logs.contains("skipping agent-artifact change event"));

  // A root reached through a link: paths under the real root stay root-relative.
  testing::TempDir links;
  // The event names the real folder while the root is given as the link, so comparing the two as
  // plain text would find no common prefix.
  fs::create_symlink(root, links.path() / "alias");
  auto through = event_to_raw_change({EventKind::Create, {root / "src/a.rs"}}, links.path() / "alias", "p1", ignore);
  ASSERT_TRUE(through);
  EXPECT_EQ(through->file_path, "src/a.rs");
}

TEST(PendingEventsTest, APathKeepsOneEntryThatSaysItsFinalState) {
  const fs::path p = "/r/a", q = "/r/b", old = "/r/old", n = "/r/new";
  PendingEvents pending;
  // A long run of writes must not make the pending set grow: a thousand modifications of one path
  // leave one entry.
  for (int i = 0; i < 1000; ++i) pending.add({EventKind::ModifyData, {p}});
  pending.add({EventKind::Create, {q}});
  // A write after a creation keeps the entry a creation, since the receiver has not yet heard of
  // the file. In the same way a write to the new name keeps the rename, with its old path.
  pending.add({EventKind::ModifyData, {q}});
  pending.add({EventKind::ModifyName, {old, n}});
  pending.add({EventKind::ModifyData, {n}});
  pending.add({EventKind::ModifyMetadata, {"/r/meta"}});
  EXPECT_EQ(pending.size(), 3u) << "one entry per path; kinds without a change take no room";
  // Entries come out in the order in which their paths were first added, and taking them empties
  // the set.
  EXPECT_EQ(pending.take(), (std::vector<FsEvent>{{EventKind::ModifyData, {p}},
                                                  {EventKind::Create, {q}},
                                                  {EventKind::ModifyName, {old, n}}}));
  EXPECT_TRUE(pending.empty());

  struct Case {
    const char* label;
    std::vector<EventKind> kinds;
    EventKind final_kind;
  };
  // Removal followed by creation becomes a modification, because the file was there before and is
  // there again. If the sequence began with a creation, the path was new from the start, so ending
  // with the file present still means an addition. The entry therefore has to remember how it
  // began, not just its latest kind.
  const Case cases[] = {
      {"created then removed", {EventKind::Create, EventKind::Remove}, EventKind::Remove},
      {"modified then removed", {EventKind::ModifyData, EventKind::Remove}, EventKind::Remove},
      {"removed then created again: replaced", {EventKind::Remove, EventKind::Create}, EventKind::ModifyData},
      {"created, removed, created", {EventKind::Create, EventKind::Remove, EventKind::Create}, EventKind::Create},
  };
  for (const auto& c : cases) {
    // The same pending set serves all the cases, which works because take leaves it empty.
    for (auto kind : c.kinds) pending.add({kind, {p}});
    EXPECT_EQ(pending.take(), (std::vector<FsEvent>{{c.final_kind, {p}}})) << c.label;
  }
}

class FileWatcherLiveTest : public ::testing::Test {
 protected:
  // The watcher object is local and ends with this function; watching goes on through the handle,
  // which must be kept for as long as changes are wanted.
  void start(std::chrono::milliseconds debounce = 100ms) {
    FileWatcher watcher(tree.path(), "p1");
    watcher.debounce = debounce;
    auto started = watcher.start(channel_pair.first);
    ASSERT_TRUE(started) << started.error();
    handle = std::move(*started);
  }
  testing::TempDir tree;
  std::pair<core::channel::Sender<db::RawChange>, core::channel::Receiver<db::RawChange>> channel_pair =
      core::channel::bounded<db::RawChange>(512);
  // Declared last and so destroyed first, before the channel and the watched folder.
  FileWatcherHandle handle;
};

TEST_F(FileWatcherLiveTest, CreateModifyRemoveAndFoldersAppearingLater) {
  // Written before the start so that the ignore rule is in place and the write is not itself
  // reported as a change.
  put(tree.path() / ".gitignore", "secret.txt\n");
  // The agent's own folder is there already: a new folder is itself reported as added.
  fs::create_directories(tree.path() / ".claude");
  start();
  auto& rx = channel_pair.second;
  put(tree.path() / "new.txt", "1");
  // Draining after each action lets it be flushed separately; without that, the creation and the
  // next write would fold into one addition.
  EXPECT_EQ(drain(rx), (Seen{{db::ChangeType::FileAdd, "new.txt"}}));
  put(tree.path() / "new.txt", "22");
  EXPECT_EQ(drain(rx), (Seen{{db::ChangeType::FileModify, "new.txt"}}));
  fs::remove(tree.path() / "new.txt");
  EXPECT_EQ(drain(rx), (Seen{{db::ChangeType::FileDelete, "new.txt"}}));

  // Nothing from ignored places or agents' own files.
  put(tree.path() / "node_modules/x/i.js", "x");
  put(tree.path() / "logo.png", "p");
  put(tree.path() / ".git/HEAD", "ref: x");
  put(tree.path() / ".claude/settings.json", "{}");
  put(tree.path() / "secret.txt", "s");
  EXPECT_EQ(drain(rx), Seen{});

  // A folder tree made at once: the files in it are reported even if written before its watch.
  put(tree.path() / "deep/er/file.txt", "f");
  // The new folders can be reported as well, and their number is not fixed here, so the test looks
  // for the file among the changes and does not compare the whole list.
  auto seen = drain(rx);
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair(db::ChangeType::FileAdd, std::string("deep/er/file.txt"))),
            seen.end());
  put(tree.path() / "deep/er/file.txt", "g");
  EXPECT_EQ(drain(rx), (Seen{{db::ChangeType::FileModify, "deep/er/file.txt"}})) << "the new folder is watched";

  // A move inside the tree is one rename; a move out is a delete.
  fs::rename(tree.path() / "deep/er/file.txt", tree.path() / "moved.txt");
  EXPECT_EQ(drain(rx), (Seen{{db::ChangeType::FileRename, "moved.txt"}}));
  testing::TempDir elsewhere;
  // The target lies outside the watched tree, so only the departure is seen. fs::rename needs both
  // folders on the same file system.
  fs::rename(tree.path() / "moved.txt", elsewhere.path() / "moved.txt");
  EXPECT_EQ(drain(rx), (Seen{{db::ChangeType::FileDelete, "moved.txt"}}));
}

TEST_F(FileWatcherLiveTest, ABurstIsCoalescedPerPathAndFlushedAfterQuiet) {
  // A long quiet time, so a busy machine pausing the writes does not split the burst.
  start(1500ms);
  auto& rx = channel_pair.second;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i) put(tree.path() / ("f" + std::to_string(i) + ".txt"), std::to_string(round));
  }
  // Each file's first write creates it and the other 19 modify it, and a creation followed by
  // modifications stays an addition. The 50 changes also fit well within the channel's 512 places.
  auto seen = drain(rx, 3000ms);
  ASSERT_EQ(seen.size(), 50u) << "1000 writes to 50 files: one change per file";
  for (const auto& [type, path] : seen) EXPECT_EQ(type, db::ChangeType::FileAdd) << path;
}

TEST_F(FileWatcherLiveTest, StopDiscardsWhatIsPendingAndAMissingRootDoesNotStart) {
  start();
  put(tree.path() / "late.txt", "l");
  handle.stop();  // well inside the 100 ms of quiet
  // Waiting 300 ms goes past the 100 ms debounce, so a flush that survived the stop would have
  // arrived by now.
  EXPECT_FALSE(channel_pair.second.recv_for(300ms));

  // A root that does not exist is reported as an error by start, not by the constructor.
  auto refused = FileWatcher(tree.path() / "missing", "p1").start(channel_pair.first);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("watcher watch failed: ")) << refused.error();
}

}  // namespace
}  // namespace quorvane::change_tracking::file_watcher
