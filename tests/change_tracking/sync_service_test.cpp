#include "change_tracking/sync_service.h"

#include <sqlite3.h>

#include <fstream>

#include <gtest/gtest.h>

#include "change_tracking/change_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::change_tracking::sync_service {
namespace {

using db::ChangeType;
using db::RawChange;

class SyncServiceTest : public testing::ChangeFixture {
 protected:
  void SetUp() override {
    project_id = project();
    governing = node(project_id, "Docs");
    mapping(project_id, "docs/**", governing);
  }
  // Takes the database lock for the call, so the tests put their own locked work in inner blocks
  // that end before calling it.
  Result<SyncCounts> ingest(const std::vector<RawChange>& changes, const std::string& batch = "batch-1") {
    auto conn = t.state->db->lock();
    return ingest_raw_changes(*conn, changes, batch);
  }
  std::string project_id, governing;
};

TEST_F(SyncServiceTest, CountsByClassificationAndKeepsAChangesOwnBatchId) {
  RawChange from_git = change_of(project_id, "docs/a.md", ChangeType::FileModify, "git_commit");
  from_git.git_commit_hash = std::string(40, 'c');
  from_git.sync_batch_id = std::string(40, 'c');
  from_git.session_id = "s-1";
  const std::vector<RawChange> changes = {
      change_of(project_id, "src/new.rs", ChangeType::FileAdd, "manual_sync"),  // unknown
      change_of(project_id, "src/old.rs", ChangeType::FileModify, "manual_sync"),  // drift
      from_git,                                                                     // growth
  };
  auto counts = ingest(changes);
  ASSERT_TRUE(counts) << counts.error();
  // The fields are total, expected, growth, drift and unknown. The modified file under docs/
  // counts as growth; outside the mapping, the added file is unknown and the modified one is
  // drift.
  EXPECT_EQ(*counts, (SyncCounts{3, 0, 1, 1, 1}));
  EXPECT_EQ(nlohmann::ordered_json(*counts).dump(), R"({"total":3,"expected":0,"growth":1,"drift":1,"unknown":1})");
  // Two and not three, because the git change brought its own batch id and keeps it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event WHERE sync_batch_id = 'batch-1' AND user_action = 'pending'"), 2);
  EXPECT_EQ(text("SELECT sync_batch_id FROM change_event WHERE file_path = 'docs/a.md'"), std::string(40, 'c'));
  EXPECT_EQ(text("SELECT matched_node_id FROM change_event WHERE file_path = 'docs/a.md'"), governing);
  // Stored with its session, classified without a declared scope.
  EXPECT_EQ(text("SELECT session_id FROM change_event WHERE file_path = 'docs/a.md'"), "s-1");
  EXPECT_NE(text("SELECT classification_reasons FROM change_event WHERE file_path = 'docs/a.md'")
                .find("No declared scope for session"),
            std::string::npos);

  EXPECT_EQ(*ingest({}), SyncCounts{});
}

TEST_F(SyncServiceTest, ABatchIsOneTransactionAndAFailureStoresNothingOfIt) {
  std::vector<RawChange> changes;
  // Deletions need no files on disk.
  for (int i = 0; i < 50; ++i) {
    changes.push_back(change_of(project_id, "f" + std::to_string(i) + ".txt", ChangeType::FileDelete));
  }
  int commits = 0;
  {
    auto conn = t.state->db->lock();
    // SQLite calls the hook at each commit. Returning 0 lets the commit go on; any other value
    // would turn it into a rollback. A transaction per change would count at least 50.
    sqlite3_commit_hook(
        conn->get(), [](void* counter) { return ++*static_cast<int*>(counter), 0; }, &commits);
  }
  ASSERT_TRUE(ingest(changes));
  EXPECT_EQ(commits, 1) << "50 rows and 50 cursor moves in one commit";
  {
    auto conn = t.state->db->lock();
    // The hook holds the address of a local variable, so it must be gone before that variable is.
    sqlite3_commit_hook(conn->get(), nullptr, nullptr);
  }

  // The third of five names no project: nothing of the batch stays.
  const int64_t before = count("SELECT COUNT(*) FROM change_event");
  std::vector<RawChange> five;
  // Two valid changes come before the bad one, so the unchanged row count shows that rows already
  // written were undone.
  for (int i = 0; i < 5; ++i) five.push_back(change_of(i == 2 ? "no-such-project" : project_id, "g.txt", ChangeType::FileModify));
  auto failed = ingest(five, "batch-2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event"), before);
  {
    auto conn = t.state->db->lock();
    // Autocommit is on again only when no transaction is left open, so the connection can be used
    // for the next batch.
    EXPECT_TRUE(conn->autocommit());
  }
}

TEST_F(SyncServiceTest, ACursorThatCannotMoveStillCountsTheChange) {
  testing::TempDir root;
  std::ofstream(root.path() / "kept.txt") << "k";
  {
    auto conn = t.state->db->lock();
    // ABORT undoes only the refused insert and leaves the transaction open, so the event row
    // stored beside it can still be committed.
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_snapshot BEFORE INSERT ON fs_snapshot "
                           "BEGIN SELECT RAISE(ABORT, 'snapshot refused'); END"));
  }
  RawChange first = change_of(project_id, "kept.txt", ChangeType::FileAdd, "manual_sync");
  // Points at a file that exists, so the cursor move has an entry to insert and runs into the
  // trigger.
  first.absolute_path = root.path() / "kept.txt";
  testing::LogCapture logs;
  auto counts = ingest({first, change_of(project_id, "b.txt", ChangeType::FileDelete, "manual_sync")});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->total, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event"), 2);
  auto warned = logs.find("cursor persistence failed during batch ingest");
  // The trigger fires on inserts alone, so the deletion of b.txt passes without a warning.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("file_path"), "kept.txt");
}

}  // namespace
}  // namespace quorvane::change_tracking::sync_service
