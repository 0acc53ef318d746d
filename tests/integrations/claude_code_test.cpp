/*
 * Runs the Claude Code installer on project folders supplied by the fixture and judges it by the
 * files left on disk and by the report it returns. The tests follow an installation through its
 * life: a first install, a reinstall on another port, an uninstall, and the refusals and warnings
 * for files that cannot be merged. Most expectations compare whole texts or whole lists, so a
 * change in key order, file order or wording fails them. The rest covers the marker lookup, folder
 * detection and the removal of tagged entries from a JSON array.
 */
#include "integrations/claude_code.h"

#include <re2/re2.h>

#include "integrations/hook_command.h"
#include "integrations/hook_templates.h"
#include "project_fixture.h"
#include "support/agent_formats.h"
#include "support/scoped_env.h"

namespace quorvane::integrations::claude_code {
namespace {

namespace fs = std::filesystem;
using test::ProjectDir;
using test::relative;
using nlohmann::json;

// Each ignored path has a marker line of its own above it. The text is compared in full after the
// first install and again after a reinstall, so a repeated pair would fail.
const std::string kGitignoreAfterInstall =
    "# quorvane-managed\n.mcp.json\n# quorvane-managed\n.quorvane/hooks/\n";

// GoogleTest builds a new fixture object for each test, so no test sees another's project. The
// isolated home matters to detection, which also looks for a `.claude` folder under the home
// directory.
class ClaudeCodeTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
  ProjectDir p;
  const AgentInstaller& installer = claude_code::installer();
};

TEST_F(ClaudeCodeTest, InstallIntoAnEmptyProjectWritesEveryFileAsAgentsReadThem) {
  auto report = installer.install(p.context(4242));
  ASSERT_TRUE(report) << report.error().display();
  // The comparison is of vectors, so the order in which the files are reported is checked too,
  // with `.gitignore` last.
  EXPECT_EQ(relative(report->files_written, p.root),
            (std::vector<std::string>{".mcp.json", ".claude/settings.json", ".quorvane/hooks/claude-session-start.json",
                                      ".quorvane/hooks/claude-user-prompt-submit.json", ".gitignore"}));
  EXPECT_TRUE(report->gitignore_updated);
  EXPECT_TRUE(report->warnings.empty());

  const json mcp = p.json(".mcp.json");
  // nlohmann's default object keeps its keys sorted, which is why the literal has headers, type,
  // url in that order. Comparing the dump pins the whole entry: an additional member fails as
  // surely as a wrong port.
  EXPECT_EQ(mcp["mcpServers"]["quorvane"].dump(),
            std::string(R"({"headers":{"Authorization":"Bearer )") + test::kToken +
                R"(","X-Quorvane-Agent":"claude-code"},"type":"http","url":"http://127.0.0.1:4242/mcp"})");
  // Agents validate every member of mcpServers as a server: the marker stays beside it.
  EXPECT_EQ(mcp["mcpServers"].size(), 1u);
  EXPECT_EQ(mcp["_quorvane_managed"]["project_id"], "p1");
  EXPECT_EQ(mcp["_quorvane_managed"]["version"], 1);
  // FullMatch anchors both ends: 2025-01-01T00:00:00Z passes, while fractional seconds or a
  // numeric offset would not.
  EXPECT_TRUE(RE2::FullMatch(mcp["_quorvane_managed"]["installed_at"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  EXPECT_EQ(p.text(".mcp.json"), mcp.dump(2));  // sorted keys, two spaces, no final newline
  EXPECT_TRUE(has_quorvane_mcp_marker(p.root));

  const json settings = p.json(".claude/settings.json");
  EXPECT_THAT(testing::agent_formats::claude_settings_problems(settings), ::testing::IsEmpty());
  // The prompt hook prints its envelope; the hook client runs at the session start (printing the
  // session-start envelope itself) and around the file tools.
  struct Expected {
    const char* event;
    // One command for each entry expected under the event, in file order; the matcher below
    // applies to all of them.
    std::vector<std::string> commands;
    const char* matcher;
  };
  const Expected expected[] = {
      {"SessionStart", {hook_command::guarded("claude-code session-start 'p1'")}, ""},
      {"UserPromptSubmit",
       {hook_templates::claude::build_envelope_command_for("claude",
                                                           "user_prompt_submit")},
       ""},
      {"PreToolUse", {hook_command::guarded("claude-code pre-tool-use 'p1'")}, "Edit|Write|MultiEdit|Read|NotebookEdit"},
      {"PostToolUse", {hook_command::guarded("claude-code post-tool-use 'p1'")}, "Edit|Write|MultiEdit|Read|NotebookEdit"},
  };
  // The loop visits only the expected events, so this count is what catches an extra one in the
  // file.
  EXPECT_EQ(settings["hooks"].size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.event);
    const json& entries = settings["hooks"][e.event];
    // Must stay an ASSERT: it leaves the test on a mismatch, before the loop below could index
    // `commands` past its end.
    ASSERT_EQ(entries.size(), e.commands.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i]["hooks"][0]["command"], e.commands[i]);
      EXPECT_EQ(entries[i]["matcher"], e.matcher);
      EXPECT_TRUE(hook_templates::claude::entry_is_quorvane(entries[i]));
    }
  }
  const json start = p.json(".quorvane/hooks/claude-session-start.json");
  EXPECT_EQ(start["hookSpecificOutput"]["additionalContext"], hook_templates::instruction::kSessionStartPlaceholder);
  EXPECT_EQ(start["hookSpecificOutput"]["hookEventName"], "SessionStart");

  EXPECT_EQ(p.text(".gitignore"), kGitignoreAfterInstall);
  // The file with the token and the application's own envelopes are private; the user's
  // settings and ignore file are ordinary files.
  for (const char* file : {".mcp.json", ".quorvane/hooks/claude-session-start.json",
                           ".quorvane/hooks/claude-user-prompt-submit.json"}) {
    EXPECT_EQ(p.mode(file), 0600u) << file;
  }
  for (const char* file : {".claude/settings.json", ".gitignore"}) EXPECT_EQ(p.mode(file), test::new_shared_mode()) << file;
}

TEST_F(ClaudeCodeTest, ReinstallKeepsTheUsersServersAndHooksWithTheManagedEntryLast) {
  // "zeta" stands before "mcpServers" on purpose for the check after the uninstall: a file merely
  // parsed and dumped again would come back with sorted keys and differ from these bytes.
  p.put(".mcp.json", R"({"zeta":1,"mcpServers":{"other":{"command":"x"}}})");
  p.put(".claude/settings.json",
        R"({"model":"m","hooks":{"SessionStart":[{"hooks":[{"command":"echo hi","type":"command"}],"matcher":""}],)"
        R"("PreToolUse":[{"_quorvane":true,"hooks":[{"command":"emitter"}]}]}})");
  ASSERT_TRUE(installer.install(p.context(1111)));
  // The hook commands carry the project id but no port, so the settings must come out of the
  // second install unchanged, while the server URL moves from 1111 to 2222.
  const json first = p.json(".claude/settings.json");
  auto second = installer.install(p.context(2222));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->gitignore_updated);
  EXPECT_EQ(p.text(".gitignore"), kGitignoreAfterInstall);

  const json mcp = p.json(".mcp.json");
  EXPECT_EQ(mcp["zeta"], 1);
  EXPECT_EQ(mcp["mcpServers"]["other"]["command"], "x");
  EXPECT_EQ(mcp["mcpServers"]["quorvane"]["url"], "http://127.0.0.1:2222/mcp");
  const json settings = p.json(".claude/settings.json");
  EXPECT_EQ(settings, first);
  EXPECT_EQ(settings["model"], "m");
  // Two entries after two installs: the user's and one of the installer's. An install that
  // appended without replacing its earlier entry would leave three.
  ASSERT_EQ(settings["hooks"]["SessionStart"].size(), 2u);
  EXPECT_EQ(settings["hooks"]["SessionStart"][0]["hooks"][0]["command"], "echo hi");
  EXPECT_TRUE(hook_templates::claude::entry_is_quorvane(settings["hooks"]["SessionStart"][1]));
  // The hook emitter's tagged entry is its own; the installer's follows it.
  ASSERT_EQ(settings["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "emitter");
  EXPECT_TRUE(hook_templates::claude::entry_is_quorvane(settings["hooks"]["PreToolUse"][1]));

  // Uninstall takes only the application's own entries; the hook emitter's tagged entry stays.
  auto removed = installer.uninstall(p.context(0));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->gitignore_cleaned);
  EXPECT_TRUE(removed->warnings.empty());
  // Unlike the install's list, this one leaves out `.gitignore`, even though that file is deleted;
  // its cleanup is reported by `gitignore_cleaned` alone.
  EXPECT_EQ(relative(removed->files_modified, p.root),
            (std::vector<std::string>{".mcp.json", ".claude/settings.json", ".quorvane/hooks/claude-session-start.json",
                                      ".quorvane/hooks/claude-user-prompt-submit.json"}));
  // The user's files come back byte for byte; what the install created is gone.
  EXPECT_EQ(p.text(".mcp.json"), R"({"zeta":1,"mcpServers":{"other":{"command":"x"}}})");
  EXPECT_EQ(p.text(".claude/settings.json"),
            R"({"model":"m","hooks":{"SessionStart":[{"hooks":[{"command":"echo hi","type":"command"}],"matcher":""}],)"
            R"("PreToolUse":[{"_quorvane":true,"hooks":[{"command":"emitter"}]}]}})");
  EXPECT_FALSE(p.exists(".quorvane"));
  EXPECT_FALSE(p.exists(".gitignore"));
  EXPECT_FALSE(has_quorvane_mcp_marker(p.root));
}

TEST_F(ClaudeCodeTest, MalformedOrMisshapenFiles) {
  // A malformed settings file is set aside and replaced; the install succeeds with a warning.
  p.put(".claude/settings.json", "{ not json");
  auto report = installer.install(p.context());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->warnings.size(), 1u);
  // QuoteMeta makes the path match literally, dots included. Only the backup's time stamp is a
  // pattern, of the form 20250101T000000Z.
  EXPECT_TRUE(RE2::FullMatch(report->warnings[0],
                             RE2::QuoteMeta(p.at(".claude/settings.json").string()) + " was malformed; backed up to " +
                                 RE2::QuoteMeta(p.at(".claude/settings.json").string()) +
                                 R"(\.quorvane-backup-\d{8}T\d{6}Z)"));
  EXPECT_TRUE(p.json(".claude/settings.json")["hooks"].is_object());

  struct Case {
    std::string file;
    std::string content;
    // Only the middle of the message; the check below adds the path in front and the advice to the
    // user behind.
    std::string error;
  };
  // A file the install cannot merge into is refused by name, before anything is written.
  const Case cases[] = {
      {".mcp.json", "[]", "its root is not a JSON object"},
      {".mcp.json", R"({"mcpServers":[]})", "its \"mcpServers\" member is not a JSON object"},
      {".claude/settings.json", "1", "its root is not a JSON object"},
      {".claude/settings.json", "[]", "its root is not a JSON object"},
      {".claude/settings.json", R"({"hooks":[]})", "its \"hooks\" member is not a JSON object"},
      {".claude/settings.json", R"({"hooks":{"PreToolUse":{}}})", "its \"hooks.PreToolUse\" member is not a JSON array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // A project of its own for each case, because `p` already holds an install and the count of
    // directory entries below needs a folder with nothing else in it.
    ProjectDir fresh;
    fresh.put(c.file, c.content);
    auto failed = installer.install(fresh.context());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), InstallError::Kind::Refused);
    EXPECT_EQ(failed.error().display(), "refusing to use \"" + fresh.at(c.file).string() + "\": " + c.error +
                                            "; fix the file or move it aside, then install again");
    EXPECT_EQ(fresh.text(c.file), c.content);
    // Folders count as entries: `.mcp.json` alone gives 1, `.claude` plus `settings.json` gives 2.
    // For the settings cases this also proves that `.mcp.json`, first in the install's list, was
    // not written before the settings were checked.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(fresh.root), fs::recursive_directory_iterator()),
              c.file == ".mcp.json" ? 1 : 2);  // the file (and its folder) alone
  }
}

TEST_F(ClaudeCodeTest, UninstallLeavesUnparseableAndForeignFilesAlone) {
  // Uninstalling where nothing was installed is a success with an empty report, not an error.
  auto nothing = installer.uninstall(p.context(0));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->files_modified.empty());
  EXPECT_FALSE(nothing->gitignore_cleaned);
  EXPECT_TRUE(nothing->warnings.empty());
  EXPECT_FALSE(p.exists(".gitignore"));

  p.put(".mcp.json", "{broken");
  // The same path the installer ignores, but without the marker line above it, so it counts as the
  // user's own and must survive.
  p.put(".gitignore", ".mcp.json\n");
  auto report = installer.uninstall(p.context(0));
  ASSERT_TRUE(report);
  // A file that does not parse makes the uninstall warn and still succeed. No backup is announced
  // here, in contrast to the install, which has to replace the file to go on.
  EXPECT_EQ(report->warnings, std::vector<std::string>{p.at(".mcp.json").string() + " unparseable; left untouched"});
  EXPECT_EQ(p.text(".mcp.json"), "{broken");
  EXPECT_EQ(p.text(".gitignore"), ".mcp.json\n");
  EXPECT_FALSE(report->gitignore_cleaned);
}

TEST_F(ClaudeCodeTest, AnEarlierMarkerInsideMcpServersCountsAndMovesOut) {
  p.put(".mcp.json", R"({"mcpServers":{"_quorvane_managed":{"version":1},"quorvane":{"url":"old"}}})");
  EXPECT_TRUE(has_quorvane_mcp_marker(p.root));
  ASSERT_TRUE(installer.install(p.context()));
  const json mcp = p.json(".mcp.json");
  // The install does not just add a marker at the root, it also takes the old one out of
  // `mcpServers`, where it would be read as a server.
  EXPECT_FALSE(mcp["mcpServers"].contains("_quorvane_managed"));
  EXPECT_TRUE(mcp["_quorvane_managed"].is_object());

  struct Case {
    std::string content;
    bool installed;
  };
  // The marker counts when it is an object, even an empty one. A string or an array in its place
  // does not, nor does a server named "quorvane" by itself, and a file that does not parse reads
  // as not installed.
  const Case cases[] = {
      {R"({"mcpServers":{"quorvane":{}}})", false},
      {R"({"_quorvane_managed":"yes","mcpServers":{}})", false},
      {R"({"mcpServers":{"_quorvane_managed":[]}})", false},
      {"not json", false},
      {R"({"_quorvane_managed":{}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ProjectDir fresh;
    fresh.put(".mcp.json", c.content);
    EXPECT_EQ(has_quorvane_mcp_marker(fresh.root), c.installed);
  }
}

TEST_F(ClaudeCodeTest, DetectsTheProjectsAndTheUsersClaudeFolders) {
  auto none = installer.detect(p.root);
  EXPECT_FALSE(none.detected);
  EXPECT_TRUE(none.detected_paths.empty());
  EXPECT_EQ(none.note, std::nullopt);
  // The home folder alone is enough for detection; the project still has no `.claude` at this
  // point.
  fs::create_directories(home.home / ".claude");
  auto home_only = installer.detect(p.root);
  EXPECT_TRUE(home_only.detected);
  EXPECT_EQ(home_only.detected_paths, std::vector<fs::path>{home.home / ".claude"});
  p.put(".claude", "a file counts too");
  // Detection goes by existence, not by type, and lists the project's path ahead of the home one.
  EXPECT_EQ(installer.detect(p.root).detected_paths, (std::vector<fs::path>{p.at(".claude"), home.home / ".claude"}));
}

TEST(ClaudeTaggedEntriesTest, RemovesOnlyObjectsTaggedWithBooleanTrue) {
  json entries = json::parse(R"([{"_quorvane":true,"a":1},{"_quorvane":false},{"_quorvane":"true"},{"_quorvane":1},3,
                                 {"_quorvane":true}])");
  // The array is edited in place and the survivors keep their order. Tagged objects stand at both
  // ends to cover the first and last positions, and the bare 3 checks that an element that is no
  // object is passed over.
  remove_tagged_entries(entries);
  EXPECT_EQ(entries, json::parse(R"([{"_quorvane":false},{"_quorvane":"true"},{"_quorvane":1},3])"));
}

}  // namespace
}  // namespace quorvane::integrations::claude_code
