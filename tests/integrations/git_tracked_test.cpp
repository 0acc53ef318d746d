// A token file that git already tracks: the install says so, naming the file; anything else
// (no repository, an untracked file) gives no such warning. Real repositories, made here.
#include "integrations/git_tracked.h"

#include <git2.h>

#include <sys/stat.h>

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

// A repository that commits the agents' folders (and a token file) as links to ordinary files and
// folders of its own: git refuses to answer for a path beyond a link, and an answer taken for the
// path as named would let the token through the link into a file `git add` takes. Every install
// leaves the token out and says why; where the file at the link's end is ignored, the token goes
// there.
TEST_F(GitTrackedTest, AgentFilesCommittedAsLinksGetNoTokenThatGitWouldTake) {
  ProjectDir project;
  project.put("README.md", "# r\n");
  project.put("cfg/cursor/rules.txt", "team rules\n");
  project.put("cfg/codex/notes.txt", "team notes\n");
  project.put("cfg/mcp.json", "{}");
  fs::create_directory_symlink("cfg/cursor", project.at(".cursor"));
  fs::create_directory_symlink("cfg/codex", project.at(".codex"));
  fs::create_symlink("cfg/mcp.json", project.at(".mcp.json"));
  make_repository(project.root, {"README.md", "cfg/cursor/rules.txt", "cfg/codex/notes.txt", "cfg/mcp.json", ".cursor",
                                 ".codex", ".mcp.json"});

  struct Case {
    const AgentInstaller* installer;
    std::string token_file;
    std::string why;  // how the warning begins
  };
  const Case cases[] = {
      {&cursor::installer(), ".cursor/mcp.json",
       ".cursor/mcp.json is reached through the link .cursor, so the project token would be written into "
       "cfg/cursor/mcp.json, which git does not ignore"},
      {&codex::installer(), ".codex/config.toml",
       ".codex/config.toml is reached through the link .codex, so the project token would be written into "
       "cfg/codex/config.toml, which git does not ignore"},
      {&claude_code::installer(), ".mcp.json",
       ".mcp.json is reached through the link .mcp.json, so the project token would be written into cfg/mcp.json, "
       "which git tracks"},
  };
  // Twice: a second install finds what the first one left.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.token_file + " round " + std::to_string(round));
      auto report = c.installer->install(project.context());
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_TRUE(std::any_of(report->warnings.begin(), report->warnings.end(),
                              [&](const std::string& warning) { return warning.starts_with(c.why); }))
          << ::testing::PrintToString(report->warnings);
      const auto written = test::relative(report->files_written, project.root);
      EXPECT_EQ(std::count(written.begin(), written.end(), c.token_file), 0);
      for (const auto& file : files_git_would_add(project.root)) {
        EXPECT_EQ(project.text(file).find(test::kToken), std::string::npos) << file << " would carry the token into git";
      }
    }
  }
  EXPECT_EQ(project.text("cfg/mcp.json"), "{}");
  EXPECT_FALSE(project.exists("cfg/cursor/mcp.json"));
  EXPECT_TRUE(is_committable(project.root, ".cursor/mcp.json"));
  EXPECT_TRUE(is_tracked(project.root, ".mcp.json"));

  // The file at the link's end ignored by the repository itself: the token goes there, out of git.
  ProjectDir ignoring;
  ignoring.put("README.md", "# r\n");
  ignoring.put("cfg/cursor/rules.txt", "team rules\n");
  ignoring.put(".gitignore", "cfg/cursor/mcp.json\n");
  fs::create_directory_symlink("cfg/cursor", ignoring.at(".cursor"));
  make_repository(ignoring.root, {"README.md", ".gitignore", "cfg/cursor/rules.txt", ".cursor"});
  auto report = cursor::installer().install(ignoring.context());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->warnings.empty()) << ::testing::PrintToString(report->warnings);
  EXPECT_NE(ignoring.text("cfg/cursor/mcp.json").find(test::kToken), std::string::npos);
  for (const auto& file : files_git_would_add(ignoring.root)) {
    EXPECT_EQ(ignoring.text(file).find(test::kToken), std::string::npos) << file << " would carry the token into git";
  }
}

// A repository whose configuration names a named pipe as its excludes file: `git check-ignore`
// waits in open() for a writer that never comes. The install stops asking at the limit, counts the
// file as committable and says so.
TEST_F(GitTrackedTest, AGitThatDoesNotAnswerCountsAsCommittable) {
  ProjectDir project;
  project.put("README.md", "# r\n");
  make_repository(project.root, {"README.md"});
  const fs::path pipe = project.dir.path() / "excludes";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::ofstream(project.at(".git/config"), std::ios::app) << "[core]\n\texcludesFile = " << pipe.string() << "\n";

  auto report = cursor::installer().install(project.context());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(std::any_of(report->warnings.begin(), report->warnings.end(), [](const std::string& warning) {
    return warning.starts_with("git did not say whether it ignores .cursor/mcp.json (it failed, or gave no answer "
                               "within 5 s), so the install wrote no project token into it");
  })) << ::testing::PrintToString(report->warnings);
  EXPECT_FALSE(project.exists(".cursor/mcp.json"));
}

}  // namespace
}  // namespace quorvane::integrations::git_tracked
