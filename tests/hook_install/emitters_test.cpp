// The five native hook emitters: golden texts, the round trip of install and uninstall, what
// stays the user's, escaping, and the refusals that leave a file alone. Every text is read back
// with a real JSON or TOML parser.
#include "hook_install/emitters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    case AgentId::Codex: return testing::agent_formats::codex_hooks_problems(doc);
    default: return {};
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
      {AgentId::Codex, ".codex/hooks.json", ConfigFormat::Json, "json", false},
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
      // Codex's hooks live in .codex/hooks.json only ("If a single layer contains both hooks.json
      // and inline [hooks], Codex loads both and warns. Prefer one representation per layer."); it
      // ignores unknown members of a group, such as the marker.
      {AgentId::Codex,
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
       "        \"matcher\": \"^Bash$\"\n"
       "      }\n"
       "    ]\n"
       "  }\n"
       "}"},
      // The hook client's own entries come only when the context asks for them.
      {AgentId::Cursor,
       "{\n"
       "  \"hooks\": {\n"
       "    \"beforeShellExecution\": [\n"
       "      {\n"
       "        \"_quorvane\": true,\n"
       "        \"command\": \"/opt/q/guard.sh --strict\",\n"
       "        \"type\": \"command\"\n"
       "      }\n"
       "    ]\n"
       "  },\n"
       "  \"version\": 1\n"
       "}"},
      {AgentId::Gemini,
       "{\n"
       "  \"hooks\": {\n"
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
    if (agent_format(golden.agent) == ConfigFormat::Json) {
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
      return "{\"description\": \"mine\", \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", "
             "\"command\": \"./mine.sh\"}]}]}}\r\n";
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
    // is left, nothing of the user's is lost (AGENTS.md: its bytes, trailing blank lines too).
    EXPECT_EQ(removed, emit(agent, {}, original));
    if (agent == AgentId::Antigravity) {
      EXPECT_EQ(removed, original);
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
  // Codex keeps the user's members and hooks, and the agent installer's entries.
  json codex_file = json::parse(user_file(AgentId::Codex));
  codex_file["hooks"]["SessionStart"] = {{{"hooks", {{{"type", "command"}, {"command", "x quorvane-hook y"}}}}}};
  json codex = json::parse(emit(AgentId::Codex, {}, emit(AgentId::Codex, hooks, codex_file.dump())));
  EXPECT_EQ(codex, codex_file);

  // The steps block alone: nothing is left, so the file is to go; beside the user's text the
  // user's text stays as it was, its trailing blank lines included.
  EXPECT_EQ(emit(AgentId::Antigravity, {}, emit(AgentId::Antigravity, hooks, "")), "");
  EXPECT_EQ(emit(AgentId::Antigravity, {}, emit(AgentId::Antigravity, hooks, user_file(AgentId::Antigravity))),
            user_file(AgentId::Antigravity));
  std::string block_crlf;
  for (char c : emit(AgentId::Antigravity, hooks, "")) block_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(emit(AgentId::Antigravity, hooks, user_file(AgentId::Antigravity)),
            user_file(AgentId::Antigravity) + "\r\n" + block_crlf);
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

// AGENTS.md as users leave it: lone CRs (on a marker line too), CR LF, no final line end,
// trailing blank lines. An install puts one line end and the block after the user's bytes, a
// second install writes the same bytes, and the uninstall gives back exactly what was there
// before (an earlier block taken out), or nothing when that was only white space.
TEST(EmitterRoundTripTest, StepsBlockGivesBackTheUsersBytes) {
  const std::vector<Hook> hooks = {record("stop", "/opt/q/stop.sh")};
  const std::string block = emit(AgentId::Antigravity, hooks, "");
  std::string block_crlf;
  for (char c : block) block_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string start = "<!-- quorvane:start -->";
  const std::string end = "<!-- quorvane:end -->";
  struct Case {
    std::string name;
    std::string existing;
    std::string users;      // what the uninstall gives back
    std::string installed;  // what the install writes
  };
  const std::vector<Case> cases = {
      {"trailing blank lines", "# A\n\n\n", "# A\n\n\n", "# A\n\n\n\n" + block},
      {"no final line end", "# A", "# A", "# A\n" + block},
      {"a last line ending in a lone CR", "# A\r", "# A\r", "# A\r\n" + block},
      {"CR LF and trailing blank lines", "# A\r\n\r\n\r\n", "# A\r\n\r\n\r\n", "# A\r\n\r\n\r\n\r\n" + block_crlf},
      {"an end marker line ending in a lone CR, last in the file", "# A\n\n" + block.substr(0, block.size() - 1) + "\r",
       "# A\n", "# A\n\n" + block},
      {"a start marker line ending in a lone CR", "# A\n\n" + start + "\r\r\nsteps\n" + end + "\n\n", "# A\n\n\n",
       "# A\n\n\n\n" + block},
      {"markers on one line, parted by a lone CR (one ordinary line)", start + "\r" + end + "\n",
       start + "\r" + end + "\n", start + "\r" + end + "\n\n" + block},
      {"the block between the user's lines", "a\n" + block + "b\n\n", "a\nb\n\n", "a\nb\n\n\n" + block},
      {"an earlier version's layout", "# A\n\n" + block, "# A\n", "# A\n\n" + block},
      {"only white space", "\n\r\n \r", "", block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string installed = emit(AgentId::Antigravity, hooks, c.existing);
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(emit(AgentId::Antigravity, hooks, installed), installed);
    EXPECT_EQ(emit(AgentId::Antigravity, {}, installed), c.users);
    EXPECT_EQ(emit(AgentId::Antigravity, {}, c.existing), c.users);
  }
}

TEST(EmitterEscapingTest, AwkwardActionsSurviveEveryFormat) {
  const std::string action = "say \"hi\" C:\\tmp\nnext\x1b[0m\ttab";
  const std::vector<Hook> hooks = {record("pre_tool_use", action, "Edit|\"Write\"")};

  json codex = json::parse(emit(AgentId::Codex, hooks, ""));
  EXPECT_EQ(codex["hooks"]["PreToolUse"][0]["hooks"][0]["command"], action);
  EXPECT_EQ(codex["hooks"]["PreToolUse"][0]["matcher"], "Edit|\"Write\"");

  json claude = json::parse(emit(AgentId::ClaudeCode, hooks, ""));
  EXPECT_EQ(claude["hooks"]["PreToolUse"][0]["hooks"][0]["command"], action);
  json cursor = json::parse(emit(AgentId::Cursor, hooks, ""));
  EXPECT_EQ(cursor["hooks"]["preToolUse"][0]["command"], action);
  EXPECT_EQ(cursor["hooks"]["preToolUse"][0]["matcher"], "Edit|\"Write\"");
  json gemini = json::parse(emit(AgentId::Gemini, hooks, ""));
  EXPECT_EQ(gemini["hooks"]["BeforeTool"][0]["hooks"][0]["command"], action);
}

TEST(CodexEmitterTest, RecordsBecomeGroupsOfCodexsOwnEvents) {
  const std::vector<Hook> hooks = {record("pre_compact", "/c.sh"), record("stop", "/s.sh", ""),
                                   record("post_tool_use", "/off.sh", std::nullopt, false), record("teleport", "/t.sh")};
  const json out = json::parse(emit(AgentId::Codex, hooks, ""));
  EXPECT_THAT(format_problems(AgentId::Codex, out), ::testing::IsEmpty()) << out;
  EXPECT_EQ(out["hooks"]["PreCompact"][0]["hooks"][0]["command"], "/c.sh");
  EXPECT_EQ(out["hooks"]["Stop"][0]["matcher"], "");
  EXPECT_FALSE(out["hooks"].contains("PostToolUse"));
  EXPECT_EQ(out["hooks"].size(), 2u);
  // Codex reads the root with unknown members refused: nothing is added there.
  EXPECT_EQ(out.size(), 1u);
}

// Earlier versions wrote the records inline into config.toml: the block goes and every other
// byte stays; markers that do not pair up are refused.
TEST(CodexEmitterTest, TheInlineBlockOfEarlierVersionsIsTakenOut) {
  auto none = codex::strip_inline_block("model = \"x\"\r\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto stripped = codex::strip_inline_block(
      "model = \"x\"\r\n[features]\r\ncodex_hooks = true\r\n\r\n# quorvane:start\n[[hooks.Stop]]\n"
      "[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"/s.sh\"\n\n# quorvane:end\n");
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->value(), "model = \"x\"\r\n[features]\r\ncodex_hooks = true\r\n\r\n");
  const std::string kFix = "; refusing to strip \u2014 fix the file manually";
  const std::pair<std::string, std::string> refused[] = {
      {"# quorvane:start\n# quorvane:start\n# quorvane:end\n",
       "Codex config has nested or unterminated '# quorvane:start' fences" + kFix},
      {"a = 1\n  # quorvane:end  \n", "Codex config has unmatched '# quorvane:end' fence" + kFix},
      {"a = 1\n# quorvane:start\n", "Codex config has unterminated '# quorvane:start' fence" + kFix},
  };
  for (const auto& [text, message] : refused) {
    auto failed = codex::strip_inline_block(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().message(), message);
  }
}

TEST(FencedBlockTest, MarkersThatDoNotPairUpAreRefused) {
  struct Case {
    AgentId agent;
    std::string existing;
    std::string message;
  };
  const std::string kFix = "; refusing to strip \u2014 fix the file manually";
  const std::vector<Case> cases = {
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
      {AgentId::Codex, "{\"hooks\": {}", "parse existing Codex hooks JSON: "},
      {AgentId::Gemini, std::string(100, '[') + std::string(100, ']'),
       "parse existing Gemini settings JSON: JSON nested deeper than 64 levels"},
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
      {AgentId::Codex, "[]", "refusing to rewrite Codex hooks JSON: its root is not an object"},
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
// start: when the context asks for it (every Gemini install, a Cursor install with records or
// with the Cursor agent installed), the hook client runs there, after the user's entries and the
// records', with or without records. Otherwise (an uninstall) nothing of it stays.
TEST(JsonEmitterTest, CursorAndGeminiRunTheHookClientWhenAsked) {
  EmitContext with_client = kContext;
  with_client.client_hooks = true;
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
        integrations::hook_command::client_command(agent_id_name(c.agent), c.client_event, "p1");
    auto command_of = [&](const json& entry) {
      return c.agent == AgentId::Cursor ? entry["command"] : entry["hooks"][0]["command"];
    };
    const json installed = json::parse(dispatch(c.agent, {record("stop", "/r.sh")}, c.existing, with_client)->merged_content);
    // Without any record too.
    const json bare = json::parse(dispatch(c.agent, {}, c.existing, with_client)->merged_content);
    EXPECT_EQ(command_of(bare["hooks"][c.event].back()), expected_command);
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
  const json gemini = json::parse(dispatch(AgentId::Gemini, {}, "", with_client)->merged_content);
  EXPECT_EQ(gemini["hooks"]["AfterTool"][0]["matcher"], "read_file|write_file|replace");
  EXPECT_FALSE(gemini["hooks"]["SessionStart"][0].contains("matcher"));
}

// `${QUORVANE_HOOK_BIN}` in a record stands for the hook client: written, it is the per-user
// client's path through $HOME (the same on every machine), double-quoted for the agent's shell,
// in every format.
TEST(EmitterHookBinTest, TheVariableBecomesThePerUserClientPath) {
  const EmitContext context{"p1", "/work/project", "/opt/my q's/binaries/quorvane-hook"};
  const std::string written = "\"$HOME/.quorvane/bin/quorvane-hook\" --event=stop x";
  const std::vector<Hook> hooks = {record("stop", "${QUORVANE_HOOK_BIN} --event=stop x")};
  EXPECT_EQ(resolve_action("${QUORVANE_HOOK_BIN} --event=stop x", context), written);
  EXPECT_EQ(resolve_action("a ${QUORVANE_HOOK_BIN} b ${QUORVANE_HOOK_BIN}", context),
            "a \"$HOME/.quorvane/bin/quorvane-hook\" b \"$HOME/.quorvane/bin/quorvane-hook\"");
  EXPECT_EQ(resolve_action("$QUORVANE_HOOK_BIN ${OTHER}", context), "$QUORVANE_HOOK_BIN ${OTHER}");

  auto emitted = [&](AgentId agent) { return dispatch(agent, hooks, "", context)->merged_content; };
  EXPECT_EQ(json::parse(emitted(AgentId::ClaudeCode))["hooks"]["Stop"][0]["hooks"][0]["command"], written);
  EXPECT_EQ(json::parse(emitted(AgentId::Cursor))["hooks"]["stop"][0]["command"], written);
  EXPECT_EQ(json::parse(emitted(AgentId::Gemini))["hooks"]["AfterAgent"][0]["hooks"][0]["command"], written);
  EXPECT_EQ(json::parse(emitted(AgentId::Codex))["hooks"]["Stop"][0]["hooks"][0]["command"], written);
  // The same command written by hand is the same command: no second entry.
  const json settings = {{"hooks", {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", written}}}}}}}}}};
  EXPECT_EQ(json::parse(dispatch(AgentId::ClaudeCode, hooks, settings.dump(), context)->merged_content)["hooks"]["Stop"].size(),
            1u);
}

}  // namespace
}  // namespace quorvane::hook_install::emitters
