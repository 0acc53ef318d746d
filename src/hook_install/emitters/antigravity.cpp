/*
 * Rebuilds the text of AGENTS.md by cutting out earlier blocks, undoing the separator that went in
 * with them, and appending a fresh block if a record is active. The order matters: the line-end
 * style and the blank test are both taken from the user's text after the separator is gone. Which
 * records are active makes no difference to the block's wording.
 */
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
  // Keep leaves the user's bytes untouched, and `last` tells whether the final block closed the
  // text and how its lines ended.
  LastBlock last;
  auto kept = strip_fenced_lines(existing, kStartMarker, kEndMarker, LineEnds::Keep, &last);
  if (!kept) return fail_other(fence_message("Antigravity AGENTS.md", kept.error(), kStartMarker, kEndMarker));
  std::string user = std::move(*kept);
  // A block that ends the text was put after the user's text and one line end of ours.
  if (last.ends_text && user.ends_with('\n')) {
    user.pop_back();
    // The carriage return goes only when the block used CR LF. For a user text "a\r", the install
    // added a lone line feed, so the "\r" must stay.
    if (last.crlf && user.ends_with('\r')) user.pop_back();
  }
  const std::size_t first_end = user.find('\n');
  // The `first_end > 0` test keeps the index from wrapping when the text begins with a line feed.
  const bool crlf = first_end == std::string::npos ? last.crlf : first_end > 0 && user[first_end - 1] == '\r';
  const std::string_view newline = crlf ? std::string_view("\r\n") : std::string_view("\n");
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

  const bool blank = core::lines::trim(user).empty();
  std::string merged;
  if (any_active(hooks)) {
    // Added even when the user's text already ends its line: "a\n" becomes "a\n\n" before the
    // block, and the next run removes exactly one line end again.
    if (!blank) merged = user + std::string(newline);
    merged += with_line_ends(fmt::format("{}\n{}\n{}\n", kStartMarker, kStepsBody, kEndMarker));
  } else if (!blank) {
    merged = std::move(user);
  }
  return emitted_for(AgentId::Antigravity, context, std::move(merged));
}

}  // namespace quorvane::hook_install::emitters::antigravity
