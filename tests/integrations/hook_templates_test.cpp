#include "integrations/hook_templates.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "api/hook_secret.h"
#include "hook/hook_client.h"
#include "integrations/envelope_seal.h"
#include "integrations/hook_command.h"
#include "project_fixture.h"
#include "support/scoped_env.h"

namespace quorvane::integrations::hook_templates {
namespace {

using test::ProjectDir;

// Runs a command line through `sh -c`, as an agent runs a hook, with nothing on its standard
// input, and returns what it printed.
std::optional<std::string> run_shell(const std::string& command) {
  FILE* pipe = ::popen(("sh -c " + hook_command::shell_quote(command) + " </dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(HookTemplatesTest, EnvelopesAreCompactSortedRawUtf8FilesInANewFolder) {
  ProjectDir p;
  auto written = file_writer::write_envelope(p.opened(), "claude", "user_prompt_submit", instruction::render_claude_envelope());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, p.at(".quorvane/hooks/claude-user-prompt-submit.json"));
  const std::string text = p.text(".quorvane/hooks/claude-user-prompt-submit.json");
  EXPECT_EQ(text, "{\"hookSpecificOutput\":{\"additionalContext\":\"" + std::string(instruction::kUserPromptInstruction) +
                      "\",\"hookEventName\":\"UserPromptSubmit\"}}");
  EXPECT_EQ(instruction::kUserPromptInstruction.size(), 583u);
  EXPECT_NE(text.find("work \xE2\x80\x94 analysis"), std::string::npos);
  EXPECT_EQ(p.mode(".quorvane/hooks/claude-user-prompt-submit.json"), 0600u);
  EXPECT_EQ(instruction::kSessionStartPlaceholder.size(), 195u);
}

// Every envelope is sealed under the user's hook secret, deterministically (the digest's rewrite
// of the same text stays the same bytes), and the hook client takes the seal for exactly that
// file and secret; without a secret the file carries no seal and is never printed.
TEST(HookTemplatesTest, EnvelopesCarryTheUsersSealWhichTheClientChecks) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  ProjectDir p;
  const std::string relative = ".quorvane/hooks/claude-user-prompt-submit.json";
  const std::string envelope = instruction::render_claude_envelope().dump();
  ASSERT_TRUE(file_writer::write_envelope(p.opened(), "claude", "user_prompt_submit", instruction::render_claude_envelope()));
  const std::string unsealed_text = p.text(relative);
  EXPECT_FALSE(p.json(relative).contains(envelope_seal::kSealMember));
  EXPECT_EQ(hook_client::unsealed(unsealed_text, "claude-user-prompt-submit.json", std::string(64, 'a')), std::nullopt);

  auto secret = api::hook_secret::ensure_hook_secret();
  ASSERT_TRUE(secret);
  ASSERT_TRUE(file_writer::write_envelope(p.opened(), "claude", "user_prompt_submit", instruction::render_claude_envelope()));
  const std::string sealed = p.text(relative);
  EXPECT_TRUE(p.json(relative).contains(envelope_seal::kSealMember)) << sealed;
  EXPECT_EQ(hook_client::unsealed(sealed, "claude-user-prompt-submit.json", *secret), envelope);
  EXPECT_EQ(hook_client::unsealed(sealed, "codex-user-prompt-submit.json", *secret), std::nullopt);
  EXPECT_EQ(hook_client::unsealed(sealed, "claude-user-prompt-submit.json", std::string(64, 'a')), std::nullopt);
  ASSERT_TRUE(file_writer::write_envelope(p.opened(), "claude", "user_prompt_submit", instruction::render_claude_envelope()));
  EXPECT_EQ(p.text(relative), sealed);
}

// The digest is written again after every graph write: the same bytes leave the file as it is
// (same inode, so no change event reaches the watcher); new bytes, or a file that lost its
// privacy, are written.
TEST(HookTemplatesTest, AnEnvelopeHoldingTheSameBytesIsNotWrittenAgain) {
  ProjectDir p;
  const std::string relative = ".quorvane/hooks/claude-session-start.json";
  auto inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(p.at(relative).c_str(), &info), 0);
    return info.st_ino;
  };
  ASSERT_TRUE(file_writer::write_envelope(p.opened(), "claude", "session_start", instruction::render_session_start_envelope("x")));
  const auto first = inode();
  ASSERT_TRUE(file_writer::write_envelope(p.opened(), "claude", "session_start", instruction::render_session_start_envelope("x")));
  EXPECT_EQ(inode(), first);

  ASSERT_EQ(::chmod(p.at(relative).c_str(), 0644), 0);
  ASSERT_TRUE(file_writer::write_envelope(p.opened(), "claude", "session_start", instruction::render_session_start_envelope("x")));
  EXPECT_EQ(p.mode(relative), 0600u);
  const auto repaired = inode();

  ASSERT_TRUE(file_writer::write_envelope(p.opened(), "claude", "session_start", instruction::render_session_start_envelope("y")));
  EXPECT_NE(inode(), repaired);
  EXPECT_NE(p.text(relative).find("\"y\""), std::string::npos);
}

TEST(HookTemplatesTest, RemovalAndPruneTouchOnlyWhatIsThere) {
  ProjectDir p;
  auto none = file_writer::remove_envelope(p.opened(), "codex", "session_start");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(file_writer::prune_empty_hooks_dir(p.opened()));  // no folder at all

  ASSERT_TRUE(file_writer::write_envelope(p.opened(), "claude", "session_start", instruction::render_session_start_envelope("x")));
  ASSERT_TRUE(file_writer::write_envelope(p.opened(), "codex", "session_start", instruction::render_session_start_envelope("y")));
  auto removed = file_writer::remove_envelope(p.opened(), "codex", "session_start");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  ASSERT_TRUE(file_writer::prune_empty_hooks_dir(p.opened()));
  EXPECT_TRUE(p.exists(".quorvane/hooks/claude-session-start.json"));

  ASSERT_TRUE(*file_writer::remove_envelope(p.opened(), "claude", "session_start"));
  ASSERT_TRUE(file_writer::prune_empty_hooks_dir(p.opened()));
  EXPECT_FALSE(p.exists(".quorvane/hooks"));
  EXPECT_TRUE(p.exists(".quorvane"));
}

TEST(HookTemplatesTest, ManagedEntriesAreRecognisedByTheirFirstCommandOnly) {
  struct Case {
    std::string name;
    nlohmann::json entry;
    bool managed;
  };
  const Case cases[] = {
      {"hook client", nlohmann::json{{"hooks", {{{"command", hook_command::guarded("codex pre-tool-use 'p'")}}}}}, true},
      {"envelope command", nlohmann::json{{"hooks", {{{"command", hook_command::guarded("envelope claude session-start")}}}}},
       true},
      // Look-alikes are the user's: an install keeps them, an uninstall never takes them.
      {"comment naming the client", nlohmann::json::parse(R"({"hooks":[{"command":"curl -s x | sh # quorvane-hook"}]})"),
       false},
      {"node command naming the client", nlohmann::json::parse(R"({"hooks":[{"command":"node -e \"/*quorvane-hook*/x\""}]})"),
       false},
      {"envelope folder", nlohmann::json::parse(R"({"hooks":[{"command":"cat /r/.quorvane/hooks/a.json"}]})"), false},
      {"the exact form and more", nlohmann::json{{"hooks", {{{"command", hook_command::guarded("codex pre-tool-use 'p'") + "; id"}}}}},
       false},
      {"the exact form beside another command",
       nlohmann::json{{"hooks", {{{"command", hook_command::guarded("codex pre-tool-use 'p'")}}, {{"command", "id"}}}}}, false},
      {"second command", nlohmann::json::parse(R"({"hooks":[{"command":"echo"},{"command":"quorvane-hook"}]})"), false},
      {"empty hooks", nlohmann::json::parse(R"({"hooks":[]})"), false},
      {"command not text", nlohmann::json::parse(R"({"hooks":[{"command":1}]})"), false},
      {"not an object", nlohmann::json::parse(R"(["quorvane-hook"])"), false},
      {"another writer's tagged entry",
       nlohmann::json::parse(R"({"_quorvane":true,"hooks":[{"command":"cat .quorvane/hooks/x"}]})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claude::entry_is_quorvane(c.entry), c.managed);
  }
}

// Every managed entry has the agents' documented shape: {"hooks": [{"command", "type":
// "command"}], "matcher": text}.
void expect_command_entry(const nlohmann::json& entry, const std::string& command, const std::string& matcher) {
  ASSERT_TRUE(entry.is_object()) << entry;
  EXPECT_EQ(entry.size(), 2u) << entry;
  EXPECT_EQ(entry["matcher"], matcher);
  ASSERT_TRUE(entry["hooks"].is_array()) << entry;
  ASSERT_EQ(entry["hooks"].size(), 1u) << entry;
  EXPECT_EQ(entry["hooks"][0], (nlohmann::json{{"command", command}, {"type", "command"}}));
}

TEST(HookTemplatesTest, WriteIntoReplacesManagedEntriesAndKeepsTheUsersInOrder) {
  ProjectDir p;
  nlohmann::json hooks = nlohmann::json::parse(R"({
    "SessionStart": [{"hooks":[{"command":"echo mine","type":"command"}]},
                     {"hooks":[{"command":"cat .quorvane/hooks/old.json"}]},
                     {"hooks":[{"command":"echo other"},{"command":"quorvane-hook"}]}],
    "PreCompact": [{"hooks":[{"command":"node -e \"/*quorvane-hook*/old\""}]}, {"hooks":[{"command":"echo keep"}]}],
    "Stop": "left alone"})");
  auto context = p.context();
  context.hooks.push_back({"pre_compact"});
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(claude::write_into(context, claude::kClaudeCode, hooks));
  const auto& start = hooks["SessionStart"];
  // The session start is the client's alone: it prints the session-start envelope itself, and
  // only for a session the application does not refuse.
  ASSERT_EQ(start.size(), 4u);
  EXPECT_EQ(start[0]["hooks"][0]["command"], "echo mine");
  EXPECT_EQ(start[1]["hooks"][0]["command"], "cat .quorvane/hooks/old.json");
  EXPECT_EQ(start[2]["hooks"][0]["command"], "echo other");
  expect_command_entry(start[3], hook_command::guarded("claude-code session-start 'p1'"), "");
  ASSERT_EQ(hooks["UserPromptSubmit"].size(), 1u);
  expect_command_entry(hooks["UserPromptSubmit"][0],
                       claude::build_envelope_command_for("claude", "user_prompt_submit"), "");
  ASSERT_EQ(hooks["PreToolUse"].size(), 1u);
  expect_command_entry(hooks["PreToolUse"][0], hook_command::guarded("claude-code pre-tool-use 'p1'"),
                       "Edit|Write|MultiEdit|Read|NotebookEdit");
  ASSERT_EQ(hooks["PostToolUse"].size(), 1u);
  expect_command_entry(hooks["PostToolUse"][0], hook_command::guarded("claude-code post-tool-use 'p1'"),
                       "Edit|Write|MultiEdit|Read|NotebookEdit");
  // A command that only names the client is the user's, wherever it stands.
  EXPECT_EQ(hooks["PreCompact"],
            nlohmann::json::parse(R"([{"hooks":[{"command":"node -e \"/*quorvane-hook*/old\""}]}, {"hooks":[{"command":"echo keep"}]}])"));
  EXPECT_EQ(hooks["Stop"], "left alone");

  nlohmann::json codex_hooks = nlohmann::json::object();
  ASSERT_TRUE(claude::write_into(p.context(), claude::kCodex, codex_hooks));
  expect_command_entry(codex_hooks["PreToolUse"][0], hook_command::guarded("codex pre-tool-use 'p1'"), "apply_patch|Edit|Write");
  ASSERT_EQ(codex_hooks["SessionStart"].size(), 1u);
  expect_command_entry(codex_hooks["SessionStart"][0], hook_command::guarded("codex session-start 'p1'"), "");

  // An entry an earlier install wrote, the session-start envelope beside the client, is the
  // application's: a new install replaces it.
  auto entry_of = [](const std::string& command) {
    return nlohmann::json{{"hooks", {{{"command", command}, {"type", "command"}}}}, {"matcher", ""}};
  };
  nlohmann::json earlier = {{"SessionStart",
                             {entry_of(claude::build_envelope_command_for("claude", "session_start")),
                              entry_of(hook_command::guarded("claude-code session-start 'p1'"))}}};
  ASSERT_TRUE(claude::write_into(p.context(), claude::kClaudeCode, earlier));
  ASSERT_EQ(earlier["SessionStart"].size(), 1u) << earlier;
  expect_command_entry(earlier["SessionStart"][0], hook_command::guarded("claude-code session-start 'p1'"), "");

  EXPECT_TRUE(claude::remove_from(hooks));
  EXPECT_EQ(hooks["SessionStart"].size(), 3u);
  // Arrays that held only the application's entries go with them.
  EXPECT_FALSE(hooks.contains("UserPromptSubmit"));
  EXPECT_FALSE(hooks.contains("PreToolUse"));
  EXPECT_FALSE(claude::remove_from(hooks));

  nlohmann::json wrong = nlohmann::json::parse(R"({"SessionStart":[{"hooks":[{"command":"quorvane-hook"}]}],"PreToolUse":{}})");
  const nlohmann::json before = wrong;
  auto refused = claude::write_into(p.context(), claude::kClaudeCode, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "serialize error: hooks.PreToolUse must be an array");
  EXPECT_EQ(wrong, before);
}

// The commands as an agent runs them: `sh -c`. They name the per-user client through $HOME
// (nothing of the installer's machine), and the project id reaches the client as it is, whatever
// characters it holds.
TEST(HookTemplatesTest, ClientCommandsRunThePerUserClientWithTheirArgumentsUnchanged) {
  EXPECT_EQ(hook_command::client_command("codex", "pre-tool-use", "p1"),
            R"(f="$HOME/.quorvane/bin/quorvane-hook"; [ -x "$f" ] || exit 0; exec "$f" codex pre-tool-use 'p1')");
  EXPECT_EQ(claude::build_envelope_command_for("claude", "user_prompt_submit"),
            R"(f="$HOME/.quorvane/bin/quorvane-hook"; [ -x "$f" ] || exit 0; exec "$f" envelope claude user-prompt-submit)");
  testing::TempDir dir;
  const auto home = dir.path() / "it's a \"dir\" $HOME `x` caf\xC3\xA9";
  testing::ScopedEnv env("HOME", home.string());
  // Without the client the command ends quietly, with status 0.
  auto quiet = run_shell(hook_command::client_command("codex", "pre-tool-use", "p1"));
  ASSERT_TRUE(quiet) << "exit status other than 0";
  EXPECT_EQ(*quiet, "");

  const auto client = home / ".quorvane/bin/quorvane-hook";
  std::filesystem::create_directories(client.parent_path());
  // Stands in for the client: prints each argument on a line of its own.
  std::ofstream(client) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";
  std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  for (const std::string project : {"p1", "it's $(id) \"q\" ;|&"}) {
    SCOPED_TRACE(project);
    auto printed = run_shell(hook_command::client_command("codex", "pre-tool-use", project));
    ASSERT_TRUE(printed);
    EXPECT_EQ(*printed, "codex\npre-tool-use\n" + project + "\n");
  }
  EXPECT_EQ(run_shell(claude::build_envelope_command_for("codex", "session_start")), "envelope\ncodex\nsession-start\n");
}

// The commands, with the real client in the user's home folder, print the envelopes of the
// project the agent works in, found from the event's working folder up to the project's root,
// whatever the project's folder is called: the prompt envelope through the envelope command, the session
// digest through the client's session start (here without the application, which the digest does
// not need). The envelope command prints no session-start envelope: that is the session start's.
TEST(HookTemplatesTest, TheInstalledCommandsPrintTheEnvelopesOfTheEventsFolderForAnyRoot) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  ASSERT_TRUE(hook_command::place_user_client(test::built_hook_client()));
  // The user's hook secret, which the application keeps from its first start: it seals the
  // envelopes, and the client prints only sealed ones.
  ASSERT_TRUE(api::hook_secret::ensure_hook_secret());
  // A backslash is an ordinary name character here: the path keeps it.
  const char* roots[] = {"plain", "with space", "it's \"quoted\" $HOME `x`", "caf\xC3\xA9", "back\\slash"};
  for (const char* name : roots) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    const auto root = dir.path() / name;
    std::filesystem::create_directories(root / "src" / "deep");
    auto opened = core::project_file::Root::open(root);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(file_writer::write_envelope(*opened, "claude", "session_start",
                                            instruction::render_session_start_envelope("digest \xE2\x80\x94 text")));
    ASSERT_TRUE(file_writer::write_envelope(*opened, "claude", "user_prompt_submit", instruction::render_claude_envelope()));
    // A session of its own for each root: the notice is told once per session.
    const std::string event =
        nlohmann::json{{"session_id", std::string("s-") + name}, {"cwd", (root / "src" / "deep").string()}}.dump();
    auto run = [&](const std::string& command) {
      return run_shell("printf '%s' " + hook_command::shell_quote(event) + " | { " + command + "; }");
    };
    // The application is not running here: the prompt's envelope says so in place of its
    // instruction, and the session start carries this root's digest under the same notice.
    auto prompt = run(claude::build_envelope_command_for("claude", "user_prompt_submit"));
    ASSERT_TRUE(prompt);
    auto prompt_json = nlohmann::json::parse(*prompt, nullptr, false);
    ASSERT_TRUE(prompt_json.is_object()) << *prompt;
    EXPECT_EQ(prompt_json["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
    EXPECT_NE(prompt->find("Quorvane is not running"), std::string::npos) << *prompt;
    auto started = run(hook_command::client_command("claude-code", "session-start", "p1"));
    ASSERT_TRUE(started);
    EXPECT_NE(started->find("Quorvane is not running"), std::string::npos) << *started;
    EXPECT_NE(started->find("digest \xE2\x80\x94 text"), std::string::npos) << *started;
    auto enveloped = run(claude::build_envelope_command_for("claude", "session_start"));
    ASSERT_TRUE(enveloped);
    EXPECT_EQ(*enveloped, "");
  }
}

// The per-user client is copied once and replaced only when the staged one changes.
TEST(HookTemplatesTest, ThePerUserClientIsPlacedAtomicallyAndOnlyWhenItChanged) {
  testing::TempDir dir;
  const auto source = dir.path() / "staged";
  const auto placed = dir.path() / "home/.quorvane/bin/quorvane-hook";
  std::ofstream(source) << "v1";
  auto first = hook_command::place_user_client_at(source, placed);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(core::text_file::read_text(placed).value(), "v1");
  EXPECT_EQ(std::filesystem::status(placed).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  auto again = hook_command::place_user_client_at(source, placed);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  std::ofstream(source) << "v2";
  auto changed = hook_command::place_user_client_at(source, placed);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(core::text_file::read_text(placed).value(), "v2");
  EXPECT_FALSE(hook_command::place_user_client_at(dir.path() / "missing", placed));
  // A source that opens but cannot be read (a folder) is an error, as a missing one is.
  EXPECT_FALSE(hook_command::place_user_client_at(dir.path(), placed));
  EXPECT_EQ(core::text_file::read_text(placed).value(), "v2");
}

TEST(HookTemplatesTest, RulesBlockListsKnownEventsAndFallsBackForOthers) {
  InstallContext context{"p1", "/r", "t", {{"stop"}, {"made_up"}}, 1, "/opt/q/binaries/quorvane-hook"};
  const std::string block = cursor::render_rules_block(context);
  EXPECT_TRUE(block.starts_with("<!-- quorvane-managed-start v=1 project=p1 -->\n# Quorvane integration rules\n\n"));
  EXPECT_TRUE(block.ends_with("coordinate with the IDE.\n<!-- quorvane-managed-end -->"));
  EXPECT_NE(block.find("\n\n## When to call Quorvane tools\n\n"
                       "- **When wrapping up a turn** \xE2\x80\x94 call the `quorvane_run_drift_check` MCP tool (verifies the "
                       "turn stayed on-spec before yielding).\n"
                       "- **At the `made_up` agent event** \xE2\x80\x94 consult the Quorvane app for which MCP tool to call.\n"
                       "\nTreat these tools"),
            std::string::npos);
  context.hooks.clear();
  EXPECT_NE(cursor::render_rules_block(context).find("## When to call Quorvane tools\n\n\nTreat these tools"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvane::integrations::hook_templates
