// The Cursor installer: the server entry "quorvane" (no "type" member) and the installation
// marker in `.cursor/mcp.json`, the rules file `.cursor/rules/quorvane.mdc` telling the agent
// which MCP tool to call when, and the managed `.gitignore` line ".cursor/mcp.json" (the rules
// file is not ignored). Cursor applies a rule file by itself only when its frontmatter says so,
// so the rules file opens with the application's frontmatter (a description and
// `alwaysApply: true`, hook_templates::cursor::kRulesFrontmatter), then the user's own text,
// then the managed block (hook_templates::cursor::render_rules_block).
//
// `.cursor/rules/quorvane.md`, where earlier versions put the block, loses its block on the
// next install or uninstall, and is deleted when nothing of the user's remains in it (a problem
// there is a warning: Cursor no longer applies that file by itself). An install whose
// `.cursor/mcp.json` git already tracks warns that the token would be committed. Uninstall
// removes the entry, the marker, the frontmatter, the block and the line, and never deletes the
// MCP or the rules file.
#pragma once

#include <string_view>

#include "integrations/installer.h"

namespace quorvane::integrations::cursor {

inline constexpr std::string_view kDetectionNote =
    "Cursor has no first-class hook system. Quorvane installs a rules file that steers the agent toward Quorvane MCP "
    "tools \u2014 hook fidelity is lower than Claude or Codex.";

const AgentInstaller& installer();

}  // namespace quorvane::integrations::cursor
