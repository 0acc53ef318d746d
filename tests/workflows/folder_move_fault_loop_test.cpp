// The fault loops of a project's folder move (set_project_path: the repository connection and the
// registry entry move together, then the agents follow).
//
// The databases: the 1st, 2nd, ... database write fails until a move completes. After each,
// both databases name the old folder or both the new one, no journal of an unfinished move is
// left by a move that failed and was undone, both files pass the integrity check, and the next
// move without a fault succeeds.
//
// The agents: with agents installed, the 1st, 2nd, ... file change of the move fails (only that
// one, or every one from it on, as when the process is killed there or the disk stops taking
// writes: past its journal a move writes its databases before its first file change, so the
// databases' state is a kill's too), then the start-up's steps run. The
// databases name one folder and the agents are whole in it: in the old folder as before the
// move, or in the new one as a move without a fault leaves it, with nothing of theirs left in
// the old one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <string>

#include <fmt/format.h>

#include "db/project.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "desktop/status_commands.h"
#include "integrations/agents.h"
#include "integrations/hook_command.h"
#include "integrations/session_digest.h"
#include "support/fault_files.h"
#include "support/fault_vfs.h"
#include "support/file_tree.h"
#include "support/scoped_env.h"
#include "support/test_state.h"
#include "workflows/project_root.h"
#include "workflows/resync.h"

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

// The start-up's steps for the agents: an unfinished move finished, what the agents owe a move
// followed, the installed agents re-run.
void start_up(app::state::AppState& state) {
  auto finished = project_root::finish_interrupted_folder_move(state);
  EXPECT_TRUE(finished) << finished.error();
  for (const auto& warning : resync::follow_owed_moves(state, state.mcp_port).warnings) ADD_FAILURE() << warning;
  for (const auto& warning : resync::resync_all(state, state.mcp_port, false).warnings) ADD_FAILURE() << warning;
}

class FolderMoveWithAgentsFaultLoopTest : public FolderMoveFaultLoopTest {
 protected:
  // Installs `agents` in a fresh project and records what a move leaves without a fault.
  void prepare(std::vector<integrations::AgentId> installed) {
    agents = std::move(installed);
    // The user's own files in both folders, which every outcome keeps.
    std::ofstream(before / ".mcp.json") << R"({"mcpServers": {"mine": {"command": "my-server"}}})";
    std::ofstream(before / ".gitignore") << "build/\n";
    std::ofstream(after / ".gitignore") << "dist/\n";
    users_before = testing::tree_of(before);
    users_after = testing::tree_of(after);
    // What the folders hold with the agents installed, and after a move without a fault.
    Fixture reference;
    plant_installed(reference);
    if (HasFatalFailure()) return;
    installed_before = shape(before);
    ASSERT_TRUE(desktop::set_project_path(reference.t.state, reference.project_id, after.string()));
    start_up(*reference.t.state);
    ASSERT_EQ(root_of(reference), fs::canonical(after));
    moved_after = shape(after);
    ASSERT_EQ(testing::differences(testing::tree_of(before), users_before), "");
  }

  // A project in `before` with every agent installed, as a start leaves it.
  void plant_installed(Fixture& f) {
    testing::restore_tree(before, users_before);
    testing::restore_tree(after, users_after);
    fs::remove_all(home.app_data() / "originals");
    plant(f);
    if (HasFatalFailure()) return;
    integrations::InstallContext context{f.project_id, before, "", integrations::build_hooks(), f.t.state->mcp_port,
                                         integrations::hook_command::default_client()};
    {
      auto conn = f.t.state->db->lock();
      context.mcp_token = db::project::get_project(*conn, f.project_id)->mcp_token;
      // The session-start envelopes as a start leaves them.
      context.session_digest = *integrations::session_digest::build_session_digest(*conn, f.project_id);
    }
    for (integrations::AgentId agent : agents) {
      auto installed = integrations::run_install(integrations::installer_for(agent), context);
      ASSERT_TRUE(installed) << installed.error().display();
    }
  }

  // The project's root, the same in both databases.
  static fs::path root_of(Fixture& f) {
    auto resolved = project_root::resolve_project(*f.t.state, f.project_id);
    EXPECT_TRUE(resolved) << resolved.error();
    auto registry = f.t.state->registry_db->lock();
    auto entry = db::registry::get_registry_entry(*registry, f.project_id);
    EXPECT_TRUE(entry && resolved && entry->path == resolved->root.string()) << "the databases name two folders";
    return resolved ? resolved->root : fs::path();
  }

  static testing::Tree shape(const fs::path& folder) {
    return testing::in_any_order(testing::masked_tree(testing::tree_of(folder)));
  }

  // The loop over file changes, failing each `stride`th.
  void run(testing::FaultFiles::Mode mode, int stride) {
    testing::FaultFiles faults;
    const int changes = run_with(
        faults, 3000, [&](Fixture& f, int n) { faults.arm({before, after, f.t.dir.path(), home.app_data()}, n, mode); },
        stride);
    EXPECT_GT(changes, 50);
  }

  // The loop over database writes (the layer made before each fixture, so its connections go
  // through it), failing each `stride`th.
  void run_database(testing::FaultVfs::Mode mode, int stride) {
    testing::FaultVfs vfs;
    const int writes = run_with(vfs, 500, [&](Fixture&, int n) { vfs.arm(n, mode); }, stride);
    EXPECT_GT(writes, 5);
  }

  int run_with(testing::FaultLayer& layer, int limit, const std::function<void(Fixture&, int)>& arm, int stride) {
    if (HasFatalFailure()) return 0;
    return testing::run_fault_loop(
        layer, limit,
        [&](int n) {
          Fixture f;
          plant_installed(f);
          if (HasFatalFailure()) return;
          arm(f, n);
          auto moved = desktop::set_project_path(f.t.state, f.project_id, after.string());
          layer.disarm();
          start_up(*f.t.state);

          const fs::path root = root_of(f);
          if (root == fs::canonical(after)) {
            for (integrations::AgentId agent : agents) {
              EXPECT_TRUE(integrations::is_installed(agent, after)) << integrations::agent_text_id(agent);
            }
            EXPECT_EQ(testing::differences(shape(after), moved_after), "");
            EXPECT_EQ(testing::differences(testing::tree_of(before), users_before), "");
          } else {
            EXPECT_EQ(root, fs::canonical(before)) << (moved ? "" : moved.error().display());
            EXPECT_EQ(testing::differences(shape(before), installed_before), "");
            EXPECT_EQ(testing::differences(testing::tree_of(after), users_after), "");
          }
          EXPECT_FALSE(fs::exists(project_root::folder_move_journal_path(f.t.dir.path())));
          EXPECT_FALSE(fs::exists(project_root::folder_follow_path(f.t.dir.path(), f.project_id)));
        },
        [stride](int n) { return n + stride; });
  }

  std::vector<integrations::AgentId> agents;
  testing::Tree users_before;
  testing::Tree users_after;
  testing::Tree installed_before;
  testing::Tree moved_after;
};

// Codex keeps its trust of a folder and its approvals of the hooks under their paths: a move
// answers that they must be given again in the new folder, and nothing for the other agents,
// whose files carry all they need.
TEST_F(FolderMoveWithAgentsFaultLoopTest, AMoveSaysCodexMustBeTrustedAgainInTheNewFolderOnly) {
  users_before = testing::tree_of(before);
  users_after = testing::tree_of(after);
  struct Case {
    std::vector<integrations::AgentId> installed;
    bool codex;
    bool renamed;  // the repository moved with its files (`mv`), the old folder gone
  };
  const std::vector<Case> cases = {
      {{integrations::AgentId::ClaudeCode, integrations::AgentId::Cursor}, false, false},
      {{integrations::AgentId::ClaudeCode, integrations::AgentId::Codex}, true, false},
      {{integrations::AgentId::Codex}, true, true},
  };
  const fs::path renamed = home.root / "renamed";
  for (const auto& c : cases) {
    agents = c.installed;
    Fixture f;
    plant_installed(f);
    ASSERT_FALSE(HasFatalFailure());
    fs::path target = after;
    if (c.renamed) {
      fs::rename(before, renamed);
      target = renamed;
    }
    auto moved = desktop::set_project_path(f.t.state, f.project_id, target.string());
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_EQ(moved->size(), c.codex ? 1u : 0u) << ::testing::PrintToString(*moved);
    if (!c.codex) continue;
    const std::string& note = moved->front();
    EXPECT_NE(note.find(fmt::format("in {} it reads none", fs::canonical(target).string())), std::string::npos) << note;
    EXPECT_NE(note.find("approve Quorvane's hooks"), std::string::npos) << note;
    // Moving again to where it stands already moves nothing and says nothing.
    auto again = desktop::set_project_path(f.t.state, f.project_id, target.string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->empty()) << ::testing::PrintToString(*again);
  }
}

// Every file change from the Nth on fails: a kill at each step of the move. With one agent, so
// that every change is tried within a test's time; the others share every step but their files'.
TEST_F(FolderMoveWithAgentsFaultLoopTest, StoppedAtAnyFileChangeTheMoveIsWholeAfterTheNextStart) {
  prepare({integrations::AgentId::ClaudeCode});
  run(testing::FaultFiles::Mode::Persistent, 1);
}

// With every agent: one file change fails, or every one from it on; every fifth change is
// tried (one file's write makes five to seven).
TEST_F(FolderMoveWithAgentsFaultLoopTest, WithEveryAgentAFailedFileChangeIsWholeAfterTheNextStart) {
  prepare({integrations::AgentId::ClaudeCode, integrations::AgentId::Cursor, integrations::AgentId::Codex});
  {
    SCOPED_TRACE("transient");
    run(testing::FaultFiles::Mode::Transient, 5);
  }
  SCOPED_TRACE("persistent");
  run(testing::FaultFiles::Mode::Persistent, 5);
}

// With agents installed, the databases' writes fail: one, or every one from it on (a kill at
// that write, a full disk). The move ends whole in one folder or the other after the next start.
TEST_F(FolderMoveWithAgentsFaultLoopTest, AFailedDatabaseWriteLeavesTheAgentsWholeInOneFolder) {
  prepare({integrations::AgentId::ClaudeCode, integrations::AgentId::Codex});
  {
    SCOPED_TRACE("transient");
    run_database(testing::FaultVfs::Mode::Transient, 1);
  }
  SCOPED_TRACE("persistent");
  run_database(testing::FaultVfs::Mode::Persistent, 1);
}

}  // namespace
}  // namespace quorvane::workflows::folder_move_faults
