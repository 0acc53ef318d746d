// The three installers together: choosing one by agent, the fixed resync order, the
// installed-marker tests and the canonical hook list.
//
// An agent counts as installed in a project exactly while its marker is there: Claude Code's
// and Cursor's is a JSON object "_quorvane_managed" in `.mcp.json` and `.cursor/mcp.json` (top
// level, or inside "mcpServers" as earlier versions wrote it). Codex's hooks file may carry no
// marker of ours, so Codex counts as installed while `.codex/hooks.json` holds a managed hook
// entry (or the root marker an earlier version wrote) or `.codex/config.toml` holds the
// installer's complete managed block. A missing, unreadable or malformed file, or a marker of
// another type, reads as not installed; the tests read through project_file, so a pipe or a
// link out of the project never stalls them.
//
// run_install and run_uninstall run an installer while holding the project's lock, the one
// every writer into the project takes, after removing what a killed write left (leftovers).
// An install that fails part-way leaves the project's files as they were: run_install keeps the
// bytes and modes of every file an install of any agent may write (and of the envelopes) and,
// after a failure, puts them back, removes the files the install created and the folders it
// made that are left empty.
#pragma once

#include <array>
#include <filesystem>
#include <vector>

#include "integrations/installer.h"

namespace quorvane::integrations {

const AgentInstaller& installer_for(AgentId id);

// Claude Code, Cursor, Codex: the order in which every installed agent is re-run.
std::array<const AgentInstaller*, 3> all_installers();

bool has_quorvane_mcp_marker(const std::filesystem::path& root);
bool has_codex_marker(const std::filesystem::path& root);
bool has_cursor_marker(const std::filesystem::path& root);
// The marker test of that agent.
bool is_installed(AgentId id, const std::filesystem::path& root);

InstallResult<InstallReport> run_install(const AgentInstaller& installer, const InstallContext& context);
InstallResult<UninstallReport> run_uninstall(const AgentInstaller& installer, const InstallContext& context);

// "session_start", then "user_prompt_submit"; built fresh on every call.
std::vector<CanonicalHook> build_hooks();

}  // namespace quorvane::integrations
