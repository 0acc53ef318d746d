// The context hooks the installers give Claude Code and Codex, and Cursor's rules block.
//
// A hook never calls the application: it prints an "envelope" file rendered ahead of time,
// `<root>/.quorvane/hooks/<agent>-<event>.json` (event with "_" as "-"), one compact JSON object
// {"hookSpecificOutput":{"additionalContext":TEXT,"hookEventName":EVENT}} written 0600 through
// project_file (so never through a link out of the project). The hook command is
// `node -e "<script>"`, the script reading the envelope whose absolute path (its bytes as
// UTF-8; a backslash is a name character here, not a separator) it carries in Base64, so no
// project path, however it is spelled, ever reaches the shell. The hooks object is the agent hook format
// (event name -> array of entries); a managed entry is recognised by its first command naming
// "quorvane-hook" or the envelope folder, and everything else belongs to the user.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/installer.h"

namespace quorvane::integrations::hook_templates {

// The agent's event name for a canonical event: "SessionStart", "UserPromptSubmit"; empty for
// any other event.
std::string_view agent_event_name(std::string_view canonical_event);

namespace file_writer {

std::filesystem::path hooks_dir(const std::filesystem::path& root);
std::filesystem::path envelope_path(const std::filesystem::path& root, std::string_view agent,
                                    std::string_view canonical_event);
// The envelope's path under the root as given (envelope_path).
InstallResult<std::filesystem::path> write_envelope(const project_file::Root& root, std::string_view agent,
                                                    std::string_view canonical_event, const nlohmann::json& envelope);
// True when a file was deleted, false when there was none.
InstallResult<bool> remove_envelope(const project_file::Root& root, std::string_view agent,
                                    std::string_view canonical_event);
// Removes `.quorvane/hooks` when it is empty; never `.quorvane` itself.
InstallResult<void> prune_empty_hooks_dir(const project_file::Root& root);

// Writes the envelope of each "session_start" (the placeholder) and "user_prompt_submit" (the
// prompt instruction) hook of the context, appending each path to `written`; other events have
// none. The first failure ends it.
InstallResult<void> write_context_envelopes(const project_file::Root& root, const InstallContext& context,
                                            std::string_view agent, std::vector<std::filesystem::path>& written);
// An uninstall's removal of both context envelopes, then of the folder when empty: a deleted file
// goes to files_modified, a failure becomes the warning "envelope removal failed: {}" or
// "prune .quorvane/hooks/ failed: {}".
void remove_context_envelopes(const project_file::Root& root, std::string_view agent, UninstallReport& report);

}  // namespace file_writer

namespace instruction {

extern const std::string_view kUserPromptInstruction;
extern const std::string_view kSessionStartPlaceholder;

nlohmann::json render_claude_envelope();
nlohmann::json render_session_start_envelope(std::string_view text);

}  // namespace instruction

namespace claude {

// Adds one managed entry per known event of the context, last in its array, after removing
// older managed entries; "hooks.{Event} must be an array" when the member has another type.
InstallResult<void> write_into(const InstallContext& context, std::string_view agent, nlohmann::json& hooks);
// Removes managed entries from every array member; true when any array got shorter.
bool remove_from(nlohmann::json& hooks);
// An install of the JSON file `relative` under the root whose "hooks" member is this format: reads
// it (a malformed file is set aside with a warning), requires an object root ("{relative} root
// must be an object") and a "hooks" object (added when missing; "hooks must be an object"), lets
// `adjust` change the document, merges the managed entries (write_into) and writes it back pretty,
// keeping the file's mode (it holds no token).
InstallResult<void> install_hooks_file(const project_file::Root& root, const InstallContext& context,
                                       std::string_view agent, std::string_view relative,
                                       std::vector<std::string>& warnings,
                                       const std::function<void(nlohmann::json& document)>& adjust);
bool entry_is_quorvane(const nlohmann::json& entry);
std::string build_envelope_command_for(const std::filesystem::path& root, std::string_view agent,
                                       std::string_view canonical_event);

}  // namespace claude

namespace cursor {

// The managed rules block, the last line (the end marker) without its line end.
std::string render_rules_block(const InstallContext& context);

}  // namespace cursor

}  // namespace quorvane::integrations::hook_templates
