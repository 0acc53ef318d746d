// The Codex installer: a managed block in `.codex/config.toml` with the MCP server entry
// `[mcp_servers.quorvane]` (url and bearer header), `codex_hooks = true` in the user's
// `[features]` table (added once outside every managed block when there is none, and never
// removed: other writers rely on it too), the hook entries of hook_templates in
// `.codex/hooks.json` (the two context hooks, the hook client's session start and its tool-use
// hooks on apply_patch), their envelopes under `.quorvane/hooks/` ("codex-..."), and the managed
// `.gitignore` lines ".codex/config.toml", ".codex/hooks.json" and ".quorvane/hooks/".
//
// Codex reads `.codex/hooks.json` with unknown members refused, so the file carries nothing but
// the user's members and "hooks": the managed entries are known by their commands, and an
// installation marker "_quorvane_managed" that an earlier version put at its root is removed on
// the next install. An install whose config.toml git already tracks warns that the token would
// be committed.
//
// A config.toml that does not parse is set aside as "config.toml.quorvane-backup-<stamp>"
// with a warning; the combined text is checked with a TOML reader before anything is written
// ("generated TOML invalid: {}"). Uninstall removes the block, the marker, the managed hooks,
// the envelopes and the lines, and never deletes a file.
#pragma once

#include <string>
#include <string_view>

#include "integrations/installer.h"

namespace quorvane::integrations::codex {

const AgentInstaller& installer();

// The text without the installer's managed blocks, runs of blank lines shrunk to one.
std::string strip_quorvane_block(std::string_view text);

// The managed block (five lines, the last without its line end).
std::string render_block(const InstallContext& context);

}  // namespace quorvane::integrations::codex
