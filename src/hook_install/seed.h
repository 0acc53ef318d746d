// Seeding hook records from the hooks a project already has in its agents' settings: Claude
// Code's, Codex's `.codex/hooks.json` and Gemini CLI's `.gemini/settings.json`.
//
// seed_hooks_from_claude_settings (and the Codex and Gemini forms) turn each usable command of
// the project's agent settings into an inactive hook record, skipping the application's own
// entries and pairs a record already has; text that is not JSON, or a file that is not a regular
// file inside the project, seeds nothing; an unreadable file is an Io error. hooks_awaiting_review
// and unreviewed_entries list what the user has not accepted yet.
// How it does this, and why: NOTES.md beside this file ("Hook seeding").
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
