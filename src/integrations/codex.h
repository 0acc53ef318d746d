// The Codex installer. An install writes:
// - `.codex/config.toml`: a managed block with the MCP server entry `[mcp_servers.quorvane]`
//   (url and bearer header), and `hooks = true` in the user's `[features]` table (the table is
//   added once, outside every managed block, when there is none). A file that does not parse is
//   set aside as "config.toml.quorvane-backup-<stamp>" with a warning; the combined text must
//   parse before it is written ("generated TOML invalid: {}"). A config.toml git already tracks
//   is left as it is, with a warning: the token would be committed.
// - `.codex/hooks.json`: hook_templates' managed entries for Codex. Codex refuses unknown members
//   in this file, so it carries only the user's members and "hooks" (the managed entries are
//   known by their commands, and a root marker member is dropped).
// - the context envelopes under `.quorvane/hooks/` ("codex-..."), and the marked `.gitignore`
//   lines ".codex/config.toml" and ".quorvane/hooks/".
// An uninstall takes all of it out again: the block, the `hooks = true` line (and the
// `[features]` header) it added where the file's recorded first state had none, the managed
// hooks, the envelopes and the marked lines (".codex/hooks.json" too). A file the install created
// goes; the others get back their first state or are rewritten without the application's lines
// (originals::finish).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "integrations/installer.h"

namespace quorvane::integrations::codex {

const AgentInstaller& installer();

// The text without the installer's managed blocks, runs of blank lines shrunk to one.
std::string strip_quorvane_block(std::string_view text);

// What the user is told after the project's folder moved to `folder` with Codex installed:
// Codex's trust of the folder and its approvals of the hooks are keyed by path, so none of them
// holds there until given again.
std::string moved_folder_note(const std::filesystem::path& folder);

// The managed block (five lines, the last without its line end).
std::string render_block(const InstallContext& context);

}  // namespace quorvane::integrations::codex
