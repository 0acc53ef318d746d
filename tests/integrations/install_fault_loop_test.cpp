// The fault loop of an agent install: the 1st, 2nd, ... change the install makes under the
// project's folder (a write, flush, mode change, rename, removal or new folder) fails until an
// install completes. After each the project's files hold, byte for byte, what they held before
// or what a whole install leaves; the next install without a fault succeeds and leaves the
// whole install.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "integrations/claude_code.h"
#include "integrations/codex.h"
#include "integrations/cursor.h"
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

}  // namespace
}  // namespace quorvane::integrations::install_faults
