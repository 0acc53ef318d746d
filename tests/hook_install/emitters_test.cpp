// The five native hook emitters: golden texts, the round trip of install and uninstall, what
// stays the user's, escaping, and the refusals that leave a file alone. Every text is read back
// with a real JSON or TOML parser.
#include "hook_install/emitters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <optional>
#include <string>
#include <vector>

#include "hook_install/emitters/claude_code.h"
#include "hook_install/emitters/codex.h"
#include "integrations/hook_command.h"
#include "support/agent_formats.h"

namespace quorvane::hook_install::emitters {
namespace {

using db::hook::Hook;
using nlohmann::json;

const EmitContext kContext{"p1", "/work/project", "/opt/q/binaries/quorvane-hook"};
const std::string kGuard = "/opt/q/guard.sh --strict";

Hook record(std::string trigger, std::string action, std::optional<std::string> tool_filter = std::nullopt,
            bool active = true) {
  Hook hook;
  hook.id = "h-" + action;
  hook.project_id = "p1";
  hook.name = "n";
  hook.trigger_event = std::move(trigger);
  hook.action = std::move(action);
  hook.tool_filter = std::move(tool_filter);
  hook.active = active;
  return hook;
}

std::string emit(AgentId agent, const std::vector<Hook>& hooks, std::string_view existing) {
  auto emitted = dispatch(agent, hooks, existing, kContext);
  EXPECT_TRUE(emitted) << agent_id_name(agent) << ": " << emitted.error().display();
  return emitted ? emitted->merged_content : std::string();
}

std::string emit_error(AgentId agent, const std::vector<Hook>& hooks, std::string_view existing) {
  auto emitted = dispatch(agent, hooks, existing, kContext);
  EXPECT_FALSE(emitted) << agent_id_name(agent) << " accepted: " << existing;
  if (emitted) return {};
  EXPECT_EQ(emitted.error().kind(), ErrorKind::Other);
  return emitted.error().message();
}

// What the agent would reject or ignore in a JSON file written for it.
std::vector<std::string> format_problems(AgentId agent, const json& doc) {
  switch (agent) {
    case AgentId::ClaudeCode: return testing::agent_formats::claude_settings_problems(doc);
    case AgentId::Cursor: return testing::agent_formats::cursor_hooks_problems(doc);
    case AgentId::Gemini: return testing::agent_formats::gemini_settings_problems(doc);
    default: return {};
  }
}

toml::table parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    ADD_FAILURE() << "not TOML: " << error.description() << "\n" << text;
    return {};
  }
}

TEST(AgentIdTest, OnlyTheFiveExactIdsAreAgents) {
  for (AgentId agent : kAllAgents) EXPECT_EQ(agent_id_from_str(agent_id_name(agent)), agent);
  EXPECT_EQ(agent_id_from_str("claude-code"), AgentId::ClaudeCode);
  for (std::string_view text : {"Codex", "claude_code", " cursor", "gemini ", "", "ANTIGRAVITY"}) {
    EXPECT_EQ(agent_id_from_str(text), std::nullopt) << text;
  }
}

TEST(EmitterContractTest, EveryEmitterTargetsItsOwnFileWhateverItIsGiven) {
  struct Row {
    AgentId agent;
    std::string relative;
    ConfigFormat format;
    std::string format_text;
    bool best_effort;
  };
  const std::vector<Row> rows = {
      {AgentId::ClaudeCode, ".claude/settings.json", ConfigFormat::Json, "json", false},
      {AgentId::Codex, ".codex/config.toml", ConfigFormat::Toml, "toml", false},
      {AgentId::Cursor, ".cursor/hooks.json", ConfigFormat::Json, "json", false},
      {AgentId::Gemini, ".gemini/settings.json", ConfigFormat::Json, "json", false},
      {AgentId::Antigravity, "AGENTS.md", ConfigFormat::Markdown, "markdown", true},
  };
  const std::vector<std::vector<Hook>> inputs = {{}, {record("stop", "x")}, {record("stop", "x", {}, false)}};
  for (const auto& row : rows) {
    for (const auto& hooks : inputs) {
      auto emitted = dispatch(row.agent, hooks, "", kContext);
      ASSERT_TRUE(emitted) << row.relative;
      EXPECT_EQ(emitted->file_path, kContext.project_root / row.relative);
      EXPECT_EQ(emitted->format, row.format);
      EXPECT_EQ(format_name(emitted->format), row.format_text);
      EXPECT_EQ(emitted->best_effort, row.best_effort);
      // Only the steps block can leave nothing at all behind.
      EXPECT_EQ(emitted->merged_content.empty(), row.agent == AgentId::Antigravity && !any_active(hooks))
          << row.relative;
    }
  }
}

TEST(EmitterGoldenTest, OneShellExecutionRecordIntoNoFile) {
  struct Golden {
    AgentId agent;
    std::string text;
  };
  const std::vector<Golden> goldens = {
      {AgentId::ClaudeCode,
       "{\n"
       "  \"hooks\": {\n"
       "    \"PreToolUse\": [\n"
       "      {\n"
       "        \"_quorvane\": true,\n"
       "        \"hooks\": [\n"
       "          {\n"
       "            \"command\": \"/opt/q/guard.sh --strict\",\n"
       "            \"type\": \"command\"\n"
       "          }\n"
       "        ],\n"
       "        \"matcher\": \"Bash\"\n"
       "      }\n"
       "    ]\n"
       "  }\n"
       "}"},
      {AgentId::Codex,
       "[features]\n"
       "codex_hooks = true\n"
       "\n"
       "# quorvane:start\n"
       "[[hooks.PreToolUse]]\n"
       "matcher = \"^Bash$\"\n"
       "[[hooks.PreToolUse.hooks]]\n"
       "type = \"command\"\n"
       "command = \"/opt/q/guard.sh --strict\"\n"
       "\n"
       "# quorvane:end\n"},
      // The hook client's own entries come with any active record.
      {AgentId::Cursor,
       "{\n"
       "  \"hooks\": {\n"
       "    \"beforeShellExecution\": [\n"
       "      {\n"
       "        \"_quorvane\": true,\n"
       "        \"command\": \"/opt/q/guard.sh --strict\",\n"
       "        \"type\": \"command\"\n"
       "      }\n"
       "    ],\n"
       "    \"postToolUse\": [\n"
       "      {\n"
       "        \"_quorvane\": true,\n"
       "        \"command\": \"'/opt/q/binaries/quorvane-hook' cursor post-tool-use 'p1'\",\n"
       "        \"type\": \"command\"\n"
       "      }\n"
       "    ],\n"
       "    \"sessionStart\": [\n"
       "      {\n"
       "        \"_quorvane\": true,\n"
       "        \"command\": \"'/opt/q/binaries/quorvane-hook' cursor session-start 'p1'\",\n"
       "        \"type\": \"command\"\n"
       "      }\n"
       "    ]\n"
       "  },\n"
       "  \"version\": 1\n"
       "}"},
      {AgentId::Gemini,
       "{\n"
       "  \"hooks\": {\n"
       "    \"AfterTool\": [\n"
       "      {\n"
       "        \"_quorvane\": true,\n"
       "        \"hooks\": [\n"
       "          {\n"
       "            \"command\": \"'/opt/q/binaries/quorvane-hook' gemini post-tool-use 'p1'\",\n"
       "            \"type\": \"command\"\n"
       "          }\n"
       "        ],\n"
       "        \"matcher\": \"read_file|write_file|replace\"\n"
       "      }\n"
       "    ],\n"
       "    \"BeforeTool\": [\n"
       "      {\n"
       "        \"_quorvane\": true,\n"
       "        \"hooks\": [\n"
       "          {\n"
       "            \"command\": \"/opt/q/guard.sh --strict\",\n"
       "            \"type\": \"command\"\n"
       "          }\n"
       "        ],\n"
       "        \"matcher\": \"run_shell_command\"\n"
       "      }\n"
       "    ],\n"
       "    \"SessionStart\": [\n"
       "      {\n"
       "        \"_quorvane\": true,\n"
       "        \"hooks\": [\n"
       "          {\n"
       "            \"command\": \"'/opt/q/binaries/quorvane-hook' gemini session-start 'p1'\",\n"
       "            \"type\": \"command\"\n"
       "          }\n"
       "        ]\n"
       "      }\n"
       "    ]\n"
       "  }\n"
       "}"},
      {AgentId::Antigravity,
       "<!-- quorvane:start -->\n"
       "## Quorvane Project Governance\n"
       "\n"
       "For every task in this project:\n"
       "\n"
       "1. Call `quorvane_declare_intent` (via the Quorvane MCP) with the user's prompt.\n"
       "2. Before changing a file, call `quorvane_check_constraint` with `file:` and its path, and follow the rules, "
       "specs and standards it returns.\n"
       "3. Only then produce code or take actions.\n"
       "<!-- quorvane:end -->\n"},
  };
  const std::vector<Hook> hooks = {record("pre_shell_execution", kGuard)};
  for (const auto& golden : goldens) {
    const std::string text = emit(golden.agent, hooks, "");
    EXPECT_EQ(text, golden.text) << agent_id_name(golden.agent);
    if (golden.agent == AgentId::Codex) {
      toml::table doc = parse_toml(text);
      EXPECT_EQ(doc["features"]["codex_hooks"].value<bool>(), true);
      EXPECT_EQ(doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"].value<std::string>(), kGuard);
    } else if (agent_format(golden.agent) == ConfigFormat::Json) {
      const json doc = json::parse(text, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << text;
      EXPECT_THAT(format_problems(golden.agent, doc), ::testing::IsEmpty()) << text;
    }
  }
}

// What a user had before the application came, per agent, with CRLF line ends.
std::string user_file(AgentId agent) {
  switch (agent) {
    case AgentId::ClaudeCode:
      return "{\r\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]},\r\n  \"env\": {\"B\": \"2\", \"A\": \"1\"},\r\n"
             "  \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"./mine.sh\"}]}]}\r\n}\r\n";
    case AgentId::Codex:
      return "model = \"x\"\r\n\r\n[mcp_servers.other]\r\ncommand = \"other\"\r\n";
    case AgentId::Cursor:
      return "{\"version\": 1, \"hooks\": {\"stop\": [{\"command\": \"./mine.sh\"}]}, \"note\": 3}\r\n";
    case AgentId::Gemini:
      return "{\"theme\": \"dark\", \"hooks\": {\"AfterAgent\": [{\"hooks\": [{\"type\": \"command\", "
             "\"command\": \"./mine.sh\"}]}]}}";
    case AgentId::Antigravity:
      return "# Agents\r\n\r\nBe kind.\r\n\r\nWrite tests.\r\n\r\n\r\n";
  }
  return {};
}

TEST(EmitterRoundTripTest, InstallTwiceIsStableAndUninstallGivesTheUserBack) {
  const std::vector<Hook> hooks = {record("pre_shell_execution", kGuard), record("stop", "/opt/q/stop.sh"),
                                   record("session_start", "/opt/q/start.sh", "startup")};
  for (AgentId agent : kAllAgents) {
    SCOPED_TRACE(agent_id_name(agent));
    const std::string original = user_file(agent);
    const std::string once = emit(agent, hooks, original);
    EXPECT_EQ(emit(agent, hooks, once), once);
    if (agent == AgentId::Antigravity) {
      // AGENTS.md keeps the user's line ends, and what is added follows them.
      EXPECT_TRUE(once.starts_with("# Agents\r\n\r\nBe kind.\r\n\r\nWrite tests.\r\n\r\n")) << once;
      for (std::size_t at = once.find('\n'); at != std::string::npos; at = once.find('\n', at + 1)) {
        EXPECT_EQ(once[at - 1], '\r') << at;
      }
    } else {
      EXPECT_EQ(once.find('\r'), std::string::npos);
    }

    const std::string removed = emit(agent, {}, once);
    // Uninstalling the installed text and uninstalling the untouched file agree: nothing of ours
    // is left, nothing of the user's is lost (Codex keeps the feature flag, checked below).
    if (agent != AgentId::Codex) {
      EXPECT_EQ(removed, emit(agent, {}, original));
    }
    EXPECT_EQ(removed.find("/opt/q/"), std::string::npos) << removed;
    EXPECT_EQ(removed.find("quorvane:start"), std::string::npos) << removed;
    if (agent_format(agent) == ConfigFormat::Json) {
      json before = json::parse(original);
      json after = json::parse(removed);
      for (auto& [key, value] : before.items()) EXPECT_EQ(after[key], value) << key;
    }
  }
}

TEST(EmitterRoundTripTest, WhatStaysAfterUninstall) {
  const std::vector<Hook> hooks = {record("pre_shell_execution", kGuard)};
  // Codex keeps the feature flag and the user's keys where they were.
  toml::table codex = parse_toml(emit(AgentId::Codex, {}, emit(AgentId::Codex, hooks, user_file(AgentId::Codex))));
  EXPECT_EQ(codex["model"].value<std::string>(), "x");
  EXPECT_EQ(codex["mcp_servers"]["other"]["command"].value<std::string>(), "other");
  EXPECT_EQ(codex["features"]["codex_hooks"].value<bool>(), true);
  EXPECT_FALSE(codex.contains("hooks"));

  // The steps block alone: nothing is left, so the file is to go; beside the user's text the
  // user's text stays with one final line feed.
  EXPECT_EQ(emit(AgentId::Antigravity, {}, emit(AgentId::Antigravity, hooks, "")), "");
  EXPECT_EQ(emit(AgentId::Antigravity, {}, emit(AgentId::Antigravity, hooks, user_file(AgentId::Antigravity))),
            "# Agents\r\n\r\nBe kind.\r\n\r\nWrite tests.\r\n");
  std::string block_crlf;
  for (char c : emit(AgentId::Antigravity, hooks, "")) block_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(emit(AgentId::Antigravity, hooks, user_file(AgentId::Antigravity)),
            "# Agents\r\n\r\nBe kind.\r\n\r\nWrite tests.\r\n\r\n" + block_crlf);
  // Line ends of every kind stay as the user wrote them, a lone or doubled CR included.
  const std::string mixed = "a\r\r\nb\nc\rd\r\n";
  EXPECT_EQ(emit(AgentId::Antigravity, {}, emit(AgentId::Antigravity, hooks, mixed)), mixed);
  EXPECT_EQ(emit(AgentId::Antigravity, hooks, "x\n"), "x\n\n" + emit(AgentId::Antigravity, hooks, ""));

  // Claude Code: only entries marked as ours go; another installer's context hooks stay.
  json other_installer = {{"_quorvane_managed", true},
                          {"hooks", {{{"type", "command"}, {"command", "~/.quorvane/hooks/quorvane-hook start"}}}}};
  json settings = {{"hooks", {{"SessionStart", {other_installer}}}}};
  json installed = json::parse(emit(AgentId::ClaudeCode, hooks, settings.dump()));
  EXPECT_EQ(installed["hooks"]["SessionStart"], json::array({other_installer}));
  json removed = json::parse(emit(AgentId::ClaudeCode, {}, installed.dump()));
  EXPECT_EQ(removed, (json{{"hooks", {{"SessionStart", {other_installer}}}}}));
}

TEST(EmitterEscapingTest, AwkwardActionsSurviveEveryFormat) {
  const std::string action = "say \"hi\" C:\\tmp\nnext\x1b[0m\ttab";
  const std::vector<Hook> hooks = {record("pre_tool_use", action, "Edit|\"Write\"")};

  const std::string codex_text = emit(AgentId::Codex, hooks, "");
  EXPECT_NE(codex_text.find("command = \"say \\\"hi\\\" C:\\\\tmp\\nnext\\u001B[0m\\ttab\"\n"), std::string::npos)
      << codex_text;
  toml::table codex = parse_toml(codex_text);
  EXPECT_EQ(codex["hooks"]["PreToolUse"][0]["hooks"][0]["command"].value<std::string>(), action);
  EXPECT_EQ(codex["hooks"]["PreToolUse"][0]["matcher"].value<std::string>(), "Edit|\"Write\"");

  json claude = json::parse(emit(AgentId::ClaudeCode, hooks, ""));
  EXPECT_EQ(claude["hooks"]["PreToolUse"][0]["hooks"][0]["command"], action);
  json cursor = json::parse(emit(AgentId::Cursor, hooks, ""));
  EXPECT_EQ(cursor["hooks"]["preToolUse"][0]["command"], action);
  EXPECT_EQ(cursor["hooks"]["preToolUse"][0]["matcher"], "Edit|\"Write\"");
  json gemini = json::parse(emit(AgentId::Gemini, hooks, ""));
  EXPECT_EQ(gemini["hooks"]["BeforeTool"][0]["hooks"][0]["command"], action);
}

TEST(CodexEmitterTest, FeatureFlagLandsWhereTheUsersKeysKeepTheirMeaning) {
  struct Case {
    std::string label;
    std::string existing;
  };
  const std::vector<Case> cases = {
      {"top-level keys first", "model = \"x\"\napproval = \"never\"\n"},
      {"features without the flag", "model = \"x\"\n[features]\nweb_search = true\n\n[profiles.a]\nmodel = \"y\"\n"},
      {"flag switched off", "model = \"x\"\n[features]\ncodex_hooks = false\nweb_search = true\n"},
      {"flag already on", "model = \"x\"\n[features]\ncodex_hooks = true\n"},
      {"features after other tables", "model = \"x\"\n[tui]\nx = 1\n[features] # mine\nweb_search = true\n"},
  };
  const std::vector<Hook> hooks = {record("stop", "/opt/q/stop.sh")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = emit(AgentId::Codex, hooks, c.existing);
    toml::table doc = parse_toml(text);
    EXPECT_EQ(doc["model"].value<std::string>(), "x");
    EXPECT_EQ(doc["features"]["codex_hooks"].value<bool>(), true);
    EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"].value<std::string>(), "/opt/q/stop.sh");
    toml::table before = parse_toml(c.existing);
    if (auto web = before["features"]["web_search"].value<bool>()) {
      EXPECT_EQ(doc["features"]["web_search"].value<bool>(), web);
    }
    EXPECT_EQ(emit(AgentId::Codex, hooks, text), text);
  }
}

TEST(CodexEmitterTest, BlockFollowsTheRecordsAndTheirEvents) {
  const std::vector<Hook> hooks = {record("pre_compact", "/c.sh"), record("stop", "/s.sh", ""),
                                   record("post_tool_use", "/off.sh", std::nullopt, false)};
  EXPECT_EQ(codex::build_hooks_block({record("pre_compact", "/c.sh")}), "# quorvane:start\n# quorvane:end\n");
  EXPECT_EQ(codex::build_hooks_block(hooks),
            "# quorvane:start\n[[hooks.Stop]]\nmatcher = \"\"\n[[hooks.Stop.hooks]]\ntype = \"command\"\n"
            "command = \"/s.sh\"\n\n# quorvane:end\n");
  // Only a record Codex has no event for: the flag and an empty block still go in.
  toml::table doc = parse_toml(emit(AgentId::Codex, {record("pre_compact", "/c.sh")}, ""));
  EXPECT_EQ(doc["features"]["codex_hooks"].value<bool>(), true);
  EXPECT_EQ(emit(AgentId::Codex, {}, "# quorvane:start\n[[hooks.Stop]]\n# quorvane:end\n"), "\n");
}

TEST(CodexEmitterTest, AFileCodexCouldNotLoadIsNeverProduced) {
  // The user's own `hooks` key clashes with the block's tables.
  const std::string message = emit_error(AgentId::Codex, {record("stop", "/s.sh")}, "hooks = \"mine\"\n");
  EXPECT_TRUE(message.starts_with("merged Codex TOML does not parse: ")) << message;
}

TEST(FencedBlockTest, MarkersThatDoNotPairUpAreRefused) {
  struct Case {
    AgentId agent;
    std::string existing;
    std::string message;
  };
  const std::string kFix = "; refusing to strip \u2014 fix the file manually";
  const std::vector<Case> cases = {
      {AgentId::Codex, "# quorvane:start\n# quorvane:start\n# quorvane:end\n",
       "Codex config has nested or unterminated '# quorvane:start' fences" + kFix},
      {AgentId::Codex, "a = 1\n  # quorvane:end  \n", "Codex config has unmatched '# quorvane:end' fence" + kFix},
      {AgentId::Codex, "a = 1\n# quorvane:start\n", "Codex config has unterminated '# quorvane:start' fence" + kFix},
      {AgentId::Antigravity, "<!-- quorvane:start -->\n<!-- quorvane:start -->\n<!-- quorvane:end -->\n",
       "Antigravity AGENTS.md has nested or unterminated '<!-- quorvane:start -->' fences" + kFix},
      {AgentId::Antigravity, "text\n<!-- quorvane:end -->\n",
       "Antigravity AGENTS.md has unmatched '<!-- quorvane:end -->' fence" + kFix},
      {AgentId::Antigravity, "text\n\t<!-- quorvane:start -->\nrest\n",
       "Antigravity AGENTS.md has unterminated '<!-- quorvane:start -->' fence" + kFix},
  };
  for (const auto& c : cases) {
    for (const auto& hooks : {std::vector<Hook>{}, std::vector<Hook>{record("stop", "/s.sh")}}) {
      EXPECT_EQ(emit_error(c.agent, hooks, c.existing), c.message) << c.existing;
    }
  }
  // A marker with more text on its line is an ordinary line; indented markers count.
  EXPECT_EQ(emit(AgentId::Antigravity, {}, "<!-- quorvane:start --> not a marker\n  <!-- quorvane:start -->\nx\n"
                                           "<!-- quorvane:end -->  \nkeep\n"),
            "<!-- quorvane:start --> not a marker\nkeep\n");
}

TEST(EmitterParseTest, TargetsThatDoNotParseAreRefused) {
  struct Case {
    AgentId agent;
    std::string existing;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {AgentId::ClaudeCode, "{\"hooks\": {},}", "parse existing CC settings JSON: "},
      {AgentId::ClaudeCode, "{\"env\": 1, \"env\": 2}", "parse existing CC settings JSON: duplicate field `env`"},
      {AgentId::Cursor, "{version: 1}", "parse existing Cursor hooks JSON: "},
      {AgentId::Gemini, "[1,", "parse existing Gemini settings JSON: "},
      {AgentId::Codex, "model =\n", "parse existing Codex TOML: "},
      {AgentId::Gemini, std::string(100, '[') + std::string(100, ']'),
       "parse existing Gemini settings JSON: JSON nested deeper than 64 levels"},
      // Input on which the TOML reader's own assertions would fire: a plain parse error.
      {AgentId::Codex, "[`", "parse existing Codex TOML: "},
      {AgentId::Codex, "a = 1\n[\x01]\n", "parse existing Codex TOML: "},
  };
  for (const auto& c : cases) {
    const std::string message = emit_error(c.agent, {record("stop", "/s.sh")}, c.existing);
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
  }
}

// A document whose root or "hooks" member is not an object would be replaced whole: the user's
// content is refused instead of lost, for installs and uninstalls alike.
TEST(JsonEmitterTest, ShapesThatWouldLoseTheUsersContentAreRefused) {
  struct Case {
    AgentId agent;
    std::string existing;
    std::string message;
  };
  const std::vector<Case> cases = {
      {AgentId::ClaudeCode, "[1, 2]", "refusing to rewrite CC settings JSON: its root is not an object"},
      {AgentId::ClaudeCode, "{\"hooks\": [1]}", "refusing to rewrite CC settings JSON: its \"hooks\" member is not an object"},
      {AgentId::Cursor, "\"text\"", "refusing to rewrite Cursor hooks JSON: its root is not an object"},
      {AgentId::Cursor, "{\"version\": 1, \"hooks\": 3}",
       "refusing to rewrite Cursor hooks JSON: its \"hooks\" member is not an object"},
      {AgentId::Gemini, "null", "refusing to rewrite Gemini settings JSON: its root is not an object"},
      {AgentId::Gemini, "{\"hooks\": \"x\"}", "refusing to rewrite Gemini settings JSON: its \"hooks\" member is not an object"},
  };
  for (const auto& c : cases) {
    for (const auto& hooks : {std::vector<Hook>{}, std::vector<Hook>{record("stop", "/s.sh")}}) {
      EXPECT_EQ(emit_error(c.agent, hooks, c.existing), c.message) << c.existing;
    }
  }
}

TEST(ClaudeCodeEmitterTest, RenderingRules) {
  json user_stop = {{"hooks", {{{"type", "command"}, {"command", "/opt/q/stop.sh"}}}}};
  json marked_false = {{"_quorvane", false}, {"hooks", {{{"type", "command"}, {"command", "./x.sh"}}}}};
  json existing = {{"hooks", {{"Stop", {user_stop}}, {"PreCompact", json::array()}, {"PostToolUse", {marked_false}},
                              {"UserPromptSubmit", {{"not", "an array"}}}}}};
  const std::vector<Hook> hooks = {
      record("stop", "/opt/q/stop.sh"),                      // the user already runs it
      record("pre_tool_use", "/a.sh", "Edit"),               //
      record("pre_tool_use", "/a.sh", "Write"),              // same command again: one entry
      record("pre_shell_execution", "/b.sh", ""),            // an empty filter is the matcher
      record("pre_compact", "/c.sh", std::nullopt, false),   // inactive
      record("teleport", "/d.sh"),                           // no such event
      record("user_prompt_submit", "/e.sh"),                 // not an array there
  };
  json out = json::parse(emit(AgentId::ClaudeCode, hooks, existing.dump()));
  EXPECT_EQ(out["hooks"]["Stop"], json::array({user_stop}));
  EXPECT_EQ(out["hooks"]["PostToolUse"], json::array({marked_false}));
  EXPECT_EQ(out["hooks"]["UserPromptSubmit"], existing["hooks"]["UserPromptSubmit"]);
  EXPECT_FALSE(out["hooks"].contains("PreCompact"));
  ASSERT_EQ(out["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(out["hooks"]["PreToolUse"][0]["matcher"], "Edit");
  EXPECT_EQ(out["hooks"]["PreToolUse"][1]["matcher"], "");
  EXPECT_EQ(out["hooks"]["PreToolUse"][1]["hooks"][0]["command"], "/b.sh");

  EXPECT_EQ(emit(AgentId::ClaudeCode, {}, "  \n"), "{\n  \"hooks\": {}\n}");
  EXPECT_EQ(claude_code::strip_quorvane_entries(json::array({1, json{{"_quorvane", true}}, json{{"_quorvane", "true"}}})),
            json::array({1, json{{"_quorvane", "true"}}}));
}

TEST(JsonEmitterTest, CursorAndGeminiAddAnEntryPerRecord) {
  const std::vector<Hook> hooks = {record("pre_tool_use", "/a.sh"), record("pre_shell_execution", "/a.sh"),
                                   record("stop", "/s.sh"), record("user_prompt_submit", "/u.sh")};
  json gemini = json::parse(emit(AgentId::Gemini, hooks, "{\"hooks\": {\"BeforeTool\": [{\"x\": 1}]}}"));
  ASSERT_EQ(gemini["hooks"]["BeforeTool"].size(), 3u);
  EXPECT_EQ(gemini["hooks"]["BeforeTool"][0], (json{{"x", 1}}));
  EXPECT_FALSE(gemini["hooks"]["BeforeTool"][1].contains("matcher"));
  EXPECT_EQ(gemini["hooks"]["BeforeTool"][2]["matcher"], "run_shell_command");
  EXPECT_EQ(gemini["hooks"]["AfterAgent"][0]["hooks"][0]["command"], "/s.sh");
  EXPECT_EQ(gemini["hooks"]["BeforeAgent"][0]["hooks"][0]["command"], "/u.sh");

  json cursor = json::parse(emit(AgentId::Cursor, hooks, "{\"version\": 2, \"hooks\": {\"stop\": {\"mine\": 1}}}"));
  EXPECT_EQ(cursor["version"], 2);
  EXPECT_EQ(cursor["hooks"]["stop"], (json{{"mine", 1}}));
  EXPECT_EQ(cursor["hooks"]["preToolUse"].size(), 1u);
  EXPECT_EQ(cursor["hooks"]["beforeShellExecution"][0], (json{{"_quorvane", true}, {"command", "/a.sh"}, {"type", "command"}}));
  EXPECT_EQ(cursor["hooks"]["beforeSubmitPrompt"][0]["command"], "/u.sh");
}

// Cursor and Gemini take a file's context from a hook only after the tool and at the session
// start: while any record is active, the hook client runs there, after the user's entries and
// the records'. With no active record (an uninstall) nothing of it stays.
TEST(JsonEmitterTest, CursorAndGeminiRunTheHookClientWhileAnyRecordIsActive) {
  const std::string client = "'/opt/q/binaries/quorvane-hook'";
  struct Case {
    AgentId agent;
    std::string existing;
    std::string event;
    std::string client_event;
  };
  const Case cases[] = {
      {AgentId::Cursor, R"({"version":1,"hooks":{"postToolUse":[{"command":"./mine.sh"}]}})", "postToolUse", "post-tool-use"},
      {AgentId::Cursor, "", "sessionStart", "session-start"},
      {AgentId::Gemini, R"({"hooks":{"AfterTool":[{"hooks":[{"type":"command","command":"./mine.sh"}]}]}})", "AfterTool",
       "post-tool-use"},
      {AgentId::Gemini, "", "SessionStart", "session-start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(agent_id_name(c.agent)) + " " + c.event);
    const std::string expected_command =
        client + " " + std::string(agent_id_name(c.agent)) + " " + c.client_event + " 'p1'";
    auto command_of = [&](const json& entry) {
      return c.agent == AgentId::Cursor ? entry["command"] : entry["hooks"][0]["command"];
    };
    const json installed = json::parse(emit(c.agent, {record("stop", "/r.sh")}, c.existing));
    EXPECT_THAT(format_problems(c.agent, installed), ::testing::IsEmpty()) << installed;
    const json& entries = installed["hooks"][c.event];
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(command_of(entries.back()), expected_command);
    EXPECT_EQ(entries.back()["_quorvane"], true);
    if (!c.existing.empty()) {
      EXPECT_EQ(command_of(entries.front()), "./mine.sh");
    }

    const json inactive = json::parse(emit(c.agent, {record("stop", "/r.sh", std::nullopt, false)}, c.existing));
    EXPECT_EQ(inactive.dump().find("quorvane-hook"), std::string::npos) << inactive;
    const json removed = json::parse(emit(c.agent, {}, installed.dump()));
    EXPECT_EQ(removed.dump().find("quorvane-hook"), std::string::npos) << removed;
  }
  // The matcher names Gemini's file tools, whose inputs name the file.
  const json gemini = json::parse(emit(AgentId::Gemini, {record("stop", "/s.sh")}, ""));
  EXPECT_EQ(gemini["hooks"]["AfterTool"][0]["matcher"], "read_file|write_file|replace");
  EXPECT_FALSE(gemini["hooks"]["SessionStart"][0].contains("matcher"));
}

// `${QUORVANE_HOOK_BIN}` in a record stands for the hook client: written, it is the client's
// path, quoted for the agent's shell, in every format.
TEST(EmitterHookBinTest, TheVariableBecomesTheQuotedClientPath) {
  const EmitContext context{"p1", "/work/project", "/opt/my q's/binaries/quorvane-hook"};
  const std::string written = "'/opt/my q'\\''s/binaries/quorvane-hook' --event=stop x";
  const std::vector<Hook> hooks = {record("stop", "${QUORVANE_HOOK_BIN} --event=stop x")};
  EXPECT_EQ(resolve_action("${QUORVANE_HOOK_BIN} --event=stop x", context), written);
  EXPECT_EQ(resolve_action("a ${QUORVANE_HOOK_BIN} b ${QUORVANE_HOOK_BIN}", context),
            "a '/opt/my q'\\''s/binaries/quorvane-hook' b '/opt/my q'\\''s/binaries/quorvane-hook'");
  EXPECT_EQ(resolve_action("$QUORVANE_HOOK_BIN ${OTHER}", context), "$QUORVANE_HOOK_BIN ${OTHER}");

  auto emitted = [&](AgentId agent) { return dispatch(agent, hooks, "", context)->merged_content; };
  EXPECT_EQ(json::parse(emitted(AgentId::ClaudeCode))["hooks"]["Stop"][0]["hooks"][0]["command"], written);
  EXPECT_EQ(json::parse(emitted(AgentId::Cursor))["hooks"]["stop"][0]["command"], written);
  EXPECT_EQ(json::parse(emitted(AgentId::Gemini))["hooks"]["AfterAgent"][0]["hooks"][0]["command"], written);
  EXPECT_EQ(parse_toml(emitted(AgentId::Codex))["hooks"]["Stop"][0]["hooks"][0]["command"].value<std::string>(), written);
  // The same command written by hand is the same command: no second entry.
  const json settings = {{"hooks", {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", written}}}}}}}}}};
  EXPECT_EQ(json::parse(dispatch(AgentId::ClaudeCode, hooks, settings.dump(), context)->merged_content)["hooks"]["Stop"].size(),
            1u);
  // Without a known client the bare name stands in, found on the agent's PATH.
  const EmitContext bare{"p1", "/work/project", ""};
  EXPECT_EQ(resolve_action("${QUORVANE_HOOK_BIN} x", bare), "'quorvane-hook' x");
}

}  // namespace
}  // namespace quorvane::hook_install::emitters
