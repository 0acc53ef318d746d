// The Claude Code installer: `.mcp.json` (server entry "quorvane" of type "http" with the
// project's bearer, and the installation marker), the hook entries of hook_templates in
// `.claude/settings.json` (the two context hooks, the hook client's session start and its
// tool-use hooks on Claude Code's file tools), the envelopes under `.quorvane/hooks/`
// ("claude-..."), and the managed `.gitignore` lines ".mcp.json", ".claude/settings.json" and
// ".quorvane/hooks/". An install whose `.mcp.json` git already tracks warns that the token would
// be committed.
//
// Uninstall removes exactly those entries, envelopes and lines and never deletes a
// configuration file; entries other writers tagged `"_quorvane": true` (the native hook
// emitters) are theirs and stay. remove_tagged_entries is what those writers use to drop
// their own entries from an array.
#pragma once

#include <nlohmann/json.hpp>

#include "integrations/installer.h"

namespace quorvane::integrations::claude_code {

const AgentInstaller& installer();

// Removes every element that is an object whose "_quorvane" member is the boolean true.
void remove_tagged_entries(nlohmann::json& array);

}  // namespace quorvane::integrations::claude_code
