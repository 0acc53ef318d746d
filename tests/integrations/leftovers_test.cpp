// A write stopped at each step of an install, as a killed process stops it: what it left is never
// something git would commit, and the next install, uninstall or start-up takes it away.
#include "integrations/leftovers.h"

#include <cstdio>
#include <cstdlib>

#include "app/state.h"
#include "core/atomic_write.h"
#include "db/project.h"
#include "db/project_import.h"
#include "integrations/agents.h"
#include "integrations/hook_command.h"
#include "integrations/project_fixture.h"
#include "support/scoped_env.h"
#include "support/test_state.h"
#include "workflows/resync.h"

namespace quorvane::integrations::leftovers {
namespace {

namespace fs = std::filesystem;
using test::ProjectDir;

// Every file of the temporary name's pattern under the root, the git folder included.
std::vector<fs::path> temporaries_under(const fs::path& root) {
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (core::atomic_write::is_temporary_name(it->path().filename().string())) found.push_back(it->path());
  }
  return found;
}

// What `git add -A` would take, relative to the root.
std::vector<std::string> would_be_added(const fs::path& root) {
  std::vector<std::string> files;
  FILE* pipe = ::popen(("git -C '" + root.string() + "' add -A --dry-run").c_str(), "r");
  if (!pipe) return files;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (text.starts_with("add '")) files.push_back(text.substr(5, text.find_last_of('\'') - 5));
  }
  ::pclose(pipe);
  return files;
}

class LeftoversTest : public ::testing::Test {
 protected:
  void TearDown() override { core::atomic_write::test_hooks::set_interruption({}); }

  db::project::Project project_at(const fs::path& root) {
    auto conn = t.state->db->lock();
    auto project = *db::project::create_project(*conn, "Project " + std::to_string(++projects), "goal");
    EXPECT_TRUE(db::project_import::create_repo_connection(*conn, project.id, root.string()));
    return project;
  }

  testing::IsolatedHome home;
  testing::TestState t;
  int projects = 0;
};

TEST_F(LeftoversTest, AnInstallStoppedAtEachWriteLeavesNothingAfterTheNextInstallUninstallOrStart) {
  enum class Next { Install, Uninstall, Start };
  for (AgentId agent : {AgentId::ClaudeCode, AgentId::Codex, AgentId::Cursor}) {
    // A plain folder; a repository; one whose git folder its group may write, as `git init`
    // makes it under the umask 002.
    enum class Shape { Folder, Repository, GroupWritableGit };
    for (Shape shape : {Shape::Repository, Shape::GroupWritableGit, Shape::Folder}) {
      const bool repository = shape != Shape::Folder;
      const char* place = shape == Shape::Folder       ? " in a folder"
                          : shape == Shape::Repository ? " in a repository"
                                                       : " in a repository whose git folder its group may write";
      int completed_after = 0;
      for (int stop_at = 1; completed_after == 0 && stop_at < 50; ++stop_at) {
        SCOPED_TRACE(::testing::Message() << agent_text_id(agent) << place << ", stopped at write " << stop_at);
        ProjectDir p;
        p.put("README.md", "# r\n");
        if (repository) {
          ASSERT_EQ(std::system(("git init -q '" + p.root.string() + "'").c_str()), 0);
        }
        if (shape == Shape::GroupWritableGit) fs::permissions(p.root / ".git", fs::perms(0775));
        const auto project = project_at(p.root);
        InstallContext context{project.id, p.root, project.mcp_token, build_hooks(), 4242, hook_command::default_client()};

        int writes = 0;
        // The project's writes only: the application's own records live elsewhere.
        core::atomic_write::test_hooks::set_interruption([&](const fs::path& temporary) {
          return temporary.string().starts_with(p.root.string()) && ++writes == stop_at;
        });
        // A stopped write ends the install, or becomes a warning where the install goes on.
        (void)run_install(installer_for(agent), context);
        core::atomic_write::test_hooks::set_interruption({});
        if (writes < stop_at) {
          completed_after = writes;
          break;
        }
        const auto left = temporaries_under(p.root);
        EXPECT_LE(left.size(), 1u);
        if (repository) {
          // Staged in the git folder (in a private folder of ours there when others may write
          // it): nothing git would add, the token's copy included.
          for (const auto& file : left) EXPECT_TRUE(file.string().starts_with((p.root / ".git").string())) << file;
          for (const auto& file : would_be_added(p.root)) {
            EXPECT_FALSE(core::atomic_write::is_temporary_name(fs::path(file).filename().string())) << file;
          }
        }

        switch (static_cast<Next>(stop_at % 3)) {
          case Next::Install: EXPECT_TRUE(run_install(installer_for(agent), context)); break;
          case Next::Uninstall: EXPECT_TRUE(run_uninstall(installer_for(agent), context)); break;
          case Next::Start: workflows::resync::resync_all(*t.state, 4242, false); break;
        }
        EXPECT_TRUE(temporaries_under(p.root).empty()) << ::testing::PrintToString(temporaries_under(p.root));
      }
      EXPECT_GT(completed_after, 2) << "the install went through every write it makes";
    }
  }
}

// Only our own: a file of the pattern that names neither the application nor the token stays,
// unless it is empty (a write stopped before its first byte) or lies in the application's own
// folder, and so does anything under another name.
TEST_F(LeftoversTest, TheSweepTakesOnlyTemporaryFilesOfOursByContentOrPlace) {
  ProjectDir p;
  p.put(".quorvane/hooks/.tmpPart01", "{\"hookSpecificOut");
  p.put(".claude/.tmpEmpty2", "");
  p.put(".tmpAbC123", "[mcp_servers.quorvane]\n");
  p.put(".codex/.tmpZZ9911", std::string("Authorization = \"Bearer ") + test::kToken + "\"\n");
  p.put(".claude/.tmpMine01", "{\"theirs\": true}\n");
  p.put(".tmp-quorvane", "quorvane");
  p.put("src/.tmpAbC123", "quorvane");  // a folder no install writes into
  EXPECT_EQ(sweep(p.opened(), test::kToken), 4u);
  EXPECT_FALSE(p.exists(".quorvane/hooks/.tmpPart01"));
  EXPECT_FALSE(p.exists(".claude/.tmpEmpty2"));
  EXPECT_FALSE(p.exists(".tmpAbC123"));
  EXPECT_FALSE(p.exists(".codex/.tmpZZ9911"));
  EXPECT_TRUE(p.exists(".claude/.tmpMine01"));
  EXPECT_TRUE(p.exists(".tmp-quorvane"));
  EXPECT_TRUE(p.exists("src/.tmpAbC123"));
}

}  // namespace
}  // namespace quorvane::integrations::leftovers
