// The command lines that run the hook client `quorvane-hook` from an agent's hook entries.
//
// Agents run a hook command through a POSIX shell, so every argument that is not ours word for
// word is quoted: the client's path and the project id go between single quotes (a single
// quote inside becomes '\''), and an envelope's path travels as Base64 of its bytes (a
// backslash is an ordinary name character here), so no project path, however it is spelled,
// ever reaches the shell. Every command names "quorvane-hook": that text marks the entries the
// application manages.
//
//   '<client>' envelope <base64 of the envelope's absolute path>
//   '<client>' <agent> <event> '<project id>'     agent: claude-code | codex | cursor | gemini
//                                                 event: session-start | pre-tool-use | post-tool-use
//
// default_client is the staged copy beside the running application (binaries/quorvane-hook);
// when the application's own path cannot be had, the bare name, looked up on the agent's PATH.
// A command built for an empty client path names the bare name too.
// substitute_hook_bin replaces every "${QUORVANE_HOOK_BIN}" of a hook record's action with the
// quoted client path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::integrations::hook_command {

inline constexpr std::string_view kHookBinVariable = "${QUORVANE_HOOK_BIN}";

std::string shell_quote(std::string_view text);

std::filesystem::path default_client();

std::string envelope_command(const std::filesystem::path& client, const std::filesystem::path& envelope);

std::string client_command(const std::filesystem::path& client, std::string_view agent, std::string_view event,
                           std::string_view project_id);

std::string substitute_hook_bin(std::string_view action, const std::filesystem::path& client);

}  // namespace quorvane::integrations::hook_command
