// The agent adapters the application knows, each with a few descriptive capabilities for the
// user interface. A project records its adapter in `agent_adapter_id`; "generic-mcp" is the
// default and the fallback row for a stored value outside the table. Ids match exactly.
// Beside them, what each agent's hooks may print (kHookBudgets): the hook client includes this
// header for that table alone, so it stays header-only and needs none of the functions above.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::integrations::adapters {

struct AdapterInfo {
  std::string id;
  std::string name;
  std::string agent_name;
  uint64_t max_context_tokens = 0;
  bool supports_structured_output = false;
  std::string multi_step_reliability;  // "high", "medium", "low"
};

inline constexpr std::string_view kFallbackAdapterId = "generic-mcp";

// The whole table, in its order.
std::vector<AdapterInfo> all_adapters();

std::optional<AdapterInfo> find_adapter(std::string_view id);

// The row of `id`, else the "generic-mcp" row.
AdapterInfo adapter_or_fallback(std::string_view id);

// Members in field order.
void to_json(nlohmann::ordered_json& out, const AdapterInfo& adapter);

// How much of one hook answer each agent hands its model whole, in the agent's own unit. One row
// per agent whose hooks print context; the hook client sizes what it prints by it, and the
// application fits each answer into what the client says is left (tests/agents holds every row
// against the real agent, so a later version that cuts sooner fails there first).
//
// Claude Code (2.1.351) passes a hook's additionalContext of up to 10,000 UTF-16 code units (a
// JavaScript string's length) and replaces a longer one by "Output too large" and a 2 KB
// preview; "PreToolUse:Read hook additional context: " and the like are added outside that
// count. Codex (0.177.3) passes 10,000 bytes and cuts out the middle of a longer one. Gemini CLI
// (0.72.0) writes "<" and ">" of the text as "&lt;" and "&gt;", appends a tool hook's text to the
// tool's own output inside "\n\n<hook_context>" and "</hook_context>", and cuts that whole tool
// result at 65,536 bytes; its session start is not cut, and its history masks tool results once
// about 50,000 tokens of newer ones follow, so its answers are held far below both. Cursor's
// limit is not measured: its answers keep the application's own cap.
enum class TextUnit {
  Utf16,        // UTF-16 code units
  Utf8,         // bytes
  Utf8Escaped,  // bytes, with "<" and ">" counted as the four of their entities
};

struct HookBudget {
  std::string_view agent;  // the adapter's id
  TextUnit unit;
  std::size_t budget;                 // the most one printed answer holds, in `unit`
  std::size_t tool_result_limit = 0;  // where the tool's output and the hook's text share one cut (bytes)
  std::size_t framing = 0;            // what the agent wraps the text in within that cut
  bool mcp_tools = false;             // the agent's install gives it the Quorvane MCP tools
};

inline constexpr HookBudget kHookBudgets[] = {
    {"claude-code", TextUnit::Utf16, 10'000, 0, 0, true},
    {"codex", TextUnit::Utf8, 10'000, 0, 0, true},
    {"gemini", TextUnit::Utf8Escaped, 16'384, 65'536, 31, false},
    {"cursor", TextUnit::Utf8, 256 * 1024, 0, 0, true},
};

// The row of the agent, or none.
constexpr const HookBudget* hook_budget(std::string_view agent) {
  for (const auto& row : kHookBudgets) {
    if (row.agent == agent) return &row;
  }
  return nullptr;
}

// The length of the UTF-8 sequence that begins at `at`, or 0 where the byte begins none (a stray
// continuation byte, an overlong or out-of-range lead, a sequence cut short).
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                             : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size() || (static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The size of `text` in `unit`. A byte that begins no valid UTF-8 sequence counts as the U+FFFD
// that the JSON writers put in its place.
inline std::size_t text_size(TextUnit unit, std::string_view text) {
  // A hook answer sizes a hundred nodes' contents or more, nearly all ASCII: eight bytes at a
  // time while they are ASCII (and, for the escaped unit, hold no angle bracket).
  constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  auto has_byte = [](uint64_t word, unsigned char byte) {
    const uint64_t spread = word ^ (kEveryByte * byte);
    return ((spread - kEveryByte) & ~spread & kHighBits) != 0;
  };
  std::size_t size = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (at + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & kHighBits) == 0 && (unit != TextUnit::Utf8Escaped || !(has_byte(word, '<') || has_byte(word, '>')))) {
        size += 8;
        at += 8;
        continue;
      }
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      size += unit == TextUnit::Utf16 ? 1 : 3;
      ++at;
      continue;
    }
    if (unit == TextUnit::Utf16) {
      size += length == 4 ? 2 : 1;
    } else {
      size += length;
      if (unit == TextUnit::Utf8Escaped && (lead == '<' || lead == '>')) size += 3;
    }
    at += length;
  }
  return size;
}

// text_size in every unit at once (indexed by the unit's value), in one pass over the text: for a
// size measured once and kept for whichever agent asks next.
inline std::array<std::size_t, 3> text_sizes(std::string_view text) {
  constexpr auto kUtf16 = static_cast<std::size_t>(TextUnit::Utf16);
  constexpr auto kUtf8 = static_cast<std::size_t>(TextUnit::Utf8);
  constexpr auto kEscaped = static_cast<std::size_t>(TextUnit::Utf8Escaped);
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  std::array<std::size_t, 3> size{};
  std::size_t at = 0;
  while (at < text.size()) {
    if (at + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & kHighBits) == 0) {
        std::size_t angles = 0;
        for (std::size_t i = 0; i < 8; ++i) angles += text[at + i] == '<' || text[at + i] == '>';
        size[kUtf16] += 8;
        size[kUtf8] += 8;
        size[kEscaped] += 8 + 3 * angles;
        at += 8;
        continue;
      }
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      size[kUtf16] += 1;
      size[kUtf8] += 3;
      size[kEscaped] += 3;
      ++at;
      continue;
    }
    size[kUtf16] += length == 4 ? 2 : 1;
    size[kUtf8] += length;
    size[kEscaped] += length + (lead == '<' || lead == '>' ? 3 : 0);
    at += length;
  }
  return size;
}

// The longest leading part of `text` whose size is at most `limit`, in bytes, never splitting a
// character.
inline std::size_t prefix_within(TextUnit unit, std::string_view text, std::size_t limit) {
  std::size_t size = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = at + 1;
    while (next < text.size() && next - at < 4 && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    const std::size_t more = text_size(unit, text.substr(at, next - at));
    if (size + more > limit) break;
    size += more;
    at = next;
  }
  return at;
}

}  // namespace quorvane::integrations::adapters
