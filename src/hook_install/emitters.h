// What the native hook emitters share: the five agents, what an emitter is given and what it
// gives back, and the routing from an agent to its emitter.
//
// An emitter turns a project's hook records and the current text of one agent's configuration
// file into the complete new text of that file. It reads and writes no file: the caller passes
// the current text (empty when the file does not exist) and decides what to do with the result.
// It renders the records given, in their order, after removing the managed content an earlier
// install left, and keeps the user's content; an empty list of records is an uninstall.
// Errors are Other: a text containing "parse existing" when the current text does not parse
// (the Codex emitter's also contains "Codex TOML"), "refusing to strip" when managed markers do
// not pair up, "refusing to rewrite" when a JSON file's root or "hooks" member is not an
// object; any other failure contains none of these.
//
// strip_fenced_lines drops the marked blocks of a text and refuses markers that do not pair up.
// How it does this, and why: NOTES.md beside this file ("Hook emitters").
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/hook.h"

namespace quorvane::hook_install::emitters {

enum class AgentId { ClaudeCode, Codex, Cursor, Gemini, Antigravity };

inline constexpr AgentId kAllAgents[] = {AgentId::ClaudeCode, AgentId::Codex, AgentId::Cursor, AgentId::Gemini,
                                         AgentId::Antigravity};

// Exact, case-sensitive, untrimmed: "claude-code", "codex", "cursor", "gemini", "antigravity".
std::optional<AgentId> agent_id_from_str(std::string_view text);
std::string_view agent_id_name(AgentId agent);

enum class ConfigFormat { Json, Toml, Markdown };

// "json", "toml", "markdown".
std::string_view format_name(ConfigFormat format);

struct EmitContext {
  std::string project_id;
  std::filesystem::path project_root;
  // The staged hook client (integrations::hook_command::default_client); the written entries run
  // the per-user copy of it, named the same on every machine.
  std::filesystem::path hook_client;
  // Whether the Cursor and Gemini emitters write the hook client's own entries (its session start,
  // and the file's context after a tool), whatever records there are.
  bool client_hooks = false;
};

// The record's action as it is written: every "${QUORVANE_HOOK_BIN}" replaced by the per-user
// hook client's path ("$HOME/.quorvane/bin/quorvane-hook", double-quoted for the agent's shell).
std::string resolve_action(std::string_view action, const EmitContext& context);

struct EmittedConfig {
  std::filesystem::path file_path;
  std::string merged_content;  // empty: the file is to be removed
  bool best_effort = false;
  ConfigFormat format = ConfigFormat::Json;
};

// The agent's target file relative to the project root, its format and best-effort flag.
std::filesystem::path relative_target(AgentId agent);
ConfigFormat agent_format(AgentId agent);
bool agent_best_effort(AgentId agent);

// An EmittedConfig with the agent's target under the root, its format and flag.
EmittedConfig emitted_for(AgentId agent, const EmitContext& context, std::string merged_content);

// Hands the records, their actions resolved, to the agent's emitter.
Result<EmittedConfig> dispatch(AgentId agent, const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                               const EmitContext& context);

enum class FenceFault { UnmatchedEnd, NestedStart, Unterminated };

struct FenceError {
  FenceFault fault;
};

enum class LineEnds { Normalise, Keep };

struct LastBlock {
  bool ends_text = false;
  bool crlf = false;
};

std::expected<std::string, FenceError> strip_fenced_lines(std::string_view text, std::string_view start_marker,
                                                          std::string_view end_marker,
                                                          LineEnds line_ends = LineEnds::Normalise,
                                                          LastBlock* last = nullptr);

// "{subject} has unmatched '{end}' fence; refusing to strip — fix the file manually" and its
// two siblings, naming the marker the fault concerns.
std::string fence_message(std::string_view subject, FenceError error, std::string_view start_marker,
                          std::string_view end_marker);

// True when any record is active, whatever its event.
bool any_active(const std::vector<db::hook::Hook>& hooks);

}  // namespace quorvane::hook_install::emitters
