// The Cursor installer: the server entry "quorvane" (no "type" member) and the installation marker
// in `.cursor/mcp.json`; the hook client's entries in `.cursor/hooks.json` (sessionStart and
// postToolUse, hook_templates::cursor::client_entries: the project's context at the start of a
// session and each file's rules after a tool touched it), beside the user's and the native hook
// records' entries; the rules file `.cursor/rules/quorvane.mdc` telling the agent which MCP tool to
// call when; and the managed `.gitignore` line ".cursor/mcp.json" (the rules and hooks files are
// not ignored: their commands name no path of one machine). Cursor applies a rule file by itself
// only when its frontmatter says so, so the rules file opens with the application's frontmatter (a
// description and `alwaysApply: true`, hook_templates::cursor::kRulesFrontmatter), then the user's
// own text, then the managed block (hook_templates::cursor::render_rules_block).
//
// `.cursor/rules/quorvane.md`, a rules file Cursor does not apply by itself, loses any managed
// block on install and uninstall, and is deleted when nothing of the user's remains in it (a
// problem there is only a warning). A `.cursor/mcp.json` git already tracks is left as it is, with
// a warning: the token would be committed. Uninstall removes the entry, the marker, the client's
// entries, the frontmatter, the block and the line; a file the install created and that holds
// nothing of the user's goes, and a file the user had gets its own bytes back (originals).
#pragma once

#include <string_view>

#include "integrations/installer.h"

namespace quorvane::integrations::cursor {

inline constexpr std::string_view kDetectionNote =
    "Quorvane installs Cursor hooks that hand the agent each file's rules after a tool touched it, and a rules file "
    "that steers the agent toward Quorvane MCP tools \u2014 Cursor takes no context before a tool runs.";

const AgentInstaller& installer();

}  // namespace quorvane::integrations::cursor
