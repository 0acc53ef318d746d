// What the installers do to the files a team shares through git, checked with real git: only
// token files and the envelope folder are ignored, no token reaches a tracked file, a
// teammate's committed entries survive another user's install and uninstall, a second install
// writes nothing, the personal MCP approval stays in the personal file, which git ignores, and an
// uninstall hands back the user's bytes and modes.
#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>

#include "integrations/claude_code.h"
#include "integrations/codex.h"
#include "integrations/cursor.h"
#include "project_fixture.h"
#include "support/scoped_env.h"

namespace quorvane::integrations {
namespace {

namespace fs = std::filesystem;
using test::ProjectDir;

// Runs a command in `folder` and answers its standard output (and exit status).
std::pair<std::string, int> shared_files_run(const fs::path& folder, const std::string& command) {
  const std::string line = "cd '" + folder.string() + "' && " + command + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  const int status = pipe ? ::pclose(pipe.release()) : -1;
  return {out, status};
}

void git(const fs::path& folder, const std::string& arguments) {
  auto [out, status] = shared_files_run(
      folder, "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main " + arguments);
  ASSERT_EQ(status, 0) << arguments << ": " << out;
}

std::map<std::string, std::string> tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().string().find("/.git/") != std::string::npos) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().lexically_relative(root).string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

class SharedFilesTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
  ProjectDir p;
};

TEST_F(SharedFilesTest, AFreshRepositoryIgnoresOnlyTheTokenFilesAndTheEnvelopes) {
  git(p.root, "init -q");
  for (AgentId agent : {AgentId::ClaudeCode, AgentId::Codex, AgentId::Cursor}) {
    auto report = run_install(installer_for(agent), p.context());
    ASSERT_TRUE(report) << report.error().display();
  }
  const std::string candidates =
      ".mcp.json .cursor/mcp.json .codex/config.toml .claude/settings.json .codex/hooks.json .cursor/hooks.json "
      ".cursor/rules/quorvane.mdc .quorvane/hooks/claude-session-start.json .quorvane/hooks/codex-user-prompt-submit.json "
      ".gitignore";
  auto [ignored, status] = shared_files_run(p.root, "git check-ignore " + candidates);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ignored,
            ".mcp.json\n.cursor/mcp.json\n.codex/config.toml\n.quorvane/hooks/claude-session-start.json\n"
            ".quorvane/hooks/codex-user-prompt-submit.json\n");
}

TEST_F(SharedFilesTest, ATrackedTokenFileGetsNoToken) {
  p.put(".codex/config.toml", "model = \"m\"\n");
  p.put(".mcp.json", "{\"mcpServers\": {}}\n");
  git(p.root, "init -q");
  git(p.root, "add .codex/config.toml .mcp.json");
  git(p.root, "commit -q -m init");
  for (AgentId agent : {AgentId::Codex, AgentId::ClaudeCode}) {
    auto report = run_install(installer_for(agent), p.context());
    ASSERT_TRUE(report) << report.error().display();
  }
  auto [diff, status] = shared_files_run(p.root, "git diff HEAD");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(diff.find(test::kToken), std::string::npos) << diff;
  EXPECT_EQ(diff, "");
}

TEST_F(SharedFilesTest, ATeammatesInstallAndUninstallLeaveTheCommittedEntries) {
  // The first user installs and commits what the team shares.
  for (AgentId agent : {AgentId::ClaudeCode, AgentId::Codex}) ASSERT_TRUE(run_install(installer_for(agent), p.context()));
  p.put(".gitignore", p.text(".gitignore") + "# quorvane-managed\n.claude/settings.json\n");
  git(p.root, "init -q");
  git(p.root, "add -A");
  git(p.root, "add -f .claude/settings.json .codex/hooks.json");
  git(p.root, "commit -q -m team");
  // A second user: another home, another application, another project id.
  testing::IsolatedHome second;
  for (AgentId agent : {AgentId::ClaudeCode, AgentId::Codex}) {
    auto installed = run_install(installer_for(agent), p.context(5151, "p2"));
    ASSERT_TRUE(installed) << installed.error().display();
  }
  for (AgentId agent : {AgentId::ClaudeCode, AgentId::Codex}) {
    auto removed = run_uninstall(installer_for(agent), p.context(0, "p2"));
    ASSERT_TRUE(removed) << removed.error().display();
  }
  auto [status_text, status] = shared_files_run(p.root, "git status --porcelain");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(status_text, "");
}

TEST_F(SharedFilesTest, ASecondInstallWritesNothing) {
  p.put("AGENTS.md", "# mine");
  for (AgentId agent : {AgentId::ClaudeCode, AgentId::Codex, AgentId::Cursor}) {
    InstallContext context = p.context();
    context.session_digest = "# Quorvane Project Ground Truth";
    context.approve_mcp = true;
    ASSERT_TRUE(run_install(installer_for(agent), context));
  }
  // Every file one hour in the past; a second install that rewrote one would bring it forward.
  const timeval past[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  std::map<std::string, long> before;
  for (const auto& [relative, bytes] : tree_bytes(p.root)) {
    ASSERT_EQ(::utimes(p.at(relative).c_str(), past), 0) << relative;
    struct stat info {};
    ::stat(p.at(relative).c_str(), &info);
    before[relative] = info.st_mtime;
  }
  for (AgentId agent : {AgentId::ClaudeCode, AgentId::Codex, AgentId::Cursor}) {
    InstallContext context = p.context();
    context.approve_mcp = true;  // no digest this time: the envelope stays as it is
    ASSERT_TRUE(run_install(installer_for(agent), context));
  }
  for (const auto& [relative, mtime] : before) {
    struct stat info {};
    ASSERT_EQ(::stat(p.at(relative).c_str(), &info), 0) << relative;
    EXPECT_EQ(info.st_mtime, mtime) << relative << " was written again";
  }
  EXPECT_EQ(tree_bytes(p.root).size(), before.size());
}

TEST_F(SharedFilesTest, TheApprovalGoesOnlyIntoThePersonalSettings) {
  p.put(".claude/settings.local.json", "{\"permissions\": {\"allow\": [\"Bash(ls)\"]}}");
  ProjectDir plain;
  plain.put(".claude/settings.local.json", "{\"permissions\": {\"allow\": [\"Bash(ls)\"]}}");
  auto without = claude_code::installer().install(plain.context());
  ASSERT_TRUE(without);
  InstallContext context = p.context();
  context.approve_mcp = true;
  auto with = claude_code::installer().install(context);
  ASSERT_TRUE(with) << with.error().display();

  const nlohmann::json local = p.json(".claude/settings.local.json");
  EXPECT_EQ(local["enabledMcpjsonServers"], nlohmann::json::array({"quorvane"}));
  EXPECT_EQ(local["permissions"]["allow"], nlohmann::json::array({"Bash(ls)", "mcp__quorvane"}));
  // Every other file is what the same install without the approval wrote (the marker's install
  // time aside), but for the personal file's own ignore line.
  auto approved = tree_bytes(p.root);
  auto shared = tree_bytes(plain.root);
  approved.erase(".claude/settings.local.json");
  shared.erase(".claude/settings.local.json");
  approved.erase(".mcp.json");
  shared.erase(".mcp.json");
  EXPECT_EQ(approved[".gitignore"], shared[".gitignore"] + "# quorvane-managed\n.claude/settings.local.json\n");
  approved.erase(".gitignore");
  shared.erase(".gitignore");
  EXPECT_EQ(approved, shared);
  // Both installs say where Claude Code must start; the approval's own note follows it.
  ASSERT_EQ(with->notes.size(), 2u);
  ASSERT_EQ(without->notes.size(), 2u);
  EXPECT_TRUE(with->notes[0].starts_with("Start Claude Code in the project's root")) << with->notes[0];
  EXPECT_NE(with->notes[1].find(".claude/settings.local.json"), std::string::npos) << with->notes[1];
  EXPECT_NE(without->notes[1].find("Claude Code asks once"), std::string::npos) << without->notes[1];
  auto codex_report = codex::installer().install(p.context());
  ASSERT_TRUE(codex_report);
  // Only the step Codex needs: trusting the folder and Quorvane's hooks, never every hook at once.
  // Nothing is advised for the user's own configuration, where a table for the server without a
  // transport stops Codex.
  ASSERT_EQ(codex_report->notes.size(), 1u);
  EXPECT_NE(codex_report->notes[0].find("approve Quorvane's hooks"), std::string::npos) << codex_report->notes[0];
  EXPECT_EQ(codex_report->notes[0].find("Trust all"), std::string::npos) << codex_report->notes[0];
  for (const auto& note : codex_report->notes) EXPECT_EQ(note.find("mcp_servers"), std::string::npos) << note;

  // The uninstall takes out exactly what the approval added.
  ASSERT_TRUE(claude_code::installer().uninstall(p.context(0)));
  EXPECT_EQ(p.text(".claude/settings.local.json"), "{\"permissions\": {\"allow\": [\"Bash(ls)\"]}}");
  ProjectDir fresh;
  ASSERT_TRUE(claude_code::installer().install(fresh.context()));
  InstallContext approve = fresh.context();
  approve.approve_mcp = true;
  ASSERT_TRUE(claude_code::installer().install(approve));
  ASSERT_TRUE(claude_code::installer().uninstall(fresh.context(0)));
  EXPECT_FALSE(fresh.exists(".claude/settings.local.json"));
}

// The approval is the user's alone: git finds a rule for the personal settings after the install,
// the note says so only when git agrees, and the uninstall takes the rule out with the approval.
TEST_F(SharedFilesTest, TheApprovedPersonalSettingsStayOutOfGit) {
  struct Case {
    std::string label;
    std::string nested_rule;  // a .claude/.gitignore that lets the file back in, or none
    bool ignored;
  };
  const Case cases[] = {
      {"a plain repository", "", true},
      {"a nested rule lets it in", "!settings.local.json\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProjectDir project;
    git(project.root, "init -q");
    if (!c.nested_rule.empty()) project.put(".claude/.gitignore", c.nested_rule);
    InstallContext context = project.context();
    context.approve_mcp = true;
    auto report = claude_code::installer().install(context);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_TRUE(project.exists(".claude/settings.local.json"));
    auto [ignored, status] = shared_files_run(project.root, "git check-ignore .claude/settings.local.json");
    EXPECT_EQ(status == 0, c.ignored) << ignored;
    auto [listed, listed_status] = shared_files_run(project.root, "git status --porcelain --untracked-files=all");
    ASSERT_EQ(listed_status, 0);
    EXPECT_EQ(listed.find("settings.local.json") == std::string::npos, c.ignored) << listed;
    ASSERT_EQ(report->notes.size(), 2u);
    EXPECT_EQ(report->notes[1].find("a line in .gitignore keeps this file out of git") != std::string::npos, c.ignored)
        << report->notes[1];
    EXPECT_EQ(report->notes[1].find("git would still add this file") != std::string::npos, !c.ignored)
        << report->notes[1];

    ASSERT_TRUE(claude_code::installer().uninstall(project.context(0)));
    EXPECT_FALSE(project.exists(".claude/settings.local.json"));
    EXPECT_EQ(project.exists(".gitignore") ? project.text(".gitignore").find("settings.local.json") : std::string::npos,
              std::string::npos);
  }
}

TEST_F(SharedFilesTest, UninstallHandsBackTheUsersBytesAndMode) {
  struct Case {
    std::string label;
    std::string config;
  };
  const Case cases[] = {
      {"plain TOML", "model = \"m\"\n"},
      {"lone CR line ends", "model = \"m\"\r[features]\rx = 1\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProjectDir project;
    project.put(".codex/config.toml", c.config);
    ::chmod(project.at(".codex/config.toml").c_str(), 0644);
    auto installed = codex::installer().install(project.context());
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(project.mode(".codex/config.toml"), 0600u) << "it holds the token meanwhile";
    ASSERT_TRUE(codex::installer().uninstall(project.context(0)));
    EXPECT_EQ(project.text(".codex/config.toml"), c.config);
    EXPECT_EQ(project.mode(".codex/config.toml"), 0644u);
  }
}

}  // namespace
}  // namespace quorvane::integrations
