// The command lines that run the hook client `quorvane-hook` from an agent's hook entries.
//
// These commands sit in files a team commits (`.claude/settings.json`, `.codex/hooks.json`,
// `.cursor/hooks.json`, `.gemini/settings.json`), so they name nothing of one machine: the
// client is the per-user copy `$HOME/.quorvane/bin/quorvane-hook` (place_user_client keeps it
// there), the agents' shell expands `$HOME`, and where that copy is missing (a teammate who does
// not run the application) the command exits 0 and prints nothing:
//
//   f="$HOME/.quorvane/bin/quorvane-hook"; [ -x "$f" ] || exit 0; exec "$f" <arguments>
//
//   arguments:  <agent> <event> '<project id>'   agent: claude-code | codex | cursor | gemini
//                                                event: session-start | pre-tool-use | post-tool-use
//               envelope <prefix> <event>        prefix: claude | codex; event: user-prompt-submit
//                                                (the client prints
//                                                .quorvane/hooks/<prefix>-<event>.json from the
//                                                project's root only, the nearest folder from
//                                                the event's working folder up that holds
//                                                `.quorvane` or the agent's own folder, and only
//                                                when the file and its folders are the user's
//                                                alone; nothing above the root); session-start
//                                                is written no more (the client's session start
//                                                prints that envelope) but stays the
//                                                application's, so an install replaces it
//
// The project id is quoted for the shell (a single quote inside becomes '\''); the client sends
// the event's working folder too, so a teammate's application answers for its own project of
// that folder. An entry is the application's only when its command is exactly one of these
// forms (is_own_command): a command that merely mentions "quorvane-hook", in a comment or
// around another program, is the user's.
//
// default_client is the staged copy beside the running application (binaries/quorvane-hook);
// when the application's own path cannot be had, the bare name. place_user_client copies a
// client to user_client_path atomically (a temporary file in the same folder, 0755, renamed),
// and only when the bytes there differ; false when nothing changed. substitute_hook_bin
// replaces every "${QUORVANE_HOOK_BIN}" of a hook record's action with the per-user client's
// path, double-quoted so the shell expands $HOME.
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
