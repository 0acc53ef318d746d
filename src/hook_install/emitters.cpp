/*
 * Routes an agent to its emitter and supplies the helpers that emitters share. One constant table
 * answers the questions about an agent's name, target path, format and best-effort flag, while
 * dispatch resolves the actions and then switches to the agent's own emit_config. The fence
 * helpers work as a pair: strip_fenced_lines reports a fault as a value, and fence_message words
 * it for the file concerned.
 */
#include "hook_install/emitters.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/lines.h"
#include "integrations/hook_command.h"
#include "hook_install/emitters/antigravity.h"
#include "hook_install/emitters/claude_code.h"
#include "hook_install/emitters/codex.h"
#include "hook_install/emitters/cursor.h"
#include "hook_install/emitters/gemini.h"

namespace quorvane::hook_install::emitters {

namespace {

struct AgentRow {
  AgentId agent;
  std::string_view name;
  std::string_view relative_path;
  ConfigFormat format;
  bool best_effort;
};

// Each AgentId needs exactly one row here, since row_of takes the first match and has no answer
// for an absent one. A new agent also needs a case in dispatch.
constexpr AgentRow kAgents[] = {
    {AgentId::ClaudeCode, "claude-code", ".claude/settings.json", ConfigFormat::Json, false},
    {AgentId::Codex, "codex", ".codex/hooks.json", ConfigFormat::Json, false},
    {AgentId::Cursor, "cursor", ".cursor/hooks.json", ConfigFormat::Json, false},
    {AgentId::Gemini, "gemini", ".gemini/settings.json", ConfigFormat::Json, false},
    {AgentId::Antigravity, "antigravity", "AGENTS.md", ConfigFormat::Markdown, true},
};

// Dereferences the search result without comparing it with the end, so it relies on the table
// covering every agent passed in.
const AgentRow& row_of(AgentId agent) {
  return *std::find_if(std::begin(kAgents), std::end(kAgents), [&](const AgentRow& row) { return row.agent == agent; });
}

}  // namespace

std::optional<AgentId> agent_id_from_str(std::string_view text) {
  for (const auto& row : kAgents) {
    if (row.name == text) return row.agent;
  }
  return std::nullopt;
}

std::string_view agent_id_name(AgentId agent) { return row_of(agent).name; }

std::string_view format_name(ConfigFormat format) {
  switch (format) {
    case ConfigFormat::Json: return "json";
    case ConfigFormat::Toml: return "toml";
    case ConfigFormat::Markdown: return "markdown";
  }
  // Reached only by a value outside the enumerators; it also gives the function a return on every
  // path.
  return "json";
}

std::filesystem::path relative_target(AgentId agent) { return std::filesystem::path(row_of(agent).relative_path); }
ConfigFormat agent_format(AgentId agent) { return row_of(agent).format; }
bool agent_best_effort(AgentId agent) { return row_of(agent).best_effort; }

EmittedConfig emitted_for(AgentId agent, const EmitContext& context, std::string merged_content) {
  return EmittedConfig{context.project_root / relative_target(agent), std::move(merged_content),
                       agent_best_effort(agent), agent_format(agent)};
}

std::string resolve_action(std::string_view action, const EmitContext&) {
  return integrations::hook_command::substitute_hook_bin(action);
}

Result<EmittedConfig> dispatch(AgentId agent, const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                               const EmitContext& context) {
  // Works on a copy, so the caller's records keep their placeholders. Inactive records are
  // resolved and passed on too; choosing among them is left to the emitter.
  std::vector<db::hook::Hook> resolved = hooks;
  for (auto& hook : resolved) hook.action = resolve_action(hook.action, context);
  switch (agent) {
    case AgentId::ClaudeCode: return claude_code::emit_config(resolved, existing, context);
    case AgentId::Codex: return codex::emit_config(resolved, existing, context);
    case AgentId::Cursor: return cursor::emit_config(resolved, existing, context);
    case AgentId::Gemini: return gemini::emit_config(resolved, existing, context);
    case AgentId::Antigravity: return antigravity::emit_config(resolved, existing, context);
  }
  return fail_other("emitter missing for agent");
}

// Walks the text once, line by line, with `inside` telling whether a block is open. Marker lines
// and everything between them are dropped, and other lines are copied to the result. Blocks may
// follow one another but not nest, and any fault returns at once without partial text.
std::expected<std::string, FenceError> strip_fenced_lines(std::string_view text, std::string_view start_marker,
                                                          std::string_view end_marker, LineEnds line_ends,
                                                          LastBlock* last) {
  std::string kept;
  kept.reserve(text.size());
  bool inside = false;
  LastBlock seen;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // `end` is one past the line feed, or the text's size for a last line without one. In "a\nb"
    // the lines are [0, 2) and [2, 3), so `start` always advances.
    end = end == std::string_view::npos ? text.size() : end + 1;
    // The line with its own line end, and without it.
    const std::string_view raw = text.substr(start, end - start);
    std::string_view line = raw;
    if (line.ends_with('\n')) line.remove_suffix(1);
    // A carriage return is dropped only as part of CR LF. One that ends the text with no line feed
    // after it stays in the line as content.
    if (line.ends_with('\r') && raw.ends_with('\n')) line.remove_suffix(1);
    start = end;

    // Only the comparison uses the trimmed line, so an indented marker still matches while kept
    // lines retain their own spacing.
    std::string_view trimmed = core::lines::trim(line);
    if (trimmed == start_marker) {
      if (inside) return std::unexpected(FenceError{FenceFault::NestedStart});
      inside = true;
      // Set at the start marker, provisionally: a later line outside any block clears ends_text,
      // and a block that never closes returns an error before `seen` is used. The crlf flag comes
      // from the start marker's line and survives that clearing.
      seen = LastBlock{true, raw.ends_with("\r\n")};
    } else if (trimmed == end_marker) {
      if (!inside) return std::unexpected(FenceError{FenceFault::UnmatchedEnd});
      inside = false;
    } else if (!inside) {
      seen.ends_text = false;
      if (line_ends == LineEnds::Keep) {
        kept.append(raw);
      } else {
        // Normalising gives every kept line a line feed, including a last line that had none:
        // "a\r\nb" becomes "a\nb\n".
        kept.append(line);
        kept += '\n';
      }
    }
  }
  // Cutting to the end of the text here would discard whatever the user wrote after the open
  // marker.
  if (inside) return std::unexpected(FenceError{FenceFault::Unterminated});
  // `last` is written only on success; after an error the caller's value is unchanged.
  if (last) *last = seen;
  return kept;
}

std::string fence_message(std::string_view subject, FenceError error, std::string_view start_marker,
                          std::string_view end_marker) {
  switch (error.fault) {
    case FenceFault::UnmatchedEnd:
      return fmt::format("{} has unmatched '{}' fence; refusing to strip \u2014 fix the file manually", subject,
                         end_marker);
    case FenceFault::NestedStart:
      return fmt::format("{} has nested or unterminated '{}' fences; refusing to strip \u2014 fix the file manually",
                         subject, start_marker);
    // Shares the return below the switch, which also covers a value outside the enumerators.
    case FenceFault::Unterminated:
      break;
  }
  return fmt::format("{} has unterminated '{}' fence; refusing to strip \u2014 fix the file manually", subject,
                     start_marker);
}

bool any_active(const std::vector<db::hook::Hook>& hooks) {
  return std::any_of(hooks.begin(), hooks.end(), [](const db::hook::Hook& hook) { return hook.active; });
}

}  // namespace quorvane::hook_install::emitters
