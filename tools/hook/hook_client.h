// quorvane-hook: the command that coding agents run from the hook entries installed into their
// own configuration files. It starts fast (no application library, no database, plain sockets)
// and never blocks or breaks the agent: whatever goes wrong (the application not running, a
// slow or error answer, input it cannot read), it exits 0 and prints nothing.
//
// Command line (installers write it; keep it stable):
//   quorvane-hook <agent> <event> <project_id>
//       agent: claude-code | codex | cursor | gemini
//       event: session-start | pre-tool-use | post-tool-use
//     Calls the application's hook route for the event (within kBudget) and prints its answer in
//     the agent's own output format; prints nothing when the application is not reached.
//   quorvane-hook envelope <prefix> <event>
//     Prints the pre-rendered envelope `.quorvane/hooks/<prefix>-<event>.json` of the project
//     the event's working folder is in, when the file and its folders are private to the user
//     and the file carries the application's seal under the user's hook secret.
//   quorvane-hook envelope <base64 of an absolute path>
//     The form earlier versions wrote: prints that file under the same checks.
// How it does this, and why: NOTES.md beside this file ("The hook command").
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
// The most context one run prints for the model, whatever the agent. Each agent's own budget is
// in integrations/adapters.h (Cursor's, not measured, is this): the application fits every
// answer in what is left of it, and a run that gathers several answers asks each for what the
// others left.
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
  // How a session start's conversation began, in the agent's word ("startup", "resume",
  // "compact", "clear"); none when the event does not say, or says it in more than kMaxSourceBytes.
  std::optional<std::string> source;
};
inline constexpr std::size_t kMaxSourceBytes = 64;

// Reads the event object; `fallback_cwd` is used when the event names no working folder.
AgentInput read_agent_input(Agent agent, const nlohmann::json& event, const std::filesystem::path& fallback_cwd);

// The file paths a Codex patch names, in order, each once.
std::vector<std::string> patch_targets(std::string_view patch);

// What the application answered, gathered over the event's calls.
struct Delivery {
  std::string context;
  std::vector<std::string> warnings;  // for the model and the user
  std::vector<std::string> notices;   // for the user only: the context tells the model
  // What the agent passes on whole of this answer, when less than its budget (Gemini CLI after a
  // tool: what the tool's own output leaves).
  std::optional<std::size_t> room = std::nullopt;
  // The model has Quorvane's MCP tools: only then does a note send it to one.
  bool mcp_tools = true;
};

// The most text for the model one answer of the agent holds, and its size in the agent's unit
// (integrations/adapters.h).
std::size_t answer_budget(Agent agent);
std::size_t model_size(Agent agent, std::string_view text);

// Gemini CLI cuts a tool's output and the hook's text after it together: the room the output of
// its AfterTool event leaves the text (at most its budget).
std::size_t gemini_room(const nlohmann::json& event);
// When that room is less than the budget and the tool read a text file: the same read of the
// leading lines whose output leaves the whole budget (the tool's input with start_line and
// end_line), which the hook asks Gemini CLI to run in its place; none otherwise.
std::optional<nlohmann::json> gemini_shorter_read(const nlohmann::json& event);

// The line a session start adds for the model after its context, naming the session id the
// application answered, which quorvane_declare_intent takes: with two sessions of one agent open
// in a project, it is what tells them apart. Only for a model that has the tool.
std::string session_line(std::string_view session_id);

// The session digest for a model without Quorvane's tools: the lines that send it to a tool
// left out, and the closing paragraph without its working loop of tool calls.
std::string digest_without_tools(std::string_view digest);

// The agent's output for the event, or none when there is nothing to print. Text for the model
// over the answer's room is cut there, with a note at the cut (the application fits its answers,
// so only a fault shows it).
std::optional<std::string> render_output(Agent agent, Event event, const Delivery& delivery);

// The application's API port from the manifest text, when its pid is alive.
std::optional<uint16_t> port_from_manifest(std::string_view text);

// Standard Base64 (padding optional); none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// The member of an envelope file holding its seal: hex(HMAC-SHA256(the user's hook secret,
// "quorvane-envelope\n<file name>\n<the rest of the file as compact JSON>")).
inline constexpr std::string_view kSealMember = "quorvane_seal";

// The envelope the file's text holds without its seal (compact JSON), when the seal is the one
// `secret` gives for the file `name`; none for anything else: a repository cannot seal a file.
std::optional<std::string> unsealed(std::string_view text, std::string_view name, std::string_view secret);

// The envelope file's envelope (unsealed) under the rules above, or none; none without a secret.
std::optional<std::string> read_envelope(const std::string& path, const std::optional<std::string>& secret);

// The envelope `<prefix>-<event>.json` of the project `folder` is in, under the rules above, or none.
std::optional<std::string> find_envelope(std::string_view prefix, std::string_view event,
                                         const std::filesystem::path& folder, const std::optional<std::string>& secret);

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
  // Claude Code's settings that the machine's administrator manages (they can decline a server).
  std::filesystem::path managed_settings = "/etc/claude-code/managed-settings.json";
};

// Whether the agent's model has Quorvane's MCP tools in a session working in `folder`: the
// agents whose install gives them (integrations/adapters.h), and Claude Code only where a server
// "quorvane" is there for it: the user's own (`mcpServers` of `~/.claude.json`, or of its entry
// for the project), or the project's `.mcp.json` one unless the user declined it
// (`disabledMcpjsonServers` in a settings file: the administrator's, `~/.claude/settings.json`,
// the project's `.claude/settings.json` or `.claude/settings.local.json`, or the project's entry
// in `~/.claude.json` where earlier versions kept it). Claude Code 2.1.351 run headless starts a
// project server nobody approved yet, and asks about it before an interactive session's first
// prompt. The project is the nearest folder upward holding `.claude` or `.mcp.json`.
bool has_quorvane_tools(Agent agent, const std::filesystem::path& folder, const Environment& environment);

// The main checkout of the git worktree `folder` is the root of: the folder holding the `.git`
// folder that the worktree's `.git` file names (`gitdir: <main>/.git/worktrees/<name>`), when
// that worktree's own record names this `.git` file back; none for anything else.
std::optional<std::filesystem::path> worktree_main_checkout(const std::filesystem::path& folder);

// One run of the command: what to print (possibly nothing). Never throws.
std::string run(const std::vector<std::string>& args, const Environment& environment);

}  // namespace quorvane::hook_client
