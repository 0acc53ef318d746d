// quorvane-hook: the command that coding agents run from the hook entries installed into their
// own configuration files. It starts fast (no application library, no database, plain sockets)
// and never blocks or breaks the agent: whatever goes wrong (the application not running, a
// slow or error answer, input it cannot read), it exits 0 and prints nothing.
//
// Command line (installers write it; keep it stable):
//   quorvane-hook <agent> <event> <project_id>
//       agent: claude-code | codex | cursor | gemini
//       event: session-start | pre-tool-use | post-tool-use
//     Reads the agent's hook event (one JSON object) on standard input, finds the running
//     application through the discovery manifest (~/.quorvane/manifest.json: its port, and its
//     pid, which must be alive), calls POST /hook/session-start, /hook/pre-tool-use or
//     /hook/post-tool-use with the agent's own session id as `agent_session_id` (prefixed by
//     the agent's name) and prints the answer in the agent's own output format. The whole run
//     is bounded by kBudget. A run that spent its budget without an answer makes the runs of
//     the next 30 s skip the application (hook/skip_window.h).
//     Each call also carries the event's working folder as `cwd` (absolute), so that an
//     application for which the id is no project (a teammate's) answers for its own project
//     of that folder. Nothing of the event goes out, and nothing is printed, until the server
//     on the manifest's port has proven it holds the user's hook secret (hook_proof.h); every
//     call then carries that secret, which the hook routes require.
//     A session start the application served ends the model's text with the session's id
//     (session_line), which quorvane_declare_intent takes to tell two sessions of one agent apart.
//     Claude Code's and Codex's session start also hand over the project's session digest, the
//     pre-rendered envelope `.quorvane/hooks/<claude|codex>-session-start.json` found as below:
//     before the application's context when the application serves the session; when the
//     application is not reached (not running, skipped, no secret, a server failing the proof)
//     the model is told that Quorvane is not running, that its tools are unavailable and that
//     the rules are not being checked, followed by the digest's facts without the lines that send
//     it to the tools (and the user is told too); and not at all when the
//     application refuses the session (another project is active, or the session's folder is not
//     the project's: a moved or copied repository). A digest telling the
//     model that this folder's rules bind would then be false: the refusal's warning is all that
//     session start says, and the session is recorded so that its prompts get no prompt
//     envelope either (hook/refused_sessions.h).
//   quorvane-hook envelope <prefix> <event>
//     Reads the agent's event on standard input and prints the pre-rendered envelope file
//     `.quorvane/hooks/<prefix>-<event>.json` (prefix and event of lower-case letters, digits
//     and dashes) of the project the event's working folder is in (below). The
//     session-start envelope is the client's session start's to print (above): this form prints
//     nothing for it (files written before kept this entry beside the client's). The prompt
//     envelope is not printed in a session that was refused at its start; Claude Code's and
//     Codex's prompt envelope, which sends the model to the tools, is replaced by the notice that
//     Quorvane is not running when the manifest names no live application or the application
//     is being skipped.
//   quorvane-hook envelope <base64 of an absolute path>
//     The form earlier versions wrote: prints that file, when its path is
//     `<root>/.quorvane/hooks/<name>` and it passes as below with that root.
//   The project's root is the nearest folder, from the event's working folder upward (at most
//   kMaxEnvelopeLevels up), that holds the envelopes' folder `.quorvane` or the agent's own
//   configuration folder (`.claude`, `.codex`: the install wrote the entry that runs this command
//   there, and the envelopes beside it). Nothing above it is looked at. (A repository's top is
//   no root: a repository nested in the project would hide the project's envelopes.) An envelope
//   is printed verbatim only when every folder from the event's folder up to the root,
//   `.quorvane`, `hooks` and the file are private to the user (hook/private_file.h: the user's
//   own, writable by no one else, so a shared folder such as /tmp ends the walk), none of the
//   last three is a link, and the file is a regular file (not a pipe or a device) of at most
//   kMaxEnvelopeBytes; else nothing is printed.
//
// What each agent gives and reads:
// - Claude Code and Codex: `session_id`, `cwd`, `tool_name`, `tool_input.file_path` (or
//   `notebook_path`, `path`); Codex's apply_patch names its files in the patch text
//   (`tool_input.command`, "*** Add/Update/Delete File: " and "*** Move to: " lines). They read
//   {"hookSpecificOutput": {"hookEventName": "SessionStart" | "PreToolUse" | "PostToolUse",
//   "additionalContext": text}}, which reaches the model, and "systemMessage", which only the
//   user sees. Post-tool-use records the files and hands the model what they break.
// - Cursor: `conversation_id` (else `session_id`), `cwd` or `workspace_roots[0]`,
//   `tool_input.file_path` (or `path`, `target_file`); reads {"additional_context": ...} from
//   sessionStart and postToolUse.
// - Gemini CLI: `session_id`, `cwd`, `tool_input.file_path` (or `absolute_path`, `path`); reads
//   hookSpecificOutput.additionalContext from SessionStart and AfterTool, and "systemMessage".
// Warnings (a target outside the declared scope, a session start refused: that answer's 403
// carries it) go to the model with the context, after it, and also to "systemMessage" where the
// agent has one (Gemini's session start adds "suppressOutput", without which Gemini CLI run
// headless prints the message twice); a notice (a rule the changed file breaks, which
// the context already spells out) goes to "systemMessage" only. The model's text is capped at
// kMaxContextOutputBytes with a note at the cut. Gemini CLI shows hook context's "<" and ">" to
// the model escaped, so for it the context envelope's tags are written in brackets instead.
// Cursor's preToolUse and Gemini's BeforeTool have no documented way to hand context to the
// model, so for these two agents pre-tool-use does nothing and post-tool-use hands over the
// file's context and advice (a Cursor warning goes into the context, which is all Cursor reads)
// right after recording the touch, with what the file breaks. Relative paths are taken against
// the event's working folder (else this process's); at most kMaxTargets files per event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::hook_client {

inline constexpr std::chrono::milliseconds kBudget{900};
inline constexpr std::size_t kMaxStdinBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxTargets = 16;
inline constexpr std::size_t kMaxEnvelopeBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxEnvelopeLevels = 64;
// The most context one run prints for the model (the application caps each answer; a run may
// gather several).
inline constexpr std::size_t kMaxContextOutputBytes = 256 * 1024;

enum class Agent { ClaudeCode, Codex, Cursor, Gemini };
enum class Event { SessionStart, PreToolUse, PostToolUse };

std::optional<Agent> parse_agent(std::string_view text);
std::optional<Event> parse_event(std::string_view text);
std::string_view agent_name(Agent agent);

// What the hook needs of an agent's event.
struct AgentInput {
  std::optional<std::string> session_key;  // "<agent>:<the agent's session id>"
  std::string tool;
  std::vector<std::string> targets;  // absolute where a base folder is known
  std::string cwd;                   // the event's working folder, absolute; empty when unknown
};

// Reads the event object; `fallback_cwd` is used when the event names no working folder.
AgentInput read_agent_input(Agent agent, const nlohmann::json& event, const std::filesystem::path& fallback_cwd);

// The file paths a Codex patch names, in order, each once.
std::vector<std::string> patch_targets(std::string_view patch);

// What the application answered, gathered over the event's calls.
struct Delivery {
  std::string context;
  std::vector<std::string> warnings;  // for the model and the user
  std::vector<std::string> notices;   // for the user only: the context tells the model
};

// The line a session start adds for the model after its context, naming the session id the
// application answered, which quorvane_declare_intent takes: with two sessions of one agent open
// in a project, it is what tells them apart.
std::string session_line(std::string_view session_id);

// The agent's output for the event, or none when there is nothing to print.
std::optional<std::string> render_output(Agent agent, Event event, const Delivery& delivery);

// The application's API port from the manifest text, when its pid is alive.
std::optional<uint16_t> port_from_manifest(std::string_view text);

// Standard Base64 (padding optional); none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// The envelope file's bytes under the rules above, or none.
std::optional<std::string> read_envelope(const std::string& path);

// The envelope `<prefix>-<event>.json` of the project `folder` is in, under the rules above, or none.
std::optional<std::string> find_envelope(std::string_view prefix, std::string_view event,
                                         const std::filesystem::path& folder);

// Everything a run depends on outside its arguments.
struct Environment {
  std::string stdin_text;
  std::filesystem::path home;  // the manifest is home/.quorvane/manifest.json
  std::filesystem::path cwd;
  std::chrono::steady_clock::time_point deadline;
  // The skip window's stamp (hook/skip_window.h); empty: never skip.
  std::filesystem::path skip_stamp = {};
  // The record of refused sessions (hook/refused_sessions.h); empty: none kept.
  std::filesystem::path refused_record = {};
};

// One run of the command: what to print (possibly nothing). Never throws.
std::string run(const std::vector<std::string>& args, const Environment& environment);

}  // namespace quorvane::hook_client
