// The Claude Code installer: `.mcp.json` (server entry "quorvane" of type "http" with the
// project's bearer, and the installation marker), the two context hooks in
// `.claude/settings.json`, their envelopes under `.quorvane/hooks/` ("claude-..."), and the
// managed `.gitignore` lines ".mcp.json", ".claude/settings.json" and ".quorvane/hooks/".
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
