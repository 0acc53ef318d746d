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
// Either runs all or nothing: the state of every file an install or uninstall of any agent may
// write (and of the envelopes, and the record of first states) is recorded first (undo), and
// after a failure part-way, whichever step failed, it is put back; what a kill or a put-back
// that failed left comes back at the project's next change or the next start.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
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

// `commit`, when given, is the operation's last step, after the installer succeeded and before
// the record goes: its failure puts the files back like the installer's own. It runs under the
// project's lock, so it takes no database lock: a caller that writes records with the files
// holds the main lock from before and commits its transaction there.
using Commit = std::function<InstallResult<void>()>;
InstallResult<InstallReport> run_install(const AgentInstaller& installer, const InstallContext& context,
                                         const Commit& commit = {});
InstallResult<UninstallReport> run_uninstall(const AgentInstaller& installer, const InstallContext& context);
// The same for a caller that holds the project's lock (core::project_lock) from before it
// decides what to run, so that no other writer comes between the decision and the run.
InstallResult<InstallReport> run_install_locked(const AgentInstaller& installer, const InstallContext& context,
                                                const Commit& commit = {});
InstallResult<UninstallReport> run_uninstall_locked(const AgentInstaller& installer, const InstallContext& context,
                                                    const Commit& commit = {});

// "session_start", then "user_prompt_submit"; built fresh on every call.
std::vector<CanonicalHook> build_hooks();

}  // namespace quorvane::integrations
