// The fault loop of a project's folder move (set_project_path: the repository connection and the
// registry entry move together, then the agents follow): the 1st, 2nd, ... database write fails
// until a move completes. After each, both databases name the old folder or both the new one,
// no journal of an unfinished move is left by a move that failed and was undone, both files
// pass the integrity check, and the next move without a fault succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/project.h"
#include "db/project_import.h"
#include "desktop/status_commands.h"
#include "support/fault_vfs.h"
#include "support/scoped_env.h"
#include "support/test_state.h"
#include "workflows/project_root.h"

namespace quorvane::workflows::folder_move_faults {
namespace {

namespace fs = std::filesystem;

class FolderMoveFaultLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(before);
    fs::create_directories(after);
  }

  // A fresh state whose project stands in `before`, through its connection and its registry entry.
  struct Fixture {
    testing::TestState t;
    std::string project_id;
    std::string main_file() const { return (t.dir.path() / ".quorvane" / "quorvane.db").string(); }
    std::string registry_file() const { return (t.dir.path() / "registry.db").string(); }
  };
  void plant(Fixture& f) {
    auto conn = f.t.state->db->lock();
    auto project = db::project::create_project(*conn, "Alpha", "goal");
    ASSERT_TRUE(project) << project.error();
    f.project_id = project->id;
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, f.project_id, before.string()));
    auto registry = f.t.state->registry_db->lock();
    ASSERT_TRUE(registry->exec("INSERT INTO account (id, email) VALUES ('acct', 'a@example.com')"));
    ASSERT_TRUE(registry->execute("INSERT INTO project_registry (id, name, path, account_id) VALUES (?1, 'A', ?2, 'acct')",
                                  f.project_id, before.string()));
  }
  // Both databases, with what differs between two fixtures made equal.
  static std::string state_of(const Fixture& f) {
    return testing::masked_digest(f.main_file()) + "\n" +
           testing::masked_digest(f.registry_file());
  }

  testing::IsolatedHome home;
  fs::path before = home.root / "before";
  fs::path after = home.root / "after";
};

TEST_F(FolderMoveFaultLoopTest, EveryFailedWriteLeavesBothDatabasesOnOneFolder) {
  testing::FaultVfs vfs;
  std::string old_shape;
  std::string moved;
  {
    Fixture reference;
    plant(reference);
    old_shape = state_of(reference);
    ASSERT_TRUE(desktop::set_project_path(reference.t.state, reference.project_id, after.string()));
    moved = state_of(reference);
    ASSERT_NE(moved, old_shape);
  }

  const int writes = testing::run_fault_loop(vfs, 500, [&](int n) {
    Fixture f;
    plant(f);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string old_main = testing::database_digest(f.main_file());
    const std::string old_registry = testing::database_digest(f.registry_file());
    vfs.arm(n);
    auto status = desktop::set_project_path(f.t.state, f.project_id, after.string());
    vfs.disarm();
    if (status) {
      EXPECT_EQ(state_of(f), moved);
    } else {
      EXPECT_EQ(testing::database_digest(f.main_file()), old_main) << status.error();
      EXPECT_EQ(testing::database_digest(f.registry_file()), old_registry) << status.error();
      EXPECT_FALSE(fs::exists(project_root::folder_move_journal_path(f.t.dir.path())));
    }
    EXPECT_EQ(testing::integrity(f.main_file()), "ok");
    EXPECT_EQ(testing::integrity(f.registry_file()), "ok");
    if (status) return;
    auto again = desktop::set_project_path(f.t.state, f.project_id, after.string());
    ASSERT_TRUE(again) << "the move after the fault failed: " << again.error();
    EXPECT_EQ(state_of(f), moved);
  });
  EXPECT_GT(writes, 2);
}

}  // namespace
}  // namespace quorvane::workflows::folder_move_faults
