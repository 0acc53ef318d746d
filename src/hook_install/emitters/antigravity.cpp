#include "hook_install/emitters/antigravity.h"

#include <string>

#include <fmt/format.h>

#include "core/lines.h"

namespace quorvane::hook_install::emitters::antigravity {

namespace {

// Without its final line feed, which the block helper adds.
constexpr std::string_view kStepsBody =
    "## Quorvane Project Governance\n"
    "\n"
    "For every task in this project:\n"
    "\n"
    "1. Call `quorvane_declare_intent` (via the Quorvane MCP) with the user's prompt.\n"
    "2. Before changing a file, call `quorvane_check_constraint` with `file:` and its path, and follow the rules, "
    "specs and standards it returns.\n"
    "3. Only then produce code or take actions.";

}  // namespace

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context) {
  // The user's lines stay byte for byte, line ends included; what is added follows the
  // file's own line ends.
  auto kept = strip_fenced_lines(existing, kStartMarker, kEndMarker, LineEnds::Keep);
  if (!kept) return fail_other(fence_message("Antigravity AGENTS.md", kept.error(), kStartMarker, kEndMarker));
  const std::size_t first_end = existing.find('\n');
  const std::string_view newline = first_end != std::string_view::npos && first_end > 0 && existing[first_end - 1] == '\r'
                                       ? std::string_view("\r\n")
                                       : std::string_view("\n");
  auto with_line_ends = [&](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') {
        out += newline;
      } else {
        out += c;
      }
    }
    return out;
  };

  const std::string user(lines::trim_end(*kept));
  std::string merged;
  if (any_active(hooks)) {
    if (!user.empty()) merged = user + with_line_ends("\n\n");
    merged += with_line_ends(fmt::format("{}\n{}\n{}\n", kStartMarker, kStepsBody, kEndMarker));
  } else if (!user.empty()) {
    merged = user + std::string(newline);
  }
  return emitted_for(AgentId::Antigravity, context, std::move(merged));
}

}  // namespace quorvane::hook_install::emitters::antigravity
