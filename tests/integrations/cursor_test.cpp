#include "integrations/cursor.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <sstream>

#include "integrations/hook_templates.h"
#include "integrations/hook_command.h"
#include "project_fixture.h"
#include "support/agent_formats.h"
#include "support/scoped_env.h"

namespace quorvane::integrations::cursor {
namespace {

namespace fs = std::filesystem;
using test::ProjectDir;
using test::relative;
using nlohmann::json;

class CursorTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
  ProjectDir p;
  const AgentInstaller& installer = cursor::installer();
};

// The frontmatter of a rules file as Cursor reads it: the lines between a first line "---" and
// the next "---", each "key: value"; none when the file does not open with one.
std::optional<std::map<std::string, std::string>> frontmatter(const std::string& rules) {
  std::istringstream in(rules);
  std::string line;
  if (!std::getline(in, line) || line != "---") return std::nullopt;
  std::map<std::string, std::string> fields;
  while (std::getline(in, line)) {
    if (line == "---") return fields;
    const auto colon = line.find(": ");
    if (colon == std::string::npos) return std::nullopt;
    fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return std::nullopt;
}

// Cursor applies the file to every request: `alwaysApply` is the boolean true, and the
// description is a plain one-line text.
void expect_always_applied(const std::string& rules) {
  auto fields = frontmatter(rules);
  ASSERT_TRUE(fields) << rules;
  EXPECT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)["alwaysApply"], "true");
  const std::string description = (*fields)["description"];
  EXPECT_FALSE(description.empty());
  EXPECT_EQ(description.find_first_of(":#\"'"), std::string::npos) << description;
}

std::vector<std::string> hook_lines(const std::string& rules) {
  std::vector<std::string> out;
  std::istringstream in(rules);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("- **")) out.push_back(line);
  }
  return out;
}

TEST_F(CursorTest, InstallWritesTheServerWithoutTypeAndARulesFileWithTwoHookLines) {
  auto report = installer.install(p.context(4242));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(relative(report->files_written, p.root),
            (std::vector<std::string>{".cursor/mcp.json", ".cursor/rules/quorvane.mdc", ".cursor/hooks.json", ".gitignore"}));
  EXPECT_TRUE(report->gitignore_updated);

  // Cursor's MCP entry carries its headers under "headers"; the agent header names Cursor.
  const json mcp = p.json(".cursor/mcp.json");
  EXPECT_EQ(mcp["mcpServers"].dump(), std::string(R"({"quorvane":{"headers":{"Authorization":"Bearer )") + test::kToken +
                                          R"(","X-Quorvane-Agent":"cursor"},"url":"http://127.0.0.1:4242/mcp"}})");

  // The hook client's entries, in the one shape Cursor reads ({"version": 1, "hooks": {...}}).
  const json hooks = p.json(".cursor/hooks.json");
  EXPECT_THAT(testing::agent_formats::cursor_hooks_problems(hooks), ::testing::IsEmpty()) << hooks;
  EXPECT_EQ(hooks["hooks"]["sessionStart"][0]["command"], hook_command::client_command("cursor", "session-start", "p1"));
  EXPECT_EQ(hooks["hooks"]["postToolUse"][0]["command"], hook_command::client_command("cursor", "post-tool-use", "p1"));
  EXPECT_EQ(hooks["hooks"].size(), 2u);
  EXPECT_EQ(mcp["_quorvane_managed"]["project_id"], "p1");
  EXPECT_TRUE(has_cursor_marker(p.root));

  const std::string rules = p.text(".cursor/rules/quorvane.mdc");
  expect_always_applied(rules);
  EXPECT_EQ(rules, std::string(hook_templates::cursor::kRulesFrontmatter) +
                       hook_templates::cursor::render_rules_block(p.context()) + "\n");
  EXPECT_EQ(installer.target_paths(p.root)[1].path, p.at(".cursor/rules/quorvane.mdc"));
  EXPECT_EQ(installer.target_paths(p.root)[1].kind, TargetKind::Rules);
  EXPECT_EQ(hook_lines(rules),
            (std::vector<std::string>{
                "- **At the start of a new agent session** \xE2\x80\x94 call the `quorvane_get_project_context` MCP tool "
                "(loads project context and the active ticket).",
                "- **Each time the user submits a new message** \xE2\x80\x94 call the `quorvane_declare_intent` MCP tool "
                "(captures the user's stated goal for this turn)."}));
  EXPECT_EQ(p.text(".gitignore"), "# quorvane-managed\n.cursor/mcp.json\n");
  EXPECT_EQ(p.mode(".cursor/mcp.json"), 0600u);
}

// The user's own rules file, whatever its line ends: an install and an uninstall give back its
// bytes exactly.
TEST_F(CursorTest, InstallThenUninstallGivesBackTheUsersRulesByteForByte) {
  for (std::string_view users : {"my rules\nkeep it\n", "my rules\r\nkeep it\r\n", "my rules\rkeep it\r",
                                 "my rules\nkeep it"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(users)));
    p.put(".cursor/rules/quorvane.mdc", std::string(users));
    ASSERT_TRUE(installer.install(p.context()));
    const std::string installed = p.text(".cursor/rules/quorvane.mdc");
    expect_always_applied(installed);
    EXPECT_EQ(installed, std::string(hook_templates::cursor::kRulesFrontmatter) + std::string(users) + "\n" +
                             hook_templates::cursor::render_rules_block(p.context()) + "\n");
    ASSERT_TRUE(installer.install(p.context()));
    EXPECT_EQ(p.text(".cursor/rules/quorvane.mdc"), installed);
    ASSERT_TRUE(installer.uninstall(p.context(0)));
    EXPECT_EQ(p.text(".cursor/rules/quorvane.mdc"), users);
  }
}

TEST_F(CursorTest, UserNotesAroundAnOldBlockComeFirstAndReinstallIsStable) {
  // The frontmatter is the application's: an earlier one gives way to the current one.
  p.put(".cursor/rules/quorvane.mdc",
        "---\nalwaysApply: false\n---\nmy notes\n<!-- quorvane-managed-start v=1 project=old -->\nold\n"
        "<!-- quorvane-managed-end -->\nmore notes\n\n\n");
  // A server the user named "quorvane" (no installation marker) is theirs: the install refuses to
  // replace it and writes nothing.
  const std::string users_own = R"({"mcpServers":{"db":{"command":"pg"},"quorvane":{"command":"mine"}}})";
  p.put(".cursor/mcp.json", users_own);
  const std::string notes = p.text(".cursor/rules/quorvane.mdc");
  auto refused = installer.install(p.context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), InstallError::Kind::Refused);
  EXPECT_NE(refused.error().display().find("server named \"quorvane\""), std::string::npos) << refused.error().display();
  EXPECT_EQ(p.text(".cursor/mcp.json"), users_own);
  EXPECT_EQ(p.text(".cursor/rules/quorvane.mdc"), notes);
  auto untouched = installer.uninstall(p.context(0));
  ASSERT_TRUE(untouched);
  EXPECT_EQ(p.text(".cursor/mcp.json"), users_own);

  p.put(".cursor/mcp.json", R"({"mcpServers":{"db":{"command":"pg"}}})");
  ASSERT_TRUE(installer.install(p.context()));
  // The user's text stays as it was, blank lines included, with one line end before the block.
  const std::string expected = std::string(hook_templates::cursor::kRulesFrontmatter) + "my notes\nmore notes\n\n\n\n" +
                               hook_templates::cursor::render_rules_block(p.context()) + "\n";
  EXPECT_EQ(p.text(".cursor/rules/quorvane.mdc"), expected);
  expect_always_applied(p.text(".cursor/rules/quorvane.mdc"));
  ASSERT_TRUE(installer.install(p.context()));
  EXPECT_EQ(p.text(".cursor/rules/quorvane.mdc"), expected);
  const json mcp = p.json(".cursor/mcp.json");
  EXPECT_EQ(mcp["mcpServers"]["db"]["command"], "pg");

  auto removed = installer.uninstall(p.context(0));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->gitignore_cleaned);
  EXPECT_EQ(p.text(".cursor/mcp.json"), R"({"mcpServers":{"db":{"command":"pg"}}})");
  // The rules file as it was before this install (the uninstall above had taken the old block
  // out), byte for byte.
  EXPECT_EQ(p.text(".cursor/rules/quorvane.mdc"), "my notes\nmore notes\n\n\n");
  EXPECT_FALSE(p.exists(".gitignore"));
  EXPECT_FALSE(p.exists(".cursor/hooks.json"));

  // Nothing of ours is left: a second uninstall touches nothing.
  auto again = installer.uninstall(p.context(0));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->files_modified.empty());
}

// Earlier versions wrote `.cursor/rules/quorvane.md`, which Cursor applies only when mentioned.
// An install made then still reads as installed; the next write moves the block into the .mdc
// file and leaves the old file with the user's text only, or removes it when nothing is left.
TEST_F(CursorTest, AnEarlierRulesFileHandsOverToTheMdcFile) {
  const std::string old_block =
      "<!-- quorvane-managed-start v=1 project=p1 -->\n# Quorvane integration rules\n<!-- quorvane-managed-end -->\n";
  struct Case {
    std::string name;
    std::string old_text;
    std::optional<std::string> old_after;  // none: the file is gone
    bool listed;
  };
  const Case cases[] = {
      {"only the block", old_block, std::nullopt, true},
      {"the user's notes around it", "keep me\n\n" + old_block + "and me\n", "keep me\n\nand me\n", true},
      {"no block: the user's own file", "my own rules\n", "my own rules\n", false},
  };
  for (bool installing : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (installing ? " (install)" : " (uninstall)"));
      ProjectDir fresh;
      fresh.put(".cursor/mcp.json", R"({"_quorvane_managed":{"version":1},"mcpServers":{"quorvane":{"url":"u"}}})");
      fresh.put(".cursor/rules/quorvane.md", c.old_text);
      EXPECT_TRUE(has_cursor_marker(fresh.root));

      std::vector<fs::path> changed;
      if (installing) {
        auto report = installer.install(fresh.context());
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_TRUE(report->warnings.empty()) << ::testing::PrintToString(report->warnings);
        changed = report->files_written;
        expect_always_applied(fresh.text(".cursor/rules/quorvane.mdc"));
      } else {
        auto report = installer.uninstall(fresh.context(0));
        ASSERT_TRUE(report);
        changed = report->files_modified;
        EXPECT_FALSE(fresh.exists(".cursor/rules/quorvane.mdc"));
      }
      EXPECT_EQ(std::find(changed.begin(), changed.end(), fresh.at(".cursor/rules/quorvane.md")) != changed.end(),
                c.listed);
      if (c.old_after) {
        EXPECT_EQ(fresh.text(".cursor/rules/quorvane.md"), *c.old_after);
      } else {
        EXPECT_FALSE(fresh.exists(".cursor/rules/quorvane.md"));
      }
    }
  }

  // An earlier file the application may not rewrite stays as it is, with a warning: Cursor no
  // longer applies it by itself, so the install goes on.
  ProjectDir locked;
  const std::string notes = "keep me\n" + old_block;
  locked.put(".cursor/rules/quorvane.md", notes);
  ASSERT_EQ(::chmod(locked.at(".cursor/rules/quorvane.md").c_str(), 0444), 0);
  auto report = installer.install(locked.context());
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->warnings.size(), 1u);
  EXPECT_TRUE(report->warnings[0].starts_with("could not rewrite " + locked.at(".cursor/rules/quorvane.md").string() +
                                              ": "))
      << report->warnings[0];
  EXPECT_EQ(locked.text(".cursor/rules/quorvane.md"), notes);
  expect_always_applied(locked.text(".cursor/rules/quorvane.mdc"));
}

TEST_F(CursorTest, MisshapenFilesFailBeforeAnythingIsWritten) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"[]", "its root is not a JSON object"},
      {R"({"mcpServers":[]})", "its \"mcpServers\" member is not a JSON object"},
  };
  for (const auto& c : cases) {
    ProjectDir fresh;
    fresh.put(".cursor/mcp.json", c.content);
    auto failed = installer.install(fresh.context());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "refusing to use \"" + fresh.at(".cursor/mcp.json").string() + "\": " + c.error +
                                            "; fix the file or move it aside, then install again");
    EXPECT_EQ(fresh.text(".cursor/mcp.json"), c.content);
    EXPECT_FALSE(fresh.exists(".cursor/rules"));
    EXPECT_FALSE(fresh.exists(".gitignore"));
  }
  // The hooks file is checked before the token file is written.
  const Case hooks_cases[] = {
      {"[]", "its root is not a JSON object"},
      {R"({"hooks":{"postToolUse":"x"}})", "its \"hooks.postToolUse\" member is not a JSON array"},
  };
  for (const auto& c : hooks_cases) {
    ProjectDir fresh;
    fresh.put(".cursor/hooks.json", c.content);
    auto failed = installer.install(fresh.context());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "refusing to use \"" + fresh.at(".cursor/hooks.json").string() + "\": " +
                                            c.error + "; fix the file or move it aside, then install again");
    EXPECT_EQ(fresh.text(".cursor/hooks.json"), c.content);
    EXPECT_FALSE(fresh.exists(".cursor/mcp.json"));
    EXPECT_FALSE(fresh.exists(".cursor/rules"));
    EXPECT_FALSE(fresh.exists(".gitignore"));
  }
  ProjectDir empty;
  empty.put(".cursor/mcp.json", "");
  auto report = installer.install(empty.context());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->warnings.size(), 1u);
  EXPECT_EQ(empty.json(".cursor/mcp.json").size(), 2u);  // mcpServers and the marker only

  ProjectDir latin1;
  latin1.put(".cursor/rules/quorvane.mdc", "caf\xE9\n");
  auto refused = installer.install(latin1.context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), InstallError::Kind::Io);
}

TEST_F(CursorTest, UninstallLeavesARulesFileWithoutABlockAloneAndRemovesWhatItCreated) {
  p.put(".cursor/rules/quorvane.mdc", "user rules only\n");
  auto untouched = installer.uninstall(p.context(0));
  ASSERT_TRUE(untouched);
  EXPECT_TRUE(untouched->files_modified.empty());

  // Installed into a project without `.cursor`: an uninstall leaves no trace of it.
  ProjectDir only;
  ASSERT_TRUE(installer.install(only.context()));
  auto removed = installer.uninstall(only.context(0));
  ASSERT_TRUE(removed);
  EXPECT_EQ(relative(removed->files_modified, only.root),
            (std::vector<std::string>{".cursor/mcp.json", ".cursor/rules/quorvane.mdc", ".cursor/hooks.json"}));
  EXPECT_FALSE(only.exists(".cursor"));
  EXPECT_FALSE(only.exists(".gitignore"));
}

// The user's own hooks in .cursor/hooks.json, in events the client uses too and in others, stay
// as they were through an install and an uninstall; the file comes back byte for byte.
TEST_F(CursorTest, TheUsersCursorHooksStayBesideTheClientsEntries) {
  const std::string users = "{\n  \"version\": 1,\n  \"hooks\": {\"stop\": [{\"command\": \"./done.sh\"}],\n"
                            "    \"postToolUse\": [{\"command\": \"./fmt.sh\"}]}\n}";
  p.put(".cursor/hooks.json", users);
  ASSERT_TRUE(installer.install(p.context()));
  const json installed = p.json(".cursor/hooks.json");
  EXPECT_EQ(installed["hooks"]["stop"], json::parse(R"([{"command":"./done.sh"}])"));
  ASSERT_EQ(installed["hooks"]["postToolUse"].size(), 2u);
  EXPECT_EQ(installed["hooks"]["postToolUse"][0], json::parse(R"({"command":"./fmt.sh"})"));
  ASSERT_TRUE(installer.install(p.context()));
  EXPECT_EQ(p.json(".cursor/hooks.json"), installed);
  ASSERT_TRUE(installer.uninstall(p.context(0)));
  EXPECT_EQ(p.text(".cursor/hooks.json"), users);
}

TEST_F(CursorTest, DetectionAlwaysCarriesTheNote) {
  auto none = installer.detect(p.root);
  EXPECT_FALSE(none.detected);
  EXPECT_EQ(none.note, std::string(kDetectionNote));
  fs::create_directories(home.home / ".cursor");
  EXPECT_EQ(installer.detect(p.root).detected_paths, std::vector<fs::path>{home.home / ".cursor"});
}

}  // namespace
}  // namespace quorvane::integrations::cursor
