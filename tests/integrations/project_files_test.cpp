// What the three installers do with files in the project that are not what they should be:
// pipes, links, read-only files, documents a rewrite would damage, a project folder that is
// gone, the modes of the files they rewrite, and two writers of one project at once.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "core/project_lock.h"
#include "integrations/agents.h"
#include "integrations/claude_code.h"
#include "integrations/codex.h"
#include "integrations/cursor.h"
#include "project_fixture.h"
#include "support/scoped_env.h"

namespace quorvane::integrations {
namespace {

namespace fs = std::filesystem;
using test::ProjectDir;

// Every entry under `dir`: a file's bytes and mode, "<dir>", "<link to ...>" or "<pipe>".
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    std::string value;
    if (S_ISLNK(info.st_mode)) {
      value = "<link to " + fs::read_symlink(it->path()).string() + ">";
    } else if (S_ISDIR(info.st_mode)) {
      value = "<dir>";
    } else if (S_ISFIFO(info.st_mode)) {
      value = "<pipe>";
    } else {
      value = *core::text_file::read_text(it->path()) + " mode " + std::to_string(info.st_mode & 0777);
    }
    out[it->path().lexically_relative(dir).string()] = value;
  }
  return out;
}

const AgentInstaller& installer_named(std::string_view name) {
  if (name == "codex") return codex::installer();
  if (name == "cursor") return cursor::installer();
  return claude_code::installer();
}

class InstallerTargetsTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
};

// A pipe under a target's name would block a reader for ever: it is refused at once and stays.
TEST_F(InstallerTargetsTest, PipesAreRefusedWithoutWaiting) {
  struct Case {
    const char* agent;
    const char* file;
  };
  const Case cases[] = {
      {"claude-code", ".mcp.json"},        {"claude-code", ".claude/settings.json"},
      {"codex", ".codex/config.toml"},     {"codex", ".codex/hooks.json"},
      {"cursor", ".cursor/mcp.json"},      {"cursor", ".cursor/rules/quorvane.mdc"},
      {"claude-code", ".quorvane/hooks/claude-session-start.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ProjectDir p;
    fs::create_directories(p.at(c.file).parent_path());
    ASSERT_EQ(::mkfifo(p.at(c.file).c_str(), 0600), 0);
    const auto before = tree_of(p.root);
    const AgentInstaller& installer = installer_named(c.agent);

    auto installed = installer.install(p.context());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), InstallError::Kind::Refused);
    EXPECT_EQ(installed.error().display(),
              "refusing to use \"" + p.at(c.file).string() + "\": it is a named pipe, not a regular file");
    EXPECT_EQ(tree_of(p.root), before);

    auto removed = installer.uninstall(p.context(0));
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(tree_of(p.root), before);
    EXPECT_FALSE(is_installed(installer.id(), p.root));
  }

  // A pipe named `.gitignore` costs only the ignore lines.
  ProjectDir p;
  ASSERT_EQ(::mkfifo(p.at(".gitignore").c_str(), 0600), 0);
  auto report = cursor::installer().install(p.context());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->warnings.size(), 1u);
  EXPECT_TRUE(report->warnings[0].starts_with(".gitignore update failed: refusing to use ")) << report->warnings[0];
  EXPECT_TRUE(has_cursor_marker(p.root));
}

TEST_F(InstallerTargetsTest, LinksOutOfTheProjectAreRefusedAndLinksInsideAreWrittenThrough) {
  struct Case {
    const char* agent;
    const char* link;  // a folder link to a folder outside the project
  };
  const Case outward[] = {{"claude-code", ".claude"}, {"codex", ".codex"}, {"cursor", ".cursor"},
                          {"cursor", ".cursor/rules"}, {"codex", ".quorvane"}};
  for (const auto& c : outward) {
    SCOPED_TRACE(c.link);
    ProjectDir p;
    testing::TempDir elsewhere;
    std::ofstream(elsewhere / "settings.json") << "{\"mine\": true}";
    fs::create_directories(p.at(c.link).parent_path());
    fs::create_directory_symlink(elsewhere.path(), p.at(c.link));
    const auto outside = tree_of(elsewhere.path());
    const auto inside = tree_of(p.root);

    auto installed = installer_named(c.agent).install(p.context());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), InstallError::Kind::Refused);
    EXPECT_NE(installed.error().display().find("\"" + p.at(c.link).string() + "\" links to \"" +
                                               fs::canonical(elsewhere.path()).string() + "\", outside the project root"),
              std::string::npos)
        << installed.error().display();
    ASSERT_TRUE(installer_named(c.agent).uninstall(p.context(0)));
    EXPECT_EQ(tree_of(elsewhere.path()), outside);
    EXPECT_EQ(tree_of(p.root), inside);
  }

  // A file linked to a place inside the project, and a folder linked inside: the link stays and
  // the file it leads to is the one rewritten.
  ProjectDir p;
  p.put("shared/mcp.json", R"({"mcpServers":{"db":{"command":"pg"}}})");
  fs::create_symlink("shared/mcp.json", p.at(".mcp.json"));
  fs::create_directories(p.at("shared/claude"));
  fs::create_directory_symlink("shared/claude", p.at(".claude"));
  ASSERT_TRUE(claude_code::installer().install(p.context()));
  EXPECT_TRUE(fs::is_symlink(p.at(".mcp.json")));
  EXPECT_TRUE(fs::is_symlink(p.at(".claude")));
  EXPECT_EQ(p.json("shared/mcp.json")["mcpServers"]["db"]["command"], "pg");
  EXPECT_TRUE(p.json("shared/mcp.json")["mcpServers"].contains("quorvane"));
  EXPECT_TRUE(p.json("shared/claude/settings.json")["hooks"].contains("SessionStart"));
  EXPECT_TRUE(has_quorvane_mcp_marker(p.root));

  // A link that leads nowhere is not followed into a new file.
  ProjectDir dangling;
  fs::create_symlink("missing/mcp.json", dangling.at(".mcp.json"));
  auto refused = claude_code::installer().install(dangling.context());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("is a link to nothing"), std::string::npos) << refused.error().display();
  EXPECT_FALSE(dangling.exists("missing"));
}

TEST_F(InstallerTargetsTest, ReadOnlyTargetsAreRefusedAndKeepContentAndMode) {
  struct Case {
    const char* agent;
    const char* file;
    const char* content;
  };
  const Case cases[] = {
      {"claude-code", ".mcp.json", "{}"},
      {"claude-code", ".claude/settings.json", "{}"},
      {"codex", ".codex/config.toml", "model = \"x\"\n"},
      {"cursor", ".cursor/rules/quorvane.mdc", "# notes\n"},
      {"claude-code", ".quorvane/hooks/claude-user-prompt-submit.json", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ProjectDir p;
    p.put(c.file, c.content);
    ASSERT_EQ(::chmod(p.at(c.file).c_str(), 0444), 0);
    const auto before = tree_of(p.root);
    auto installed = installer_named(c.agent).install(p.context());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(), "refusing to use \"" + p.at(c.file).string() + "\": the file is read-only");
    EXPECT_EQ(tree_of(p.root), before);
  }
}

TEST_F(InstallerTargetsTest, AProjectFolderThatIsGoneIsNeverCreatedAgain) {
  for (std::string_view agent : {"claude-code", "codex", "cursor"}) {
    SCOPED_TRACE(agent);
    ProjectDir p;
    fs::remove_all(p.root);
    const AgentInstaller& installer = installer_named(agent);
    auto installed = installer.install(p.context());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), InstallError::Kind::RootMissing);
    EXPECT_EQ(installed.error().display(), "project root not accessible: " + p.root.string() + " (No such file or directory)");
    auto removed = installer.uninstall(p.context(0));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), InstallError::Kind::RootMissing);
    EXPECT_FALSE(fs::exists(p.root));
  }
}

// A repeated member would lose one of its values, a deeply nested document blows up when written
// pretty, an enormous file is no configuration: all are refused, for install and uninstall.
TEST_F(InstallerTargetsTest, DocumentsARewriteWouldDamageAreLeftAlone) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  struct Case {
    const char* agent;
    const char* file;
    std::string content;
    std::string reason;
  };
  const Case cases[] = {
      {"claude-code", ".mcp.json", R"({"mcpServers":{"a":{"command":"x"}},"mcpServers":{}})", "duplicate field `mcpServers`"},
      {"claude-code", ".claude/settings.json", R"({"hooks":{"Stop":[],"Stop":[{"x":1}]}})", "duplicate field `Stop`"},
      {"claude-code", ".claude/settings.json", "{\"hooks\":{},\"deep\":" + deep + "}", "JSON nested deeper than 64 levels"},
      {"codex", ".codex/hooks.json", R"({"hooks":{},"hooks":{}})", "duplicate field `hooks`"},
      {"cursor", ".cursor/mcp.json", R"({"mcpServers":{"q":{},"q":{}}})", "duplicate field `q`"},
      {"cursor", ".cursor/rules/quorvane.mdc", std::string(core::project_file::kMaxBytes + 1, 'x'),
       "it is larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProjectDir p;
    p.put(c.file, c.content);
    const AgentInstaller& installer = installer_named(c.agent);
    auto installed = installer.install(p.context());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), InstallError::Kind::Refused);
    const std::string refusal = "refusing to use \"" + p.at(c.file).string() + "\": " + c.reason;
    // The install may add what the user can do about the file.
    EXPECT_TRUE(installed.error().display().starts_with(refusal)) << installed.error().display();
    EXPECT_EQ(p.text(c.file), c.content);
    for (const auto& entry : fs::directory_iterator(p.at(c.file).parent_path())) {
      EXPECT_EQ(entry.path().filename().string().find("quorvane-backup"), std::string::npos) << entry.path();
    }

    auto removed = installer.uninstall(p.context(0));
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed->warnings.size(), 1u);
    EXPECT_EQ(removed->warnings[0], refusal + "; left untouched");
    EXPECT_EQ(p.text(c.file), c.content);
  }
}

TEST_F(InstallerTargetsTest, RewritesKeepTheUsersModesAndTokenFilesArePrivate) {
  // Token files are 0600 while they hold the token.
  struct Case {
    const char* agent;
    const char* file;
    const char* content;
    unsigned mode_before;
    unsigned mode_after;
  };
  const Case cases[] = {
      {"claude-code", ".claude/settings.json", "{\"model\":\"m\"}", 0664, 0664},
      {"claude-code", ".gitignore", "node_modules\n", 0640, 0640},
      {"claude-code", ".mcp.json", "{}", 0644, 0600},
      {"codex", ".codex/hooks.json", "{}", 0604, 0604},
      {"codex", ".codex/config.toml", "model = \"x\"\n", 0664, 0600},
      {"cursor", ".cursor/rules/quorvane.mdc", "# notes\n", 0644, 0644},
      {"cursor", ".cursor/mcp.json", "{}", 0666, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ProjectDir p;
    p.put(c.file, c.content);
    ASSERT_EQ(::chmod(p.at(c.file).c_str(), c.mode_before), 0);
    const AgentInstaller& installer = installer_named(c.agent);
    ASSERT_TRUE(installer.install(p.context()));
    EXPECT_EQ(p.mode(c.file), c.mode_after);
    ASSERT_TRUE(installer.uninstall(p.context(0)));
    // The uninstall hands back the user's mode with the user's bytes.
    EXPECT_EQ(p.mode(c.file), c.mode_before);
  }
}

// Writers of one project take turns: while the project's lock is held elsewhere, an install and
// an uninstall wait, and neither touches a file; once it is free, they run. (Without the lock an
// uninstall pruning the envelope folder could pull it away from under an install.)
TEST(ProjectWritersTest, InstallAndUninstallWaitForTheProjectsLock) {
  testing::IsolatedHome home;
  ProjectDir p;
  for (bool installing : {true, false}) {
    SCOPED_TRACE(installing ? "install" : "uninstall");
    auto held = core::project_lock::lock("p1");
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const auto context = p.context(installing ? 4242 : 0);
      if (installing) {
        EXPECT_TRUE(run_install(codex::installer(), context));
      } else {
        EXPECT_TRUE(run_uninstall(codex::installer(), context));
      }
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);
    EXPECT_EQ(p.exists(".codex/hooks.json"), !installing) << "the writer did not wait";
    held.unlock();
    writer.join();
    EXPECT_EQ(p.exists(".quorvane/hooks"), installing);
  }
}

}  // namespace
}  // namespace quorvane::integrations
