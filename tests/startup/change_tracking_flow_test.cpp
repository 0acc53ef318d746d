// Change tracking as a user meets it: projects activated through the desktop command, live
// edits and commits reaching the change review through the watchers and the consumer, and the
// catch-up of what happened while a project was not active.
#include <fstream>

#include <gtest/gtest.h>

#include "db/fs_snapshot.h"
#include "db/project.h"
#include "db/project_import.h"
#include "change_tracking/change_fixture.h"
#include "workflows/ipc.h"
#include "workflows/change_consumer.h"
#include "startup/setup.h"
#include "support/git_repo.h"
#include "support/log_capture.h"

namespace quorvane::startup {
namespace {

namespace fs = std::filesystem;
using namespace workflows::change_consumer;
using namespace std::chrono_literals;

// Runs real watchers and a real change consumer over the fixture's database. The watchers feed the
// change channel, the consumer turns what it receives into change_event rows and emitted events,
// and the helpers below poll those two results because the work happens on other threads.
class ChangeTrackingFlowTest : public testing::ChangeFixture {
 protected:
  // The 200 ms git poll is the measure for the tests' pauses of 300 and 400 ms, each longer than
  // one interval. The receiving end of the channel is moved out, so this consumer is the one that
  // reads it.
  void SetUp() override {
    t.state->watcher_manager->set_git_poll_interval(200ms);
    consumer = spawn_change_consumer(t.state, std::move(t.receivers.change_rx), recorder());
  }
  // The producers stop before the reader. Stopping the consumer explicitly matters because members
  // are destroyed in reverse order: `emitted` and `mutex`, which its recorder uses, would be gone
  // before the consumer itself.
  void TearDown() override {
    t.state->watcher_manager->stop();
    consumer->stop();
  }
  // The callback is handed to the consumer as well as to activate(), which runs on the test's own
  // thread, hence the lock. It captures a plain `this`, so it must not be called once the fixture
  // is gone.
  workflows::ipc::Emit recorder() {
    return [this](std::string_view name, const nlohmann::ordered_json& payload) -> Status {
      std::lock_guard lock(mutex);
      emitted.emplace_back(std::string(name), payload);
      return {};
    };
  }
  std::string connected_project(const std::string& name, const fs::path& root) {
    const std::string id = project(name);
    auto conn = t.state->db->lock();
    EXPECT_TRUE(db::project_import::create_repo_connection(*conn, id, root.string()));
    return id;
  }
  Status activate(const std::string& id) { return workflows::ipc::set_active_project(t.state, id, recorder()); }
  // The project's rows as "type path source", oldest first, once `expected` of them are there.
  std::vector<std::string> rows_of(const std::string& id, std::size_t expected, std::chrono::milliseconds wait = 8s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // This method holds no database lock while it waits, so the consumer can go on writing. With
    // `expected` 0 the loop ends at once and the rows present are returned. After a timeout the
    // caller gets whatever has arrived, so a test that needs an exact number has to check the
    // size.
    while (count("SELECT COUNT(*) FROM change_event WHERE project_id = '" + id + "'") < int64_t(expected) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    auto conn = t.state->db->lock();
    auto stmt = conn->prepare(
        "SELECT change_type || ' ' || file_path || ' ' || source FROM change_event WHERE project_id = ?1 "
        "ORDER BY rowid");
    EXPECT_TRUE(stmt->bind(1, id));
    std::vector<std::string> out;
    while (*stmt->step()) out.push_back(*stmt->text(0));
    return out;
  }
  // Waits for a row of the project; false when it did not come.
  bool row_arrives(const std::string& id, const std::string& row) {
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Asking for 0 rows returns the current list without waiting, which leaves the deadline
      // above as the only one. The match is on the whole string, such as "file_add d.txt
      // git_commit".
      auto rows = rows_of(id, 0);
      if (std::find(rows.begin(), rows.end(), row) != rows.end()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_named(const std::string& name) {
    // The events are copied under the lock, in order of emission, so the caller can inspect them
    // while the consumer keeps adding more.
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
    for (const auto& event : emitted) {
      if (event.first == name) out.push_back(event);
    }
    return out;
  }
  static void put(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    // The temporary stream is destroyed at the end of the statement, so the content is written and
    // the file closed before put returns.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }

  std::unique_ptr<ChangeConsumer> consumer;
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted;
};

TEST_F(ChangeTrackingFlowTest, CommitsAndEditsOfTheActiveProjectReachTheReview) {
  testing::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit("C1");
  // The agent's own folder is there already (creating a folder is itself a reported change).
  fs::create_directories(repo.path() / ".claude");
  const std::string p = connected_project("P", repo.path());
  // P and Q share one folder, so the same commit could be seen for either of them. Only which one
  // is active decides who gets the row, and that is what the last part of the test checks.
  const std::string q = connected_project("Q", repo.path());

  ASSERT_TRUE(activate(p));
  auto reconciled = events_named("changes-reconciled");
  ASSERT_EQ(reconciled.size(), 1u);
  EXPECT_EQ(reconciled[0].second["source"], "Seed");
  // Two poll intervals. A commit made before that first look would belong to the starting point
  // instead of counting as a change.
  std::this_thread::sleep_for(400ms);  // the monitor's first look records HEAD

  repo.write("d.txt", "d");
  repo.commit("add d");
  // The commit, and the write of d.txt itself as the file watcher saw it.
  EXPECT_TRUE(row_arrives(p, "file_add d.txt git_commit")) << ::testing::PrintToString(rows_of(p, 0));
  EXPECT_TRUE(row_arrives(p, "file_add d.txt file_watch"));
  auto classified = events_named("change-classified");
  ASSERT_FALSE(classified.empty());
  // The commit row and the file watcher row both concern d.txt, so the last event names it
  // whichever of the two came second.
  EXPECT_EQ(classified.back().second["file_path"], "d.txt");

  // Edits of the working tree, and the places no change ever comes from.
  std::this_thread::sleep_for(300ms);
  // Counted after a pause, so that late rows for d.txt fall into the baseline and not among the
  // rows compared below.
  const std::size_t before = rows_of(p, 0).size();
  std::vector<std::string> rows;
  // The three writes that must stay silent come before new.txt. A row from any of them would break
  // the exact count or the order checked at the end.
  put(repo.path() / "node_modules/x/i.js", "x");
  put(repo.path() / "logo.png", "png");
  put(repo.path() / ".claude/settings.json", "{}");
  put(repo.path() / "new.txt", "1");
  rows = rows_of(p, before + 1);
  // The pauses keep the creation, the rewrite and the removal of new.txt apart, since each is
  // expected as a row of its own.
  std::this_thread::sleep_for(300ms);
  put(repo.path() / "new.txt", "22");
  rows = rows_of(p, before + 2);
  std::this_thread::sleep_for(300ms);
  fs::remove(repo.path() / "new.txt");
  rows = rows_of(p, before + 3);
  ASSERT_EQ(rows.size(), before + 3) << ::testing::PrintToString(rows);
  // Only the rows past the baseline are compared: with `before` at 2, these are the rows at index
  // 2, 3 and 4.
  EXPECT_EQ(std::vector<std::string>(rows.begin() + long(before), rows.end()),
            (std::vector<std::string>{"file_add new.txt file_watch", "file_modify new.txt file_watch",
                                      "file_delete new.txt file_watch"}));

  // Another project active: P's history goes unobserved.
  ASSERT_TRUE(activate(q));
  std::this_thread::sleep_for(400ms);
  const std::size_t settled = rows_of(p, 0).size();
  repo.write("e.txt", "e");
  repo.commit("add e");
  EXPECT_TRUE(row_arrives(q, "file_add e.txt git_commit"));
  // Checked only after Q's row has arrived. By then the commit has been handled, so an unchanged
  // count for P means it was not recorded there, not merely that it was late.
  EXPECT_EQ(rows_of(p, 0).size(), settled);
}

// A file written under a non-goal of the active project comes back as a stored "per_change"
// report and one "drift-detected" event.
TEST_F(ChangeTrackingFlowTest, AChangeUnderANonGoalIsReportedAsDrift) {
  testing::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit("C1");
  fs::create_directories(repo.path() / ".claude");
  // Made before activation, so that the new file is the one change under docs and the single
  // report can be traced to it.
  fs::create_directories(repo.path() / "docs");
  const std::string p = connected_project("P", repo.path());
  {
    // The block releases the database lock before activate() is called.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project::update_project(*conn, p, std::nullopt, std::nullopt, std::nullopt, std::string("{}"),
                                            std::string("[]"),
                                            std::string(R"([{"non_goal":"no docs","path_globs":["docs/**"]}])"),
                                            std::nullopt));
  }
  ASSERT_TRUE(activate(p));
  std::this_thread::sleep_for(300ms);
  put(repo.path() / "docs/new.md", "# new");

  const std::string reports = "SELECT COUNT(*) FROM drift_report WHERE project_id = '" + p +
                              "' AND trigger_kind = 'per_change'";
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (count(reports) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The loop above ends at the first report or at the deadline, so this fails both when none came
  // and when one change was stored twice.
  EXPECT_EQ(count(reports), 1);
  auto detected = events_named("drift-detected");
  ASSERT_EQ(detected.size(), 1u);
  ASSERT_TRUE(detected[0].second.is_array());
  ASSERT_EQ(detected[0].second.size(), 1u);
  // The index is the position in the non-goals array stored above, whose single entry is number 0.
  EXPECT_EQ(detected[0].second[0]["spec_ref"], "non_goals[0]");
}

TEST_F(ChangeTrackingFlowTest, AFolderWithoutGitCatchesUpOnReactivationAndAMissingRootLosesNothing) {
  // The project's root is a subfolder, so it can be renamed away later while the temporary parent
  // still owns and cleans up everything.
  testing::TempDir parent;
  const fs::path root = parent.path() / "notes";
  put(root / "edit.txt", "1");
  put(root / "delete.txt", "d");
  const std::string p = connected_project("P", root);

  ASSERT_TRUE(activate(p));
  // With no project active, the next three steps go unwatched: one edit, one addition and one
  // removal, which make the total of 3 below. The edit also changes the file's length, from 1 byte
  // to 7.
  workflows::ipc::clear_active_project(t.state);
  put(root / "edit.txt", "changed");
  put(root / "add.txt", "a");
  fs::remove(root / "delete.txt");
  ASSERT_TRUE(activate(p));
  auto reconciled = events_named("changes-reconciled");
  ASSERT_EQ(reconciled.size(), 2u);
  EXPECT_EQ(reconciled[1].second["source"], "FsSnapshot");
  EXPECT_EQ(reconciled[1].second["counts"]["total"], 3);
  const std::string batch = reconciled[1].second["batch_id"];
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event WHERE sync_batch_id = '" + batch + "'"), 3);
  // The batch holds 3 rows and so does the whole table, so the first activation recorded no change
  // and nothing was stored twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event"), 3);

  workflows::ipc::clear_active_project(t.state);
  // Taken before the folder disappears, to show afterwards that the refused activation left the
  // stored snapshot alone.
  const int64_t stored = count("SELECT COUNT(*) FROM fs_snapshot WHERE project_id = '" + p + "'");
  fs::rename(root, parent.path() / "elsewhere");
  testing::LogCapture logs;
  auto refused = activate(p);
  ASSERT_FALSE(refused) << "nothing can watch a folder that is gone";
  // Refused before anything reads the folder, with what to do.
  EXPECT_NE(refused.error().display().find("is gone: " + root.string()), std::string::npos) << refused.error();
  EXPECT_TRUE(logs.find("reconciliation failed; continuing with live watcher only").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM fs_snapshot WHERE project_id = '" + p + "'"), stored);
  // Had the missing folder been compared as an empty one, its remaining files would have been
  // recorded as deleted too. The one row is delete.txt from the catch-up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event WHERE change_type = 'file_delete'"), 1) << "only the real one";
}

}  // namespace
}  // namespace quorvane::startup
