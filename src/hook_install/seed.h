// Seeding hook records from the hooks a project already has in its agents' settings: Claude
// Code's, Codex's `.codex/hooks.json` and Gemini CLI's `.gemini/settings.json`.
//
// seed_hooks_from_claude_settings reads `.claude/settings.local.json` and `.claude/settings.json`
// under the project root, each when it is a regular file: the local file's groups of an event come
// first, and a matcher group the shared file repeats from the local one comes once. Each file's
// "hooks" object maps Claude Code events to matcher groups ({"matcher": ..., "hooks": [{"command":
// ...}]}); events are visited in ascending byte order of their names, and six of them map to
// trigger events (SessionStart, UserPromptSubmit, PreToolUse, PostToolUse, PreCompact, Stop);
// others are dropped with a debug event. Each usable command becomes one inactive record (drift
// "medium", fail mode "open", priority 0) named "<event>[:<matcher>]", with "#<n>" from the second
// of a name on; the matcher becomes the tool filter (an empty matcher an empty filter). The
// application's own entries are never seeded: those whose command is exactly a form the agent
// installers write (integrations::hook_command::is_own_command). A marker such as `_quorvane: true`
// or `_quorvane_managed`, or a command that merely mentions the hook client, does not make an entry
// the application's: a cloned repository can carry either. An entry whose (trigger event, command)
// pair an existing record of the project already has is skipped, so seeding twice adds nothing.
// Text that is not JSON (or repeats a member, or nests deeper than 64 levels) seeds nothing, and so
// does a file that is not a regular file inside the project (a pipe, a link out of it, more than 4
// MiB); an unreadable file is an Io error. No version event, mirror or snapshot follows. The caller
// holds the main database.
//
// Codex's and Gemini's files are read the same way, each on its own, with their own event names
// (Codex's are Claude Code's; Gemini's SessionStart, BeforeAgent, BeforeTool, AfterTool,
// PreCompress and AfterAgent), and their records are named "codex/<event>[:<matcher>]" and
// "gemini/...". As for Claude Code, a marker such as `_quorvane: true` proves nothing: only the
// exact commands the application writes are skipped.
//
// A seeded record is created inactive: a command that came with a cloned repository runs for no
// agent and is written into no agent's file until the user has read it and set it active (the
// hook update route). hooks_awaiting_review lists the project's inactive records whose event and
// command are those of an entry of the repository's hook files as they are now. unreviewed_entries
// lists the commands of one agent's files that the user has not accepted (no active record has
// their event and command; a command under an event no record stands for never is), for the
// install's answer to name: the agent runs them whatever the application does.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/hook.h"
#include "db/sqlite.h"

namespace quorvane::hook_install::hook_seeder {

struct ParsedHook {
  std::string name;
  std::string trigger_event;
  std::string command;
  std::optional<std::string> matcher;

  bool operator==(const ParsedHook&) const = default;
};

// A command of an agent's hook file as the agent reads it.
struct NativeEntry {
  std::string native_event;
  std::optional<std::string> matcher;
  std::string command;

  bool operator==(const NativeEntry&) const = default;
};

// The trigger event of a Claude Code event name (exact, case-sensitive), or none.
std::optional<std::string_view> canonical_trigger(std::string_view native_event);

// The user's entries of a parsed settings document, in creation order.
std::vector<ParsedHook> parse_claude_hooks(const nlohmann::json& settings);

// The user's entries of the project's Claude settings file (none without a usable file).
Result<std::vector<ParsedHook>> read_claude_settings_hooks(const std::filesystem::path& project_root);

// The user's entries of every agent's files: Claude Code's, then Codex's, then Gemini's.
Result<std::vector<ParsedHook>> read_repository_hooks(const std::filesystem::path& project_root);

// The commands of the files of `agent` ("claude-code", "codex", "gemini"; none for another) the
// user has not accepted, in the file's order. The caller holds the main database.
// requires: main read.
Result<std::vector<NativeEntry>> unreviewed_entries(db::Connection& conn, std::string_view project_id,
                                                    const std::filesystem::path& project_root, std::string_view agent);

// The sentence an install's answer carries for unreviewed entries of `file`: "{file} holds hook
// commands you have not reviewed, which {agent} runs as they are: `{event}[ ({matcher})]:
// {command}`; ...". Read each one under the import's hooks ..."; none without entries.
std::optional<std::string> unreviewed_note(std::string_view file, std::string_view agent,
                                           const std::vector<NativeEntry>& entries);

// The records created, in creation order, all inactive.
// requires: main lock.
Result<std::vector<db::hook::Hook>> seed_hooks(db::Connection& conn, std::string_view project_id,
                                               const std::filesystem::path& project_root);

// The number of records created.
// requires: main lock.
Result<std::size_t> seed_hooks_from_claude_settings(db::Connection& conn, std::string_view project_id,
                                                    const std::filesystem::path& project_root);

// Inactive records of the project that stand for entries of the repository's Claude settings,
// in the order of list_hooks.
// requires: main read.
Result<std::vector<db::hook::Hook>> hooks_awaiting_review(db::Connection& conn, std::string_view project_id,
                                                          const std::filesystem::path& project_root);

}  // namespace quorvane::hook_install::hook_seeder
