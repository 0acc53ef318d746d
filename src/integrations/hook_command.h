// The command lines that run the hook client `quorvane-hook` from an agent's hook entries
// (exits 0 printing nothing where the per-user copy is missing):
//
//   f="$HOME/.quorvane/bin/quorvane-hook"; [ -x "$f" ] || exit 0; exec "$f" <arguments>
//
//   arguments:  <agent> <event> '<project id>'   agent: claude-code | codex | cursor | gemini
//                                                event: session-start | pre-tool-use | post-tool-use
//               envelope <prefix> <event>        prefix: claude | codex; event: user-prompt-submit
//
// is_own_command tells the application's entries (exactly these forms) from the user's;
// default_client is the staged client; place_user_client keeps the per-user copy at
// user_client_path (false when nothing changed); substitute_hook_bin puts that copy's path into
// a hook record's action.
// How it does this, and why: NOTES.md beside this file ("Hook command lines").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvane::integrations::hook_command {

inline constexpr std::string_view kHookBinVariable = "${QUORVANE_HOOK_BIN}";
// The per-user client's place under the home folder.
inline constexpr std::string_view kUserClientRelative = ".quorvane/bin/quorvane-hook";
// The same as the agents' shell reads it.
inline constexpr std::string_view kUserClientShellPath = "$HOME/.quorvane/bin/quorvane-hook";

std::string shell_quote(std::string_view text);

std::filesystem::path default_client();

// home/.quorvane/bin/quorvane-hook; none when the home folder is unknown.
std::optional<std::filesystem::path> user_client_path();

Result<bool> place_user_client(const std::filesystem::path& source);
Result<bool> place_user_client_at(const std::filesystem::path& source, const std::filesystem::path& destination);

// `f="$HOME/.quorvane/bin/quorvane-hook"; [ -x "$f" ] || exit 0; exec "$f" <arguments>`
std::string guarded(std::string_view arguments);

// canonical_event with "_" as "-": "session_start" -> session-start.
std::string envelope_command(std::string_view prefix, std::string_view canonical_event);

std::string client_command(std::string_view agent, std::string_view event, std::string_view project_id);

std::string substitute_hook_bin(std::string_view action);

// The command is exactly one the application writes: guarded() around the envelope arguments
// (prefix claude | codex, event session-start | user-prompt-submit) or the client arguments
// (agent claude-code | codex | cursor | gemini, event session-start | pre-tool-use |
// post-tool-use, a project id of letters, digits, '-', '_' and '.' between single quotes).
// With `agent`, only the client commands of that agent count.
bool is_own_command(std::string_view command, std::string_view agent = {});

}  // namespace quorvane::integrations::hook_command
