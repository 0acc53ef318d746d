/*
 * Runs the startup catch-up again and again on one project and checks what it reports, stores and
 * leaves alone. reconcile compares the project with a stored cursor: the last observed head for a
 * connected git project, the remembered files for others. The first run only seeds that cursor; a
 * later run writes the gap as change_event rows in one batch and moves the cursor, or reports
 * Noop. It reaches the database only through a callback, which lets the tests count the holds and
 * slip in a competing write. The order of runs within a test therefore matters, as each one starts
 * from the cursor the last one left.
 */
#include "change_tracking/startup_reconciler.h"

#include <fstream>

#include <gtest/gtest.h>

#include "db/fs_snapshot.h"
#include "db/project_import.h"
#include "change_tracking/change_fixture.h"
#include "change_tracking/cursor_persistence.h"
#include "support/git_repo.h"
#include "support/log_capture.h"

namespace quorvane::change_tracking::startup_reconciler {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

class ReconcilerTest : public testing::ChangeFixture {
 protected:
  // Tests assign a new id here when they need a project that has no cursor yet.
  void SetUp() override { project_id = project(); }
  Result<ReconcileReport> run(const fs::path& root) {
    // The lock lasts for one piece of work and is released when the callback returns, so reconcile
    // can walk the tree without holding it.
    const WithDatabase with_db = [this](const DatabaseWork& work) {
      auto conn = t.state->db->lock();
      ++holds;
      return work(*conn);
    };
    return reconcile(with_db, project_id, root);
  }
  // The connection row is what makes reconcile look at commits; without it, even a folder with a
  // repository goes by its snapshot.
  void connect(const fs::path& root) {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project_id, root.string()));
  }
  // One line per stored event, such as "file_add add.txt manual_sync", in path order.
  std::vector<std::string> rows() {
    auto conn = t.state->db->lock();
    auto stmt = conn->prepare(
        "SELECT change_type || ' ' || file_path || ' ' || source FROM change_event ORDER BY file_path");
    std::vector<std::string> out;
    while (*stmt->step()) out.push_back(*stmt->text(0));
    return out;
  }
  std::size_t stored_files() {
    auto conn = t.state->db->lock();
    return db::fs_snapshot::load_snapshot(*conn, project_id)->size();
  }

  std::string project_id;
  int holds = 0;
};

TEST_F(ReconcilerTest, AFolderWithoutGitSeedsThenReportsItsGapAsOneBatch) {
  testing::TempDir tree;
  put(tree.path() / "edit.txt", "1");
  put(tree.path() / "delete.txt", "d");
  put(tree.path() / "node_modules/m.js", "m");

  auto seeded = run(tree.path());
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_EQ(*seeded, (ReconcileReport{ReconcileSource::Seed, std::nullopt, {}}));
  EXPECT_EQ(holds, 2) << "the database is held to read the snapshot and to write it, not for the walk";
  // edit.txt and delete.txt; the file under node_modules is ignored.
  EXPECT_EQ(stored_files(), 2u);
  EXPECT_TRUE(rows().empty());

  // The size goes from 1 to 7 bytes, so the edit shows even if both writes fall within the same
  // millisecond.
  put(tree.path() / "edit.txt", "changed");
  put(tree.path() / "add.txt", "a");
  fs::remove(tree.path() / "delete.txt");
  auto caught_up = run(tree.path());
  ASSERT_TRUE(caught_up) << caught_up.error();
  EXPECT_EQ(caught_up->source, ReconcileSource::FsSnapshot);
  ASSERT_TRUE(caught_up->batch_id);
  EXPECT_EQ(caught_up->counts.total, 3u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"file_add add.txt manual_sync", "file_delete delete.txt manual_sync",
                                              "file_modify edit.txt manual_sync"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event WHERE sync_batch_id = '" + *caught_up->batch_id + "'"), 3);
  // Two files, one gone and one added, make two again: the snapshot has moved along with the
  // report.
  EXPECT_EQ(stored_files(), 2u);

  auto again = run(tree.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source, ReconcileSource::Noop);
  EXPECT_EQ(nlohmann::ordered_json(*again).dump(),
            R"({"source":"Noop","batch_id":null,"counts":{"total":0,"expected":0,"growth":0,"drift":0,"unknown":0}})");

  // Nothing stored and nothing found leaves nothing to seed, so a new project with an empty folder
  // gives Noop and not Seed.
  testing::TempDir empty;
  project_id = project("Empty");
  EXPECT_EQ(run(empty.path())->source, ReconcileSource::Noop);
}

TEST_F(ReconcilerTest, ARootThatIsGoneIsAnErrorAndNothingIsTakenForDeleted) {
  testing::TempDir parent;
  const fs::path root = parent.path() / "project";
  put(root / "a.txt", "a");
  put(root / "b/c.txt", "c");
  ASSERT_EQ(run(root)->source, ReconcileSource::Seed);

  // Renaming the folder keeps the sizes and times of the files in it, so they match the snapshot
  // again once it is moved back.
  fs::rename(root, parent.path() / "moved-away");
  auto failed = run(root);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "cannot read project root " + root.string() + ": No such file or directory");
  EXPECT_EQ(stored_files(), 2u) << "the remembered files are kept";
  EXPECT_TRUE(rows().empty()) << "no deletion is recorded";

  fs::rename(parent.path() / "moved-away", root);
  EXPECT_EQ(run(root)->source, ReconcileSource::Noop) << "back in place, nothing happened meanwhile";
}

TEST_F(ReconcilerTest, ALiveChangeBetweenReadingAndWritingIsNotReportedTwice) {
  testing::TempDir tree;
  put(tree.path() / "a.txt", "a");
  ASSERT_EQ(run(tree.path())->source, ReconcileSource::Seed);
  put(tree.path() / "gap.txt", "g");

  // Right after the first read of the cursor, the consumer stores a live change of its own.
  int calls = 0;
  const WithDatabase racing = [&](const DatabaseWork& work) {
    auto conn = t.state->db->lock();
    auto done = work(*conn);
    // The first call has already handed reconcile its view of the cursor. Storing live.txt now,
    // still under the same lock, makes that view stale before reconcile can write.
    if (++calls == 1) {
      put(tree.path() / "live.txt", "l");
      // The stored size and time come from the file itself, so the second comparison finds
      // live.txt unchanged.
      const auto state = cursor_persistence::stat_file(tree.path() / "live.txt");
      EXPECT_TRUE(db::fs_snapshot::upsert_entry(*conn, project_id, {"live.txt", state->first, state->second, std::nullopt}));
    }
    return done;
  };
  auto report = reconcile(racing, project_id, tree.path());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->source, ReconcileSource::FsSnapshot);
  EXPECT_EQ(rows(), (std::vector<std::string>{"file_add gap.txt manual_sync"}))
      << "live.txt is the consumer's; only gap.txt is the gap";
  EXPECT_GE(calls, 4) << "read, write refused (cursor moved), read again, write";
}

TEST_F(ReconcilerTest, AGitProjectFollowsItsCommits) {
  testing::GitRepo repo;
  repo.write("a.txt", "a");
  repo.write("b.txt", "b");
  const std::string c1 = repo.commit("C1");
  // Connected before the first run, so this project goes by commits from the start.
  connect(repo.path());
  testing::LogCapture logs;

  ASSERT_EQ(run(repo.path())->source, ReconcileSource::Seed);
  EXPECT_EQ(text("SELECT last_observed_head FROM repo_connection"), c1);
  EXPECT_EQ(stored_files(), 0u) << "a git project's snapshot is not seeded";
  EXPECT_EQ(logs.find("git cursor seeded (first observation)").at(0).field("head"), c1);

  // A run that finds the same head leaves the connection row untouched, its time included.
  const std::string observed_at = text("SELECT last_observed_at FROM repo_connection");
  ASSERT_EQ(run(repo.path())->source, ReconcileSource::Noop);
  EXPECT_EQ(text("SELECT last_observed_at FROM repo_connection"), observed_at);

  // Between C1 and C3, c.txt is added, a.txt deleted and b.txt modified, which makes three.
  // tmp.txt comes and goes within the range, and uncommitted.txt is in no commit, so neither
  // counts.
  repo.write("c.txt", "c");
  repo.write("tmp.txt", "t");
  repo.commit("C2");
  repo.remove("tmp.txt");
  repo.remove("a.txt");
  repo.write("b.txt", "b2");
  const std::string c3 = repo.commit("C3");
  repo.write("uncommitted.txt", "never committed");
  auto report = run(repo.path());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->source, ReconcileSource::Git);
  EXPECT_EQ(report->counts.total, 3u) << "the net difference of two commits";
  // For git the batch id is the hash of the new head.
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event WHERE sync_batch_id = '" + c3 + "'"), 3);
  EXPECT_EQ(text("SELECT last_observed_head FROM repo_connection"), c3);
}

TEST_F(ReconcilerTest, GitTroublesFallBackOrReseed) {
  testing::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit("first");
  testing::LogCapture logs;

  // No connection: the snapshot path, without a warning.
  EXPECT_EQ(run(repo.path())->source, ReconcileSource::Seed);
  // The stored file shows that the snapshot path was taken, as the git path stores none.
  EXPECT_EQ(stored_files(), 1u);
  EXPECT_TRUE(logs.find("read HEAD failed; treating as non-git").empty());

  // A cursor the repository no longer holds: re-seeded, nothing reported for the gap.
  connect(repo.path());
  {
    auto conn = t.state->db->lock();
    // Forty "b" form a well-shaped id that no commit here has, so the lookup fails and not the
    // parsing.
    ASSERT_TRUE(db::project_import::update_last_observed_head(*conn, project_id, std::string(40, 'b')));
  }
  EXPECT_EQ(run(repo.path())->source, ReconcileSource::Seed);
  EXPECT_EQ(logs.find("prior HEAD unresolvable; re-seeding").at(0).field("prior"), std::string(40, 'b'));
  // The cursor now names a commit that exists, so the next run can compare again.
  EXPECT_EQ(text("SELECT last_observed_head FROM repo_connection"), repo.head());
  EXPECT_TRUE(rows().empty());

  // A repository without a commit: not git, the snapshot path.
  testing::GitRepo unborn;
  // A fresh project, so that Seed below cannot come from the state left by the steps above.
  project_id = project("Unborn");
  connect(unborn.path());
  put(unborn.path() / "x.txt", "x");
  EXPECT_EQ(run(unborn.path())->source, ReconcileSource::Seed);
  EXPECT_TRUE(logs.find("read HEAD failed; treating as non-git").at(0).field("error").starts_with("git head: "));
}

}  // namespace
}  // namespace quorvane::change_tracking::startup_reconciler
