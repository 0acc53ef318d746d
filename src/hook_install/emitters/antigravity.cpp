#include "hook_install/emitters/antigravity.h"

#include <string>

#include <fmt/format.h>

#include "core/lines.h"
#include "core/marker_block.h"

namespace quorvane::hook_install::emitters::antigravity {

namespace {

// Without its final line feed, which the block helper adds.
constexpr std::string_view kStepsBody =
    "## Quorvane Project Governance\n"
    "\n"
    "For every task in this project:\n"
    "\n"
    "1. Call `quorvane_declare_intent` (via the Quorvane MCP) with the user's prompt.\n"
    "2. Walk the returned context graph using `quorvane_get_context` and `quorvane_topology_query` until you have "
    "no unresolved pointers.\n"
    "3. Only then produce code or take actions.";

}  // namespace

Result<EmittedConfig> emit_config(const std::vector<db::hook::Hook>& hooks, std::string_view existing,
                                  const EmitContext& context) {
  auto kept = strip_fenced_lines(existing, kStartMarker, kEndMarker);
  if (!kept) return fail_other(fence_message("Antigravity AGENTS.md", kept.error(), kStartMarker, kEndMarker));

  std::string merged;
  if (any_active(hooks)) {
    merged = marker_block::append_block(*kept, fmt::format("{}\n{}\n{}", kStartMarker, kStepsBody, kEndMarker));
  } else if (std::string_view user = lines::trim_end(*kept); !user.empty()) {
    merged = std::string(user) + "\n";
  }
  return emitted_for(AgentId::Antigravity, context, std::move(merged));
}

}  // namespace quorvane::hook_install::emitters::antigravity
