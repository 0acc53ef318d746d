#include "workflows/resync.h"

#include <map>
#include <regex>
#include <thread>

#include "app/state.h"
#include "db/project.h"
#include "db/project_import.h"
#include "integrations/claude_code.h"
#include "integrations/codex.h"
#include "integrations/hook_command.h"
#include "integrations/hook_templates.h"
#include "integrations/project_fixture.h"
#include "support/file_tree.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::workflows::resync {
namespace {

namespace fs = std::filesystem;
using integrations::test::ProjectDir;

class ResyncTest : public ::testing::Test {
 protected:
  // A project whose repository connection is `root`.
  db::project::Project project_at(const std::string& name, const fs::path& root) {
    auto conn = t.state->db->lock();
    auto project = *db::project::create_project(*conn, name, "goal");
    EXPECT_TRUE(db::project_import::create_repo_connection(*conn, project.id, root.string()));
    return project;
  }
  void install(integrations::AgentId agent, const db::project::Project& project, const ProjectDir& p, uint16_t port) {
    integrations::InstallContext context{project.id, p.root, project.mcp_token, integrations::build_hooks(), port, integrations::hook_command::default_client()};
    ASSERT_TRUE(integrations::installer_for(agent).install(context));
  }

  testing::IsolatedHome home;
  testing::TestState t;
};

TEST_F(ResyncTest, NothingInstalledMeansNothingWritten) {
  EXPECT_EQ(resync_all(*t.state, 4000, false).resynced, 0u);
  ProjectDir p;
  project_at("Plain", p.root);
  auto summary = resync_all(*t.state, 4000, false);
  EXPECT_EQ(summary.resynced, 0u);
  EXPECT_EQ(summary.drift_repaired, 0u);
  EXPECT_TRUE(summary.warnings.empty());
  EXPECT_TRUE(fs::is_empty(p.root));
}

TEST_F(ResyncTest, PortChangeIsRepairedAndCountedOnceAndMatchingConfigsAreNot) {
  ProjectDir p;
  auto project = project_at("Alpha", p.root);
  install(integrations::AgentId::ClaudeCode, project, p, 1111);
  install(integrations::AgentId::Codex, project, p, 1111);

  testing::LogCapture logs;
  auto moved = resync_all(*t.state, 2222, false);
  EXPECT_TRUE(moved.warnings.empty());
  EXPECT_EQ(moved.resynced, 2u);
  EXPECT_EQ(moved.drift_repaired, 2u);
  auto drift = logs.find("installed agent config had drifted from the resolved port/token and was repaired");
  ASSERT_EQ(drift.size(), 2u);
  EXPECT_EQ(drift[0].field("event"), "mcp.config.drift_repaired");
  EXPECT_EQ(drift[0].field("agent"), "ClaudeCode");
  EXPECT_EQ(drift[1].field("agent"), "Codex");
  EXPECT_EQ(drift[1].field("project"), project.id);
  EXPECT_EQ(p.json(".mcp.json")["mcpServers"]["quorvane"]["url"], "http://127.0.0.1:2222/mcp");
  EXPECT_EQ(p.toml(".codex/config.toml")["mcp_servers"]["quorvane"]["url"].value<std::string>(),
            "http://127.0.0.1:2222/mcp");
  // The digest replaced the placeholder in both session-start envelopes.
  for (const char* agent : {"claude", "codex"}) {
    auto text = p.json(std::string(".quorvane/hooks/") + agent + "-session-start.json")["hookSpecificOutput"]["additionalContext"];
    EXPECT_TRUE(text.get<std::string>().starts_with("# Quorvane Project Ground Truth \xE2\x80\x94 Alpha")) << agent;
  }

  // Same port again, with the install time stamp rewritten: no drift.
  auto steady = resync_all(*t.state, 2222, false);
  EXPECT_EQ(steady.resynced, 2u);
  EXPECT_EQ(steady.drift_repaired, 0u);

  // A forced run never counts drift.
  EXPECT_EQ(resync_all(*t.state, 3333, true).drift_repaired, 0u);

  // A deleted Codex config is written again and counted as drift.
  fs::remove(p.at(".codex/config.toml"));
  auto rewritten = resync_all(*t.state, 3333, false);
  EXPECT_EQ(rewritten.drift_repaired, 1u);
  EXPECT_TRUE(p.exists(".codex/config.toml"));
}

// A config the user keeps with CR LF line ends: the first install normalises it, and the next
// start finds nothing drifted.
// A start-up resync over configurations that already say what it would write writes nothing:
// a tracked .mcp.json keeps its install time and bytes, the settings keep the user's order, and
// no drift is counted or logged.
TEST_F(ResyncTest, AResyncThatChangesNothingWritesNothing) {
  ProjectDir p;
  auto project = project_at("Still", p.root);
  p.put(".claude/settings.json", "{\"permissions\": {\"allow\": []}, \"env\": {\"B\": \"1\", \"A\": \"2\"}}");
  for (integrations::AgentId agent : {integrations::AgentId::ClaudeCode, integrations::AgentId::Codex, integrations::AgentId::Cursor}) install(agent, project, p, 3333);
  // The user reformats the installed settings in their own key order; the content stays ours.
  const nlohmann::json settings = p.json(".claude/settings.json");
  std::string reordered = "{\"permissions\": " + settings["permissions"].dump() + ", \"hooks\": " +
                          settings["hooks"].dump() + ", \"env\": " + settings["env"].dump() + "}";
  p.put(".claude/settings.json", reordered);
  // The install times moved back to a day long past: a configuration written again would carry
  // the present time, so a rewrite shows in its text whenever it happens.
  const std::regex install_time(R"re(("installed_at"\s*:\s*)"[^"]*")re");
  for (const char* file : {".mcp.json", ".cursor/mcp.json"}) {
    const std::string text = p.text(file);
    const std::string dated = std::regex_replace(text, install_time, "$1\"2001-02-03T04:05:06Z\"");
    ASSERT_NE(dated, text) << file << " has no install time";
    p.put(file, dated);
  }
  std::map<std::string, std::string> before;
  for (const char* file : {".mcp.json", ".claude/settings.json", ".codex/config.toml", ".codex/hooks.json",
                           ".cursor/mcp.json", ".cursor/hooks.json", ".cursor/rules/quorvane.mdc", ".gitignore"}) {
    before[file] = p.text(file);
  }
  testing::LogCapture logs;
  auto summary = resync_all(*t.state, 3333, false);
  EXPECT_EQ(summary.resynced, 3u);
  EXPECT_EQ(summary.drift_repaired, 0u);
  EXPECT_FALSE(logs.contains("installed agent config had drifted from the resolved port/token and was repaired"));
  for (const auto& [file, text] : before) EXPECT_EQ(p.text(file), text) << file;
}

TEST_F(ResyncTest, ACrLfCodexConfigCountsNoDriftAfterItsInstall) {
  ProjectDir p;
  auto project = project_at("Crlf", p.root);
  p.put(".codex/config.toml", "model = \"o3\"\r\n\r\n[tui]\r\nnotifications = true\r\n");
  install(integrations::AgentId::Codex, project, p, 1111);
  const std::string installed = p.text(".codex/config.toml");
  auto summary = resync_all(*t.state, 1111, false);
  EXPECT_EQ(summary.resynced, 1u);
  EXPECT_EQ(summary.drift_repaired, 0u);
  EXPECT_EQ(p.text(".codex/config.toml"), installed);
}

TEST_F(ResyncTest, OneFailingAgentIsAWarningAndTheRestGoesOn) {
  ProjectDir p;
  auto project = project_at("Beta", p.root);
  install(integrations::AgentId::ClaudeCode, project, p, 1111);
  install(integrations::AgentId::Codex, project, p, 1111);
  p.put(".codex/config.toml", "[mcp_servers.quorvane]\nurl = \"mine\"\n");  // the block cannot be added

  ProjectDir gone;
  auto unresolvable = project_at("Gamma", gone.root);
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("DELETE FROM repo_connection WHERE project_id = ?1", unresolvable.id));
  }

  auto summary = resync_all(*t.state, 2222, true);
  EXPECT_EQ(summary.resynced, 1u);
  ASSERT_EQ(summary.warnings.size(), 2u);
  EXPECT_TRUE(summary.warnings[0].starts_with("resync Codex for project " + project.id +
                                              " failed: refusing to use \"" + p.at(".codex/config.toml").string() +
                                              "\": the server entry [mcp_servers.quorvane] cannot be added to it ("))
      << summary.warnings[0];
  EXPECT_EQ(summary.warnings[1],
            "resolve project " + unresolvable.id + " failed: registry entry not found for project: " + unresolvable.id);
  EXPECT_EQ(p.json(".mcp.json")["mcpServers"]["quorvane"]["url"], "http://127.0.0.1:2222/mcp");
}

TEST_F(ResyncTest, StartupDigestRebuildCoversEveryProjectWithAMarker) {
  ProjectDir p;
  auto project = project_at("Delta", p.root);
  install(integrations::AgentId::ClaudeCode, project, p, 1111);
  ASSERT_EQ(p.json(".quorvane/hooks/claude-session-start.json")["hookSpecificOutput"]["additionalContext"],
            integrations::hook_templates::instruction::kSessionStartPlaceholder);
  rebuild_all_session_digests(*t.state);
  EXPECT_TRUE(p.json(".quorvane/hooks/claude-session-start.json")["hookSpecificOutput"]["additionalContext"]
                  .get<std::string>()
                  .starts_with("# Quorvane Project Ground Truth"));
}

// Installs, a restart, and uninstalls sent at once: the start-up's re-sync re-runs an agent
// before its uninstall or finds it gone, so after both no agent file is back. Each round races
// the two; whatever the order, the outcome is the same.
TEST_F(ResyncTest, UninstallsAnsweredWhileTheResyncRunsAreNeverUndone) {
  ProjectDir p;
  p.put(".mcp.json", R"({"mcpServers": {"mine": {"command": "my-server"}}})");
  const testing::Tree users = testing::tree_of(p.root);
  auto project = project_at("Alpha", p.root);
  const integrations::AgentId agents[] = {integrations::AgentId::ClaudeCode, integrations::AgentId::Cursor,
                                          integrations::AgentId::Codex};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto agent : agents) install(agent, project, p, 1111);
    std::thread start_up([&] { resync_all(*t.state, 2222, false); });
    for (auto agent : agents) {
      integrations::InstallContext context{project.id, p.root, project.mcp_token, integrations::build_hooks(), 0,
                                           integrations::hook_command::default_client()};
      auto removed = integrations::run_uninstall(integrations::installer_for(agent), context);
      EXPECT_TRUE(removed) << removed.error().display();
    }
    start_up.join();
    for (auto agent : agents) EXPECT_FALSE(integrations::is_installed(agent, p.root)) << integrations::agent_text_id(agent);
    EXPECT_EQ(testing::differences(testing::tree_of(p.root), users), "");
  }
}

TEST(ResyncCompareTest, OnlyTheInstallTimeIsDisregarded) {
  const std::string a = R"({"_quorvane_managed":{"installed_at":"2025-01-01T00:00:00Z","version":1},"mcpServers":{"quorvane":{"url":"u"}}})";
  const std::string b = R"({"_quorvane_managed":{"installed_at":"2026-01-01T00:00:00Z","version":1},"mcpServers":{"quorvane":{"url":"u"}}})";
  const std::string c = R"({"_quorvane_managed":{"installed_at":"2026-01-01T00:00:00Z","version":1},"mcpServers":{"quorvane":{"url":"v"}}})";
  const std::string old_place = R"({"mcpServers":{"_quorvane_managed":{"installed_at":"x","version":1},"quorvane":{"url":"u"}}})";
  EXPECT_TRUE(same_config(a, b));
  EXPECT_FALSE(same_config(b, c));
  EXPECT_FALSE(same_config(old_place, a));  // moving the marker out is a real change
  EXPECT_TRUE(same_config(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_config(std::nullopt, a));
  EXPECT_FALSE(same_config(std::string("x = 1\n"), std::string("x = 2\n")));
}

}  // namespace
}  // namespace quorvane::workflows::resync
