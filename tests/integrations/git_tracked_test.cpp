// A token file that git already tracks: the install says so, naming the file; anything else
// (no repository, an untracked file) gives no such warning. Real repositories, made here.
#include "integrations/git_tracked.h"

#include <git2.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "integrations/claude_code.h"
#include "integrations/codex.h"
#include "integrations/cursor.h"
#include "project_fixture.h"
#include "support/scoped_env.h"

namespace quorvane::integrations::git_tracked {
namespace {

namespace fs = std::filesystem;
using test::ProjectDir;

// A repository whose working tree is `folder`, with `tracked` (relative to it) in its index.
void make_repository(const fs::path& folder, const std::vector<std::string>& tracked) {
  ASSERT_GT(git_libgit2_init(), 0);
  git_repository* repository = nullptr;
  ASSERT_EQ(git_repository_init(&repository, folder.c_str(), 0), 0);
  git_index* index = nullptr;
  ASSERT_EQ(git_repository_index(&index, repository), 0);
  for (const auto& file : tracked) EXPECT_EQ(git_index_add_bypath(index, file.c_str()), 0) << file;
  EXPECT_EQ(git_index_write(index), 0);
  git_index_free(index);
  git_repository_free(repository);
  git_libgit2_shutdown();
}

bool warns_about(const std::vector<std::string>& warnings, const std::string& file) {
  return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& warning) {
    return warning.starts_with(file + " is tracked by git, so the install left it untouched and wrote no project token") &&
           warning.find("git rm --cached " + file) != std::string::npos;
  });
}

class GitTrackedTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
};

TEST_F(GitTrackedTest, AnInstallWarnsWhenGitTracksTheFileThatWillHoldTheToken) {
  struct Case {
    const AgentInstaller& installer;
    std::string token_file;
  };
  const Case cases[] = {
      {claude_code::installer(), ".mcp.json"},
      {codex::installer(), ".codex/config.toml"},
      {cursor::installer(), ".cursor/mcp.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_file);
    // Tracked: committed once with the user's content, before any install.
    ProjectDir tracked;
    tracked.put(c.token_file, c.token_file.ends_with(".toml") ? "model = \"x\"\n" : "{}");
    tracked.put("README.md", "# r\n");
    make_repository(tracked.root, {c.token_file, "README.md"});
    const std::string committed = tracked.text(c.token_file);
    auto report = c.installer.install(tracked.context());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(warns_about(report->warnings, c.token_file)) << ::testing::PrintToString(report->warnings);
    EXPECT_EQ(report->warnings.size(), 1u) << ::testing::PrintToString(report->warnings);
    // The tracked file is left as committed: no token reaches git.
    EXPECT_EQ(tracked.text(c.token_file), committed);
    const auto written = test::relative(report->files_written, tracked.root);
    EXPECT_EQ(std::count(written.begin(), written.end(), c.token_file), 0);

    // In the repository, but not tracked (the managed .gitignore line keeps it so).
    ProjectDir untracked;
    untracked.put("README.md", "# r\n");
    make_repository(untracked.root, {"README.md"});
    auto quiet = c.installer.install(untracked.context());
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->warnings.empty()) << ::testing::PrintToString(quiet->warnings);

    // No repository at all.
    ProjectDir plain;
    auto none = c.installer.install(plain.context());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->warnings.empty()) << ::testing::PrintToString(none->warnings);
  }
}

TEST_F(GitTrackedTest, TheRepositoryIsFoundAboveTheProjectRootAndPathsAreItsOwn) {
  testing::TempDir dir;
  const fs::path repository = dir.path() / "mono";
  const fs::path project = repository / "apps" / "web";
  fs::create_directories(project / ".codex");
  fs::create_directories(repository / ".codex");
  std::ofstream(project / ".mcp.json") << "{}";
  std::ofstream(project / ".codex" / "config.toml") << "";
  std::ofstream(repository / ".codex" / "config.toml") << "";
  make_repository(repository, {"apps/web/.mcp.json", ".codex/config.toml"});

  EXPECT_TRUE(is_tracked(project, ".mcp.json"));
  // The repository's own top-level file of that name is not the project's.
  EXPECT_FALSE(is_tracked(project, ".codex/config.toml"));
  EXPECT_FALSE(is_tracked(project, "missing.json"));
  EXPECT_EQ(token_file_warning(project, ".codex/config.toml"), std::nullopt);
  ASSERT_TRUE(token_file_warning(project, ".mcp.json"));
  EXPECT_NE(token_file_warning(project, ".mcp.json")->find("git rm --cached .mcp.json"), std::string::npos);
  // A folder that is gone answers false, it does not fail.
  EXPECT_FALSE(is_tracked(dir.path() / "gone", ".mcp.json"));
}

// The files `git add -A` would take, as git itself lists them.
std::vector<std::string> files_git_would_add(const fs::path& root) {
  const std::string command = "git -C '" + root.string() + "' add -A --dry-run 2>&1";
  std::vector<std::string> files;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return files;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "add 'path'"
    if (text.starts_with("add '") && text.ends_with("'")) files.push_back(text.substr(5, text.size() - 6));
  }
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return files;
}

// A repository's nested .gitignore files that take the token files back from the root's lines:
// every installer leaves them without a token and says why; nothing git would add holds one.
TEST_F(GitTrackedTest, NestedIgnoreFilesThatTakeATokenFileBackKeepTheTokenOut) {
  ProjectDir project;
  project.put("README.md", "# r\n");
  project.put(".codex/.gitignore", "!config.toml\n");
  project.put(".cursor/.gitignore", "!mcp.json\n");
  project.put(".gitignore", "node_modules/\n!.mcp.json\n");
  make_repository(project.root, {"README.md"});

  const std::pair<const AgentInstaller*, std::string> cases[] = {
      {&claude_code::installer(), ".mcp.json"},
      {&codex::installer(), ".codex/config.toml"},
      {&cursor::installer(), ".cursor/mcp.json"},
  };
  for (const auto& [installer, token_file] : cases) {
    SCOPED_TRACE(token_file);
    auto report = installer->install(project.context());
    ASSERT_TRUE(report) << report.error().display();
    const auto written = test::relative(report->files_written, project.root);
    if (token_file == ".mcp.json") {
      // The root's own "!" line stands before the line the install appends: the last line wins.
      EXPECT_EQ(std::count(written.begin(), written.end(), token_file), 1);
      continue;
    }
    EXPECT_EQ(std::count(written.begin(), written.end(), token_file), 0);
    EXPECT_TRUE(std::any_of(report->warnings.begin(), report->warnings.end(), [&](const std::string& warning) {
      return warning.starts_with(token_file + " is not ignored by git") &&
             warning.find("git check-ignore -v --no-index " + token_file) != std::string::npos;
    })) << ::testing::PrintToString(report->warnings);
  }
  const auto files = files_git_would_add(project.root);
  EXPECT_FALSE(files.empty());
  for (const auto& file : files) {
    EXPECT_EQ(project.text(file).find(test::kToken), std::string::npos) << file << " would carry the token into git";
  }
  EXPECT_TRUE(is_committable(project.root, "README.md"));
  EXPECT_TRUE(is_committable(project.root, ".codex/config.toml"));
  EXPECT_FALSE(is_committable(project.root, ".mcp.json"));
  EXPECT_FALSE(is_committable(project.root, "node_modules/x.js"));
}

}  // namespace
}  // namespace quorvane::integrations::git_tracked
