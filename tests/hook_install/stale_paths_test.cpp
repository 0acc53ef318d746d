/*
 * Checks how a hook command is split into its program path, and how a scan of a project folder
 * reports managed hook entries whose path is gone. The scan tests build a throwaway project with
 * real scripts, write agent configuration files into it, run scan_for_stale_paths on its root and
 * compare the commands that come back. Each test gets its own folder from the fixture, while the
 * process working directory is shared and has to be put back by the test that changes it.
 */
#include "hook_install/stale_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace quorvane::hook_install::path_repair {
namespace {

using nlohmann::json;

// A managed entry as the native emitters write it: marker, matcher, one command hook.
json managed(const std::string& command) {
  // The nested braces matter: the value of "hooks" has to come out as an array holding one object,
  // not as the object itself.
  return json{{"_quorvane", true}, {"hooks", {{{"type", "command"}, {"command", command}}}}};
}

TEST(CommandPathTest, FirstWordOrQuotedPath) {
  struct Case {
    std::string command;
    std::optional<std::string> path;
  };
  // An unquoted path ends at the first whitespace, and a closed quote lets it hold spaces. A quote
  // that never closes is treated as an ordinary character, so the first word keeps it.
  // Single-quoted pieces join with the text touching them as in a shell: '/opt/a'b'/c' becomes
  // /opt/ab/c. An empty quoted word gives an empty path, which differs from the nullopt of a blank
  // command.
  const std::vector<Case> cases = {
      {"/opt/check.sh --fast", "/opt/check.sh"},
      {"  \t/opt/check.sh\u3000arg ", "/opt/check.sh"},  // ideographic space separates words
      {"\"/opt/my dir/check.sh\" --fast", "/opt/my dir/check.sh"},
      {"/opt/my dir/check.sh", "/opt/my"},
      {"\"/opt/unclosed --fast", "\"/opt/unclosed"},
      {"\"\" arg", ""},
      {"'/opt/my q'\\''s/quorvane-hook' cursor 'p1'", "/opt/my q's/quorvane-hook"},
      {"'/opt/a'b'/c' d", "/opt/ab/c"},
      {"'/opt/unclosed --fast", "'/opt/unclosed"},
      {" \t\n ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_path(c.command), c.path) << c.command;
}

class StalePathScanTest : public ::testing::Test {
 protected:
  // The folders with a space and with an apostrophe give the quoted commands real targets, so a
  // wrong split shows up as a false report.
  void SetUp() override {
    root = dir / "project";
    std::filesystem::create_directories(root / "scripts");
    std::filesystem::create_directories(root / "my dir");
    touch(root / "scripts/check.sh");
    touch(root / "my dir/run.sh");
    std::filesystem::create_directories(root / "it's");
    touch(root / "it's/run.sh");
  }
  // The file gets no execute permission; a script counts as present merely by existing.
  static void touch(const std::filesystem::path& path) { std::ofstream(path) << "#!/bin/sh\n"; }
  // Replaces any earlier file at this path. Binary mode keeps the bytes as given, which the
  // malformed inputs depend on.
  void write(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << text;
  }
  // Puts all the commands under one event and overwrites the whole settings file, so a second call
  // leaves nothing of the first.
  void write_claude(const std::vector<std::string>& commands) {
    json entries = json::array();
    for (const auto& c : commands) entries.push_back(managed(c));
    write(".claude/settings.json", json{{"hooks", {{"PreToolUse", entries}}}}.dump());
  }
  // Keeps the scan's order and any duplicates, so callers can check counts and sequence.
  std::vector<std::string> stale_commands() {
    std::vector<std::string> out;
    for (const auto& r : scan_for_stale_paths(root)) out.push_back(r.stale_command);
    return out;
  }

  // The project root lies below this folder, which leaves room for files that are outside the
  // project yet still temporary.
  testing::TempDir dir;
  std::filesystem::path root;
};

TEST_F(StalePathScanTest, ADeletedScriptIsReportedWithAgentFileAndCommand) {
  const std::string script = (root / "scripts/check.sh").string();
  write_claude({script + " --strict"});
  // The empty result before the deletion shows that the later report comes from the missing file
  // and not from the way the command is written.
  EXPECT_TRUE(scan_for_stale_paths(root).empty());

  std::filesystem::remove(root / "scripts/check.sh");
  auto reports = scan_for_stale_paths(root);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (RepairReport{"claude-code", (root / ".claude/settings.json").string(), script + " --strict"}));
  // ordered_json keeps insertion order, so comparing the dumps fixes the order of the keys as well
  // as their names and values.
  EXPECT_EQ(nlohmann::ordered_json(reports[0]).dump(),
            nlohmann::ordered_json({{"agent_id", "claude-code"},
                                    {"config_file", (root / ".claude/settings.json").string()},
                                    {"stale_command", script + " --strict"}})
                .dump());
}

TEST_F(StalePathScanTest, OnlyPathsThatReallyDoNotExistAreReported) {
  struct Case {
    std::string command;
    bool stale;
  };
  // A path with a slash is looked up, while a bare name, a leading variable or a leading ~ is left
  // alone. The empty quoted path has no slash but still counts as stale. Only the program word is
  // judged, so missing arguments would not matter.
  const std::vector<Case> cases = {
      // Relative paths are looked up in the project root, not the working directory.
      {"scripts/check.sh", false},
      {"./scripts/check.sh arg", false},
      {"scripts/gone.sh", true},
      {"\"my dir/run.sh\" --x", false},
      {"my dir/run.sh", false},  // first word "my" is a bare name
      {"\"my dir/gone.sh\"", true},
      {"scripts/check.sh/inner", true},  // a component that is not a folder
      {"\"\"", true},
      // Found by the agent's shell, not ours to judge.
      {"npm run lint", false},
      {"definitely-not-installed-program-xyz", false},
      {"$CLAUDE_PROJECT_DIR/scripts/gone.sh", false},
      {"${QUORVANE_HOOK_BIN} --event=stop", false},
      {"~/bin/gone.sh", false},
      {"   ", false},
      {"/no/such/absolute/script.sh", true},
      // A single-quoted path, as the hook client's path is written (a quote inside as '\'').
      {"'my dir/run.sh' claude-code pre-tool-use 'p1'", false},
      {"'my dir/gone.sh' x", true},
      {"'it'\\''s/run.sh' x", false},
      {"'it'\\''s/gone.sh'", true},
      {"'/no/such/quorvane-hook' cursor session-start 'p1'", true},
  };
  // Each case rewrites the settings with a single entry, so the result can only be one report or
  // none.
  for (const auto& c : cases) {
    write_claude({c.command});
    EXPECT_EQ(stale_commands().size(), c.stale ? 1u : 0u) << c.command;
  }
}

TEST_F(StalePathScanTest, TheWorkingDirectoryPlaysNoPart) {
  // The application's working directory holds a script the project lacks, and lacks one the
  // project has.
  const auto previous = std::filesystem::current_path();
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere / "scripts");
  touch(elsewhere / "scripts/only-here.sh");
  // The working directory belongs to the whole process, so the scan result is stored first and the
  // old directory restored before the expectation. Had the scan used this directory, the two
  // scripts would swap roles and scripts/check.sh would be reported.
  std::filesystem::current_path(elsewhere);
  write_claude({"scripts/only-here.sh", "scripts/check.sh"});
  auto stale = stale_commands();
  std::filesystem::current_path(previous);
  EXPECT_EQ(stale, std::vector<std::string>{"scripts/only-here.sh"});
}

TEST_F(StalePathScanTest, AnUnreadableFolderIsNotAMissingPath) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  std::filesystem::create_directories(root / "locked");
  touch(root / "locked/run.sh");
  // Without search permission on the folder, looking up the script fails with a permission error,
  // not with "not found". The scan must keep the two apart.
  std::filesystem::permissions(root / "locked", std::filesystem::perms::none);
  write_claude({"locked/run.sh"});
  auto stale = stale_commands();
  // Permissions come back before the expectation, so that the folder can be entered and deleted
  // again whatever the outcome.
  std::filesystem::permissions(root / "locked", std::filesystem::perms::owner_all);
  EXPECT_TRUE(stale.empty());
}

TEST_F(StalePathScanTest, OnlyManagedEntriesWhereEachAgentKeepsThemAreExamined) {
  // The marker has to be the boolean true: a missing marker, false and the text "true" each leave
  // the entry out.
  json unmarked = managed("/gone/a.sh");
  unmarked.erase("_quorvane");
  json marked_false = managed("/gone/b.sh");
  marked_false["_quorvane"] = false;
  json marked_text = managed("/gone/c.sh");
  marked_text["_quorvane"] = "true";
  // This entry carries a command of its own as well as one in its inner list. Both are examined,
  // its own first.
  json both = managed("/gone/inner.sh");
  both["command"] = "/gone/own.sh";
  write(".claude/settings.json",
        json{{"hooks", {{"Stop", {unmarked, marked_false, marked_text, "x", both}}, {"PostToolUse", json::array()}}},
             {"Stop", {managed("/gone/top-level-ignored.sh")}}}
            .dump());
  // Cursor keeps its arrays under "hooks" too; arrays at its top level are not events.
  write(".cursor/hooks.json", json{{"afterEdit", {managed("/gone/top-level.sh")}},
                                   {"version", 1},
                                   {"hooks", {{"stop", {managed("/gone/cursor.sh")}}}}}
                                  .dump());
  write(".gemini/settings.json", json{{"hooks", {{"AfterTool", {managed("/gone/gemini.sh")}}}}}.dump());
  // Codex is not scanned.
  write(".codex/hooks.json", json{{"hooks", {{"Stop", {managed("/gone/codex.sh")}}}}}.dump());

  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& r : scan_for_stale_paths(root)) found.emplace_back(r.agent_id, r.stale_command);
  // Reports follow a fixed order of agents, and within an entry the outer command precedes the
  // inner one, so the whole list is compared in sequence.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{"claude-code", "/gone/own.sh"},
                                                                     {"claude-code", "/gone/inner.sh"},
                                                                     {"cursor", "/gone/cursor.sh"},
                                                                     {"gemini", "/gone/gemini.sh"}}));
}

TEST_F(StalePathScanTest, ABrokenFileDoesNotStopTheOthers) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
  };
  // The cases fail at different stages: reading the file, parsing it, or finding the expected
  // shape. In the second case the JSON is otherwise well formed, but the byte 0xFF can't occur in
  // UTF-8.
  const std::vector<Case> cases = {
      {"not JSON", [&] { write(".claude/settings.json", "{\"hooks\": {,}"); }},
      {"not UTF-8", [&] { write(".claude/settings.json", "{\"hooks\": \"\xff\"}"); }},
      {"an array", [&] { write(".claude/settings.json", "[1]"); }},
      {"hooks not an object", [&] { write(".claude/settings.json", R"({"hooks": [1]})"); }},
      {"a folder", [&] { std::filesystem::create_directories(root / ".claude/settings.json"); }},
  };
  write(".gemini/settings.json", json{{"hooks", {{"AfterTool", {managed("/gone/gemini.sh")}}}}}.dump());
  for (const auto& c : cases) {
    // Clears what the previous case left, so each failure is tested alone. The other agent's file
    // lies outside this folder and survives the loop.
    std::filesystem::remove_all(root / ".claude");
    c.arrange();
    EXPECT_EQ(stale_commands(), std::vector<std::string>{"/gone/gemini.sh"}) << c.label;
  }
}

}  // namespace
}  // namespace quorvane::hook_install::path_repair
