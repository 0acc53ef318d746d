// The fault loops of an agent's install, re-install and uninstall: the 1st, 2nd, ... change the
// operation makes under the project's folder (a write, flush, mode change, rename, removal or
// new folder) fails until an operation completes. After each the project's files hold, byte for
// byte, what they held before or what a whole operation leaves; the next operation without a
// fault succeeds and leaves the whole operation. With lasting faults (every change from the Nth
// on fails, the data folder's too: a full disk) the same holds once the next writer of the
// project has put back what the failed operation could not, and a whole uninstall then hands
// the user's files back as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "integrations/claude_code.h"
#include "integrations/codex.h"
#include "integrations/cursor.h"
#include "integrations/leftovers.h"
#include "integrations/undo.h"
#include "core/project_lock.h"
#include "integrations/project_fixture.h"
#include "support/fault_files.h"
#include "support/file_tree.h"
#include "support/scoped_env.h"

namespace quorvane::integrations::install_faults {
namespace {

namespace fs = std::filesystem;

using testing::differences;
using testing::in_any_order;
using testing::masked_tree;
using testing::restore_tree;
using testing::Tree;
using testing::tree_of;

struct Case {
  const char* name;
  const AgentInstaller& installer;
};

TEST(InstallFaultLoopTest, EveryFailedChangeLeavesTheProjectsFilesOldOrInstalled) {
  const Case cases[] = {{"claude-code", claude_code::installer()},
                        {"cursor", cursor::installer()},
                        {"codex", codex::installer()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::IsolatedHome home;
    test::ProjectDir project;
    // What a user already has: ignore lines and settings of their own.
    project.put(".gitignore", "node_modules/\n");
    project.put(".claude/settings.json", R"({"model": "opus"})");
    project.put(".cursor/mcp.json", R"({"mcpServers": {"theirs": {"url": "http://localhost:9/mcp"}}})");
    project.put(".codex/config.toml", "model = \"o3\"\n");
    InstallContext context = project.context();
    context.session_digest = "Project digest";
    context.approve_mcp = true;
    const Tree old = tree_of(project.root);

    auto first = run_install(c.installer, context);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->warnings.empty()) << first->warnings.front();
    const Tree installed = masked_tree(tree_of(project.root));
    ASSERT_NE(installed, masked_tree(old));

    testing::FaultFiles faults;
    const int changes = testing::run_fault_loop(faults, 300, [&](int n) {
      restore_tree(project.root, old);
      fs::remove_all(home.app_data() / "originals");
      faults.arm(project.root, n);
      auto report = run_install(c.installer, context);
      faults.disarm();
      const Tree now = tree_of(project.root);
      if (!report) {
        EXPECT_EQ(differences(now, old), "") << "after the failure: " << report.error().display();
      } else if (report->warnings.empty()) {
        EXPECT_EQ(differences(masked_tree(now), installed), "");
      } else {
        // An install that goes on past a problem says so; every file is still whole.
        for (const auto& [path, content] : now) {
          const bool named = std::any_of(report->warnings.begin(), report->warnings.end(),
                                         [&](const std::string& warning) { return warning.starts_with(path); });
          if (named) continue;  // the warning says what it left undone there
          const bool whole = (old.contains(path) && old.at(path) == content) ||
                             (installed.contains(path) && installed.at(path) == testing::masked(content));
          EXPECT_TRUE(whole) << path << " after the warning " << report->warnings.front();
        }
      }
      auto again = run_install(c.installer, context);
      ASSERT_TRUE(again) << "the install after the fault failed: " << again.error().display();
      // The managed ignore lines may come in another order after a line missed once.
      EXPECT_EQ(differences(in_any_order(masked_tree(tree_of(project.root))), in_any_order(installed)), "");
    });
    EXPECT_GT(changes, 5);
  }
}

enum class Operation { Install, Reinstall, Uninstall };

// The project's files and the application's record of their first states, as one state.
struct Place {
  Tree project;
  Tree originals;
};

// Every operation of one agent, with transient and lasting faults.
void every_operation_all_or_nothing(const AgentInstaller& installer) {
  testing::IsolatedHome home;
  test::ProjectDir project;
  project.put(".gitignore", "node_modules/\n");
  project.put(".mcp.json", R"({"mcpServers": {"mine": {"command": "my-server"}}})");
  project.put(".claude/settings.json", R"({"model": "opus"})");
  project.put(".cursor/mcp.json", R"({"mcpServers": {"theirs": {"url": "http://localhost:9/mcp"}}})");
  project.put(".codex/config.toml", "model = \"o3\"\n");
  ::chmod(project.at(".codex/config.toml").c_str(), 0640);
  const fs::path originals = home.app_data() / "originals";
  fs::create_directories(originals);
  auto place = [&] { return Place{tree_of(project.root), tree_of(originals)}; };
  auto bring_back = [&](const Place& to) {
    restore_tree(project.root, to.project);
    restore_tree(originals, to.originals);
  };
  auto shape = [](const Tree& tree) { return in_any_order(masked_tree(tree)); };
  InstallContext context = project.context(4242);
  context.session_digest = "Project digest";
  context.approve_mcp = true;
  InstallContext earlier = context;
  earlier.mcp_port = 1111;
  auto run = [&](Operation operation) -> InstallResult<void> {
    if (operation == Operation::Uninstall) {
      auto report = run_uninstall(installer, context);
      if (!report) return install_failure(report.error());
      return {};
    }
    auto report = run_install(installer, context);
    if (!report) return install_failure(report.error());
    return {};
  };

  const Place users = place();
  ASSERT_TRUE(run_install(installer, earlier));
  const Place installed_earlier = place();
  bring_back(users);
  ASSERT_TRUE(run_install(installer, context));
  const Place installed = place();

  struct Case {
    const char* name;
    Operation operation;
    const Place& from;
    const Place& to;
  };
  const Case cases[] = {{"install", Operation::Install, users, installed},
                        {"re-install", Operation::Reinstall, installed_earlier, installed},
                        {"uninstall", Operation::Uninstall, installed, users}};
  for (const Case& c : cases) {
    for (auto mode : {testing::FaultFiles::Mode::Transient, testing::FaultFiles::Mode::Persistent}) {
      SCOPED_TRACE(std::string(c.name) + (mode == testing::FaultFiles::Mode::Persistent ? ", lasting" : ", transient"));
      testing::FaultFiles faults;
      const int changes = testing::run_fault_loop(faults, 400, [&](int n) {
        bring_back(c.from);
        faults.arm({project.root, home.app_data()}, n, mode);
        auto done = run(c.operation);
        faults.disarm();
        // What the next writer of the project does first.
        {
          auto held = core::project_lock::lock(context.project_id);
          if (auto root = core::project_file::Root::open(project.root)) leftovers::sweep(*root, context.mcp_token);
          (void)undo::recover(context.project_id);
        }
        const Tree now = shape(tree_of(project.root));
        if (done) {
          EXPECT_EQ(differences(now, shape(c.to.project)), "");
        } else {
          EXPECT_EQ(differences(now, shape(c.from.project)), "") << "after the failure: " << done.error().display();
        }
        // The operation again, then an uninstall: the user's own files, byte for byte.
        auto again = run(c.operation);
        ASSERT_TRUE(again) << "the operation after the fault failed: " << again.error().display();
        EXPECT_EQ(differences(shape(tree_of(project.root)), shape(c.to.project)), "");
        if (c.operation != Operation::Uninstall) {
          ASSERT_TRUE(run(Operation::Uninstall));
        }
        EXPECT_EQ(differences(tree_of(project.root), users.project), "");
      });
      EXPECT_GT(changes, 10);
    }
  }
}

TEST(InstallFaultLoopTest, ClaudeCodesOperationsAreAllOrNothing) { every_operation_all_or_nothing(claude_code::installer()); }

TEST(InstallFaultLoopTest, CursorsOperationsAreAllOrNothing) { every_operation_all_or_nothing(cursor::installer()); }

TEST(InstallFaultLoopTest, CodexsOperationsAreAllOrNothing) { every_operation_all_or_nothing(codex::installer()); }

}  // namespace
}  // namespace quorvane::integrations::install_faults
