// The Cursor installer: the server entry "quorvane" (no "type" member) and the installation
// marker in `.cursor/mcp.json`, a managed block at the end of `.cursor/rules/quorvane.md`
// telling the agent which MCP tool to call when (Cursor has no context hooks), and the managed
// `.gitignore` line ".cursor/mcp.json" (the rules file is not ignored). The rules block itself
// is rendered by hook_templates::cursor::render_rules_block. Uninstall removes the entry, the
// marker, the block and the line, and never deletes a file.
#pragma once

#include <string_view>

#include "integrations/installer.h"

namespace quorvane::integrations::cursor {

inline constexpr std::string_view kDetectionNote =
    "Cursor has no first-class hook system. Quorvane installs a rules file that steers the agent toward Quorvane MCP "
    "tools \u2014 hook fidelity is lower than Claude or Codex.";

const AgentInstaller& installer();

}  // namespace quorvane::integrations::cursor
