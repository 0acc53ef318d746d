// The context hooks the installers give Claude Code and Codex, and Cursor's rules block.
//
// The session-start and prompt texts are "envelope" files rendered ahead of time,
// `<root>/.quorvane/hooks/<agent>-<event>.json` (event with "_" as "-"), one compact JSON object
// {"hookSpecificOutput":{"additionalContext":TEXT,"hookEventName":EVENT}} with the user's seal
// (envelope_seal: a repository can commit files of these names, and the hook client prints only
// a sealed one), written 0600 through project_file (so never through a link out of the project). The prompt hook runs the hook
// client as `... envelope <agent> <event>` (hook_command's guarded form, naming no path of this
// machine), so nothing but the client is needed to print it. The hook client itself runs for
// the session start (printing the session-start envelope, the digest, with the session's
// context, or alone when the application is not reached, and not at all when the application
// refuses the session) and around the agent's file tools (`... <agent> <event> '<project id>'`),
// handing the rules tied to the file to the agent at the moment it acts. The hooks object is the agent hook
// format (event name -> array of {"hooks": [{"command", "type": "command"}], "matcher"}); a
// managed entry is one whose only command is exactly a form the installer writes
// (hook_command::is_own_command), and everything else belongs to the user.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// The envelope file's bytes: the envelope's compact JSON sealed under the user's hook secret
// (envelope_seal::sealed_bytes with the file's name).
InstallResult<std::string> envelope_bytes(std::string_view agent, std::string_view canonical_event,
                                          const nlohmann::json& envelope);
// The envelope's path under the root as given (envelope_path).
// With a project id, the folders it creates are recorded (originals) for the uninstall to remove.
InstallResult<std::filesystem::path> write_envelope(const core::project_file::Root& root, std::string_view agent,
                                                    std::string_view canonical_event, const nlohmann::json& envelope,
                                                    std::string_view project_id = {});
// True when a file was deleted, false when there was none.
InstallResult<bool> remove_envelope(const core::project_file::Root& root, std::string_view agent,
                                    std::string_view canonical_event);
// Removes `.quorvane/hooks` when it is empty; never `.quorvane` itself.
InstallResult<void> prune_empty_hooks_dir(const core::project_file::Root& root);

// Writes the envelope of each "session_start" (the context's session digest; without one an
// existing envelope stays as it is and a missing one gets the placeholder) and
// "user_prompt_submit" (the prompt instruction) hook of the context, appending each path to
// `written`; other events have none. A file that already holds the bytes is not rewritten. The
// first failure ends it.
InstallResult<void> write_context_envelopes(const core::project_file::Root& root, const InstallContext& context,
                                            std::string_view agent, std::vector<std::filesystem::path>& written);
// An uninstall's removal of both context envelopes, then of the folder when empty: a deleted file
// goes to files_modified; a problem it can go on past (can_go_on_past) becomes the warning
// "envelope removal failed: {}" or "prune .quorvane/hooks/ failed: {}", any other failure ends
// it. With a project id, the empty folders the application made (`.quorvane/` too) go as well
// (originals::sweep_folders).
InstallResult<void> remove_context_envelopes(const core::project_file::Root& root, std::string_view agent, UninstallReport& report,
                              std::string_view project_id = {});

}  // namespace file_writer

namespace instruction {

extern const std::string_view kUserPromptInstruction;
extern const std::string_view kSessionStartPlaceholder;

nlohmann::json render_claude_envelope();
nlohmann::json render_session_start_envelope(std::string_view text);

}  // namespace instruction

namespace claude {

// The agent whose hooks file an installer writes: the prefix of its envelope files, its name on
// the hook client's command line, and the matcher naming its file tools.
struct HookAgent {
  std::string_view prefix;
  std::string_view client_name;
  std::string_view file_tools;
};

inline constexpr HookAgent kClaudeCode{"claude", "claude-code", "Edit|Write|MultiEdit|Read|NotebookEdit"};
// Codex edits files through apply_patch; Edit and Write are the names its matchers also accept
// for it.
inline constexpr HookAgent kCodex{"codex", "codex", "apply_patch|Edit|Write"};

// The managed entries, per agent event in this order: "session_start" gives SessionStart the
// client's session start (which prints the session-start envelope, the digest, unless the
// application refuses the session); "user_prompt_submit" gives UserPromptSubmit the envelope
// entry; other canonical events give nothing. Then always PreToolUse and PostToolUse, the
// client's tool-use hooks matched to the agent's file tools.
std::vector<std::pair<std::string, nlohmann::json>> managed_entries(const InstallContext& context,
                                                                   const HookAgent& agent);

// Removes the managed entries of every array member, then appends the agent's managed entries,
// each last in its array after the user's; "hooks.{Event} must be an array" (nothing changed)
// when a member it writes has another type.
InstallResult<void> write_into(const InstallContext& context, const HookAgent& agent, nlohmann::json& hooks);
// Removes managed entries from every array member, and a member whose array held nothing else;
// true when any array got shorter.
bool remove_from(nlohmann::json& hooks);
// An install of the JSON file `relative` under the root whose "hooks" member is this format: reads
// it (a malformed file is set aside with a warning), requires an object root ("{relative} root
// must be an object") and a "hooks" object (added when missing; "hooks must be an object"), lets
// `adjust` change the document, merges the managed entries (write_into) and writes it back pretty,
// keeping the file's mode (it holds no token).
// True when the file was written.
InstallResult<bool> install_hooks_file(const core::project_file::Root& root, const InstallContext& context,
                                       const HookAgent& agent, std::string_view relative,
                                       std::vector<std::string>& warnings,
                                       const std::function<void(nlohmann::json& document)>& adjust);
// What keeps install_hooks_file from merging into the document, checked before an install writes
// anything: a root or "hooks" member that is not an object, or a member it writes that is not an
// array.
std::optional<std::string> hooks_file_problem(const nlohmann::json& document, const InstallContext& context,
                                              const HookAgent& agent);
bool entry_is_quorvane(const nlohmann::json& entry);
// The command printing the envelope of `canonical_event` for the agent prefix, found from the
// event's working folder upward.
std::string build_envelope_command_for(std::string_view agent, std::string_view canonical_event);

}  // namespace claude

namespace cursor {

// The rules file's frontmatter, with its final line end: Cursor applies the file to every
// request of the agent (a file without it is applied only when the user mentions it).
inline constexpr std::string_view kRulesFrontmatter =
    "---\n"
    "description: When to call the Quorvane MCP tools in this project\n"
    "alwaysApply: true\n"
    "---\n";

// The managed rules block, the last line (the end marker) without its line end.
std::string render_rules_block(const InstallContext& context);

// The hook client's entries in `.cursor/hooks.json`, (event, entry) in this order: sessionStart
// runs its session start, postToolUse (every tool: the client looks at the tool's file) hands
// over the file's context after the tool, the one moment Cursor takes context from a tool hook.
// Each entry is flat, {"_quorvane": true, "command", "type": "command"}.
std::vector<std::pair<std::string, nlohmann::json>> client_entries(std::string_view project_id);

// A client entry of the hook client for `agent` (any project), by its marker and its command.
bool is_client_entry(const nlohmann::json& entry, std::string_view agent);

}  // namespace cursor

}  // namespace quorvane::integrations::hook_templates
