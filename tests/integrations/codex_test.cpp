#include "integrations/codex.h"

#include <functional>

#include <fmt/format.h>

#include <re2/re2.h>

#include "integrations/hook_command.h"
#include "integrations/hook_templates.h"
#include "project_fixture.h"
#include "support/agent_formats.h"
#include "support/scoped_env.h"

namespace quorvane::integrations::codex {
namespace {

namespace fs = std::filesystem;
using test::ProjectDir;
using test::relative;
using nlohmann::json;

std::string block_for(const std::string& project, int port) {
  return "# quorvane-managed-start v=1 project=" + project +
         "\n[mcp_servers.quorvane]\nurl = \"http://127.0.0.1:" + std::to_string(port) +
         "/mcp\"\nhttp_headers = { Authorization = \"Bearer " + test::kToken +
         "\", X-Quorvane-Agent = \"codex\" }\n# quorvane-managed-end\n";
}

class CodexTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
  ProjectDir p;
  const AgentInstaller& installer = codex::installer();
};

TEST_F(CodexTest, InstallIntoAnEmptyProject) {
  auto report = installer.install(p.context(4242));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(relative(report->files_written, p.root),
            (std::vector<std::string>{".codex/config.toml", ".codex/hooks.json", ".quorvane/hooks/codex-session-start.json",
                                      ".quorvane/hooks/codex-user-prompt-submit.json", ".gitignore"}));
  EXPECT_TRUE(report->gitignore_updated);
  // The flag lives in the user's part of the file, outside the block, so that no uninstall
  // takes it away from the hook emitters that rely on it too.
  EXPECT_EQ(p.text(".codex/config.toml"), "[features]\nhooks = true\n\n" + block_for("p1", 4242));
  const toml::table config = p.toml(".codex/config.toml");
  EXPECT_EQ(config["features"]["hooks"].value<bool>(), true);
  EXPECT_EQ(config["mcp_servers"]["quorvane"]["url"].value<std::string>(), "http://127.0.0.1:4242/mcp");
  EXPECT_EQ(config["mcp_servers"]["quorvane"]["http_headers"]["Authorization"].value<std::string>(),
            std::string("Bearer ") + test::kToken);
  // Codex sends an HTTP MCP server's literal headers from `http_headers` (a `headers` member
  // "loads, but Codex ignores that field"); the agent header tells the MCP server who calls.
  EXPECT_EQ(config["mcp_servers"]["quorvane"]["http_headers"]["X-Quorvane-Agent"].value<std::string>(), "codex");

  // Codex refuses members it does not know: the root holds "hooks" alone.
  const json hooks = p.json(".codex/hooks.json");
  EXPECT_EQ(hooks.size(), 1u) << hooks;
  EXPECT_THAT(testing::agent_formats::codex_hooks_problems(hooks), ::testing::IsEmpty());
  EXPECT_TRUE(has_codex_marker(p.root));
  auto entry = [](const std::string& command) {
    return json{{"hooks", json::array({{{"command", command}, {"type", "command"}}})}, {"matcher", ""}};
  };
  EXPECT_EQ(hooks["hooks"]["SessionStart"], json::array({entry(hook_command::guarded("codex session-start 'p1'"))}));
  EXPECT_EQ(hooks["hooks"]["UserPromptSubmit"].size(), 1u);
  for (const char* event : {"PreToolUse", "PostToolUse"}) {
    ASSERT_EQ(hooks["hooks"][event].size(), 1u) << event;
    EXPECT_EQ(hooks["hooks"][event][0]["matcher"], "apply_patch|Edit|Write") << event;
  }
  EXPECT_EQ(hooks["hooks"]["PreToolUse"][0]["hooks"][0]["command"], hook_command::guarded("codex pre-tool-use 'p1'"));
  EXPECT_EQ(hooks["hooks"]["PostToolUse"][0]["hooks"][0]["command"], hook_command::guarded("codex post-tool-use 'p1'"));
  EXPECT_EQ(p.text(".gitignore"),
            "# quorvane-managed\n.codex/config.toml\n# quorvane-managed\n.quorvane/hooks/\n");
  // The config holds the token; the hooks file and the ignore file are ordinary files.
  EXPECT_EQ(p.mode(".codex/config.toml"), 0600u);
  for (const char* file : {".codex/hooks.json", ".gitignore"}) EXPECT_EQ(p.mode(file), test::new_shared_mode()) << file;

  const std::string config_before = p.text(".codex/config.toml");
  auto again = installer.install(p.context(4242));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->gitignore_updated);
  EXPECT_EQ(p.text(".codex/config.toml"), config_before);
}

TEST_F(CodexTest, UserContentAroundAnOldBlockStaysFirstAndTheirFeaturesTableIsReused) {
  p.put(".codex/config.toml",
        "model = \"o3\"\r\n\r\n\r\n\r\n[features]\r\nweb_search = true\r\n\r\n# quorvane-managed-start v=1 project=old\r\n"
        "[mcp_servers.quorvane]\r\nurl = \"http://127.0.0.1:1/mcp\"\r\n# quorvane-managed-end\r\n[tui]\r\nnotifications = "
        "true\r\n");
  auto report = installer.install(p.context(5000));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(p.text(".codex/config.toml"),
            "model = \"o3\"\n\n[features]\nhooks = true\nweb_search = true\n\n[tui]\nnotifications = true\n\n" +
                block_for("p1", 5000));
  const toml::table config = p.toml(".codex/config.toml");
  EXPECT_EQ(config["model"].value<std::string>(), "o3");
  EXPECT_EQ(config["tui"]["notifications"].value<bool>(), true);
  EXPECT_EQ(config["features"]["web_search"].value<bool>(), true);

  // Uninstall removes the block and the flag it added, and keeps everything else.
  auto removed = installer.uninstall(p.context(0));
  ASSERT_TRUE(removed);
  EXPECT_EQ(p.text(".codex/config.toml"),
            "model = \"o3\"\n\n[features]\nweb_search = true\n\n[tui]\nnotifications = true\n");
  EXPECT_FALSE(has_codex_marker(p.root));
}

TEST_F(CodexTest, MalformedBlankAndUnusableConfigs) {
  struct Case {
    std::string name;
    std::string config;
    bool backed_up;
  };
  const Case cases[] = {{"does not parse", "model = = 1\n", true}, {"only blanks", "  \n\n \t\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectDir fresh;
    fresh.put(".codex/config.toml", c.config);
    auto report = installer.install(fresh.context());
    ASSERT_TRUE(report);
    EXPECT_EQ(fresh.text(".codex/config.toml"), "[features]\nhooks = true\n\n" + block_for("p1", 4242));
    EXPECT_EQ(report->warnings.size(), c.backed_up ? 1u : 0u);
    if (c.backed_up) {
      const std::string path = fresh.at(".codex/config.toml").string();
      EXPECT_TRUE(RE2::FullMatch(report->warnings[0], RE2::QuoteMeta(path) + " was malformed; backed up to " +
                                                          RE2::QuoteMeta(path) + R"(\.quorvane-backup-\d{8}T\d{6}Z)"));
    }
  }

  struct Failure {
    std::string file;
    std::string content;
    std::string error_prefix;
  };
  // A file the install cannot merge into is refused by name before anything is written: the
  // token file is not there to be left behind.
  const Failure failures[] = {
      {".codex/config.toml", "[mcp_servers.quorvane]\nurl = \"mine\"\n",
       "the server entry [mcp_servers.quorvane] cannot be added to it ("},
      {".codex/hooks.json", "[]", "its root is not a JSON object; fix the file or move it aside, then install again"},
      {".codex/hooks.json", R"({"hooks":"x"})", "its \"hooks\" member is not a JSON object"},
      {".codex/hooks.json", R"({"hooks":{"UserPromptSubmit":{}}})", "its \"hooks.UserPromptSubmit\" member is not a JSON array"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.content);
    ProjectDir fresh;
    fresh.put(f.file, f.content);
    auto failed = installer.install(fresh.context());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), InstallError::Kind::Refused);
    EXPECT_TRUE(failed.error().display().starts_with("refusing to use \"" + fresh.at(f.file).string() + "\": " +
                                                     f.error_prefix))
        << failed.error().display();
    EXPECT_EQ(fresh.text(f.file), f.content);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(fresh.root), fs::recursive_directory_iterator()), 2);
  }
}

TEST_F(CodexTest, UninstallKeepsTheUsersHooksAndShrinksBlankRuns) {
  auto nothing = installer.uninstall(p.context(0));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->files_modified.empty());
  EXPECT_FALSE(nothing->gitignore_cleaned);
  EXPECT_FALSE(p.exists(".codex"));

  p.put(".codex/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"echo bye"}]}]}})");
  ASSERT_TRUE(installer.install(p.context()));
  auto removed = installer.uninstall(p.context(0));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->gitignore_cleaned);
  // The user's hooks file comes back byte for byte; what the install created, flag and all, goes.
  EXPECT_EQ(p.text(".codex/hooks.json"), R"({"hooks":{"Stop":[{"hooks":[{"command":"echo bye"}]}]}})");
  EXPECT_FALSE(p.exists(".codex/config.toml"));
  EXPECT_FALSE(p.exists(".quorvane"));
  EXPECT_FALSE(p.exists(".gitignore"));

  // Nothing installed: the user's blank lines stay as they are, and nothing is written.
  ProjectDir runs;
  runs.put(".codex/config.toml", "a = 1\n\n\n\nb = 2\n");
  runs.put(".codex/hooks.json", "{oops");
  auto untouched = installer.uninstall(runs.context(0));
  ASSERT_TRUE(untouched);
  EXPECT_TRUE(untouched->files_modified.empty());
  EXPECT_EQ(runs.text(".codex/config.toml"), "a = 1\n\n\n\nb = 2\n");
  EXPECT_EQ(untouched->warnings,
            std::vector<std::string>{runs.at(".codex/hooks.json").string() + " unparseable; left untouched"});
  EXPECT_EQ(runs.text(".codex/hooks.json"), "{oops");

  // The installer's block goes, and the blank runs around it shrink with it.
  runs.put(".codex/config.toml", "a = 1\n\n\n\nb = 2\n\n# quorvane-managed-start v=1 project=p1\n[mcp_servers.quorvane]\n"
                                 "url = \"x\"\n# quorvane-managed-end\n");
  auto shrunk = installer.uninstall(runs.context(0));
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(relative(shrunk->files_modified, runs.root), std::vector<std::string>{".codex/config.toml"});
  EXPECT_EQ(runs.text(".codex/config.toml"), "a = 1\n\nb = 2\n");
}

// A config written with CR LF line ends is rewritten with LF once, on the first install, so
// every later install writes the same bytes.
TEST_F(CodexTest, ACrLfConfigIsNormalisedOnTheFirstInstallAndStaysStable) {
  p.put(".codex/config.toml", "model = \"o3\"\r\n[features]\r\nweb_search = true\r\n");
  ASSERT_TRUE(installer.install(p.context(4242)));
  const std::string first = p.text(".codex/config.toml");
  EXPECT_EQ(first.find('\r'), std::string::npos) << first;
  EXPECT_EQ(first, "model = \"o3\"\n[features]\nhooks = true\nweb_search = true\n\n" + block_for("p1", 4242));
  ASSERT_TRUE(installer.install(p.context(4242)));
  EXPECT_EQ(p.text(".codex/config.toml"), first);
}

// A start line whose end line is missing would make the strip take the user's tables up to the
// next block's end: the file is refused as it is, by install and uninstall.
TEST_F(CodexTest, AManagedStartLineWithoutItsEndIsRefused) {
  const std::string kStart = "# quorvane-managed-start v=1 project=old\n";
  const std::string kEnd = "# quorvane-managed-end\n";
  struct Case {
    const char* name;
    std::string config;
    std::size_t line;
  };
  const Case cases[] = {
      {"end line deleted", "model = \"x\"\n" + kStart + "[profiles.mine]\nmodel = \"y\"\n", 2},
      {"an old lone start before a complete block",
       kStart + "[profiles.mine]\nmodel = \"y\"\n" + kStart + "[mcp_servers.quorvane]\nurl = \"u\"\n" + kEnd, 1},
      {"end line with trailing blanks", kStart + "[mcp_servers.quorvane]\nurl = \"u\"\n# quorvane-managed-end  \n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectDir fresh;
    fresh.put(".codex/config.toml", c.config);
    auto installed = installer.install(fresh.context());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), InstallError::Kind::Refused);
    EXPECT_EQ(installed.error().display(),
              "refusing to use \"" + fresh.at(".codex/config.toml").string() + "\": line " + std::to_string(c.line) +
                  " opens a managed block ('# quorvane-managed-start') that is not closed by its "
                  "'# quorvane-managed-end' line; refusing to strip \u2014 fix the file manually");
    EXPECT_EQ(fresh.text(".codex/config.toml"), c.config);

    fresh.put(".codex/hooks.json", R"({"_quorvane_managed":{"version":1}})");
    auto removed = installer.uninstall(fresh.context(0));
    ASSERT_TRUE(removed);
    ASSERT_FALSE(removed->warnings.empty());
    EXPECT_EQ(removed->warnings[0], installed.error().display() + "; left untouched");
    EXPECT_EQ(fresh.text(".codex/config.toml"), c.config);
  }
}

// Earlier versions kept an installation marker at the root of hooks.json, which Codex refuses:
// the next install takes it away and keeps everything else of the user's.
TEST_F(CodexTest, AnEarlierMarkerLeavesTheHooksFileOnTheNextInstall) {
  p.put(".codex/hooks.json", R"({"_quorvane_managed":{"installed_at":"2025-01-01T00:00:00Z","project_id":"p1","version":1},)"
                             R"("description":"team hooks","hooks":{"Stop":[{"hooks":[{"command":"echo bye","type":"command"}]}]}})");
  EXPECT_TRUE(has_codex_marker(p.root));
  ASSERT_TRUE(installer.install(p.context()));
  const json hooks = p.json(".codex/hooks.json");
  EXPECT_FALSE(hooks.contains("_quorvane_managed"));
  EXPECT_EQ(hooks["description"], "team hooks");
  EXPECT_EQ(hooks["hooks"]["Stop"][0]["hooks"][0]["command"], "echo bye");
  EXPECT_THAT(testing::agent_formats::codex_hooks_problems(hooks), ::testing::IsEmpty());
  EXPECT_TRUE(has_codex_marker(p.root));
}

// With no marker of ours in Codex's files, installed means: a managed hook entry in hooks.json
// (or the marker an earlier version left), or the managed block in config.toml.
TEST_F(CodexTest, InstalledStateComesFromWhatTheInstallerWrote) {
  const std::string block = block_for("p1", 4242);
  struct Case {
    std::string name;
    std::string hooks;   // empty: no file
    std::string config;  // empty: no file
    bool installed;
  };
  const Case cases[] = {
      {"nothing", "", "", false},
      {"managed hook entry",
       nlohmann::json{{"hooks", {{"PreToolUse", {{{"hooks", {{{"command", hook_command::guarded("codex pre-tool-use 'p'")}}}}}}}}}}.dump(),
       "", true},
      {"a command that only names the client",
       R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"'/q/quorvane-hook' codex pre-tool-use 'p'"}]}]}})", "", false},
      {"earlier root marker", R"({"_quorvane_managed":{"version":1}})", "", true},
      {"managed block only", "", "model = \"x\"\n\n" + block, true},
      {"the user's hooks only", R"({"hooks":{"Stop":[{"hooks":[{"command":"echo"}]}]}})", "model = \"x\"\n", false},
      {"hook emitter's block only", "", "# quorvane:start\n# quorvane:end\n", false},
      {"block without its end", "", "# quorvane-managed-start v=1 project=p1\n[mcp_servers.quorvane]\n", false},
      {"a marker of another type", R"({"_quorvane_managed":true})", "", false},
      {"hooks not JSON", "{oops", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectDir fresh;
    if (!c.hooks.empty()) fresh.put(".codex/hooks.json", c.hooks);
    if (!c.config.empty()) fresh.put(".codex/config.toml", c.config);
    EXPECT_EQ(has_codex_marker(fresh.root), c.installed);
  }
}

TEST_F(CodexTest, DetectionAndTargets) {
  EXPECT_FALSE(installer.detect(p.root).detected);
  fs::create_directories(p.at(".codex"));
  auto found = installer.detect(p.root);
  EXPECT_EQ(found.detected_paths, std::vector<fs::path>{p.at(".codex")});
  EXPECT_EQ(found.note, std::nullopt);
  auto targets = installer.target_paths(p.root);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].path, p.at(".codex/config.toml"));
  EXPECT_EQ(targets[0].kind, TargetKind::McpConfig);
}

// Codex keeps its approval of a hook under the hooks file's path, the hook's event and place,
// and its command: the first install says how to give it, and a reinstall names exactly the
// hooks of ours it moved or changed, or says the approvals hold when it moved none.
TEST_F(CodexTest, AReinstallNamesTheHooksWhoseApprovalItEnds) {
  auto notes_of = [](const InstallReport& report) {
    std::string all;
    for (const auto& note : report.notes) all += note + "\n";
    return all;
  };
  auto first = installer.install(p.context());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->notes.size(), 1u);
  EXPECT_NE(first->notes[0].find("Start `codex` once"), std::string::npos) << first->notes[0];
  EXPECT_NE(first->notes[0].find("`codex exec --trust` trusts the folder only"), std::string::npos) << first->notes[0];

  auto same = installer.install(p.context());
  ASSERT_TRUE(same);
  EXPECT_EQ(notes_of(*same), "");

  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> edit;  // what happened to the file since the last install
    std::vector<std::string> named;             // our events the note names
    bool others_moved;
  };
  const nlohmann::json own = {{"hooks", {{{"type", "command"}, {"command", "true"}}}}};
  const std::vector<Case> cases = {
      {"our PostToolUse entry taken out", [](nlohmann::json& hooks) { hooks["hooks"].erase("PostToolUse"); },
       {"PostToolUse"}, false},
      {"a hook of the user's after ours", [&](nlohmann::json& hooks) { hooks["hooks"]["PreToolUse"].push_back(own); },
       {"PreToolUse"}, true},
      {"our command changed", [](nlohmann::json& hooks) {
         hooks["hooks"]["SessionStart"][0]["hooks"][0]["command"] = "true";
       }, {"SessionStart"}, false},
      {"a marker an earlier version wrote", [](nlohmann::json& hooks) { hooks["_quorvane_managed"] = true; }, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json hooks = p.json(".codex/hooks.json");
    c.edit(hooks);
    p.put(".codex/hooks.json", hooks.dump());
    auto again = installer.install(p.context());
    ASSERT_TRUE(again);
    const std::string notes = notes_of(*again);
    EXPECT_EQ(notes.find("Start `codex` once"), std::string::npos) << notes;
    if (c.named.empty()) {
      EXPECT_NE(notes.find("left Quorvane's hooks in their places"), std::string::npos) << notes;
      EXPECT_EQ(notes.find("moved or changed"), std::string::npos) << notes;
      continue;
    }
    for (std::string_view event : {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse"}) {
      const bool named = std::find(c.named.begin(), c.named.end(), event) != c.named.end();
      EXPECT_EQ(notes.find(fmt::format("Quorvane's {} hook", event)) != std::string::npos, named) << event << ": " << notes;
    }
    EXPECT_EQ(notes.find("the project's own hooks that moved") != std::string::npos, c.others_moved) << notes;
    // The user's own hook stays where the file has it, ours after it.
    if (c.others_moved) {
      EXPECT_EQ(p.json(".codex/hooks.json")["hooks"]["PreToolUse"][0], own);
    }
  }
}

}  // namespace
}  // namespace quorvane::integrations::codex
