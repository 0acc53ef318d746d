// Keeping installed agent configurations in step with the MCP port and the projects' tokens.
//
// resync_all first removes, in every project, what a killed write left (integrations::leftovers),
// then re-runs the installer of every agent whose marker is present in a project's root
// (Claude Code, Cursor, Codex, projects oldest first) with `mcp_port` and the project's current
// token (which agents are present is decided under the project's lock the re-runs hold, so
// an uninstall answered meanwhile is never undone), and rebuilds the session digest of every
// project where a re-run succeeded. It never fails: every problem is one warning text. Unless `force` is set it compares each agent's MCP
// configuration file before and after and counts a change as drift (logged as a warning event
// "mcp.config.drift_repaired"); the install time stamp inside the marker is not a change.
// The main database is locked only to list the projects, inside resolve_project and around
// each digest rebuild, never while an installer touches files. Callers: start-up, the token
// rotation, the MCP server monitor after it picked a new port.
// rebuild_all_session_digests rebuilds the digest of every project with an installed agent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/installer.h"
#include "workflows/project_root.h"

namespace quorvane::app::state {
struct AppState;
}

namespace quorvane::workflows::resync {

struct ResyncSummary {
  std::vector<std::string> warnings;
  // What the user must do that no file can do for them (Codex's trust after a move).
  std::vector<std::string> notes;
  uint64_t resynced = 0;
  uint64_t drift_repaired = 0;
};

ResyncSummary resync_all(app::state::AppState& state, uint16_t mcp_port, bool force);

void rebuild_all_session_digests(app::state::AppState& state);

// After a project's folder changed: the agents installed in the folders it left (`left`, the
// project's follow record, project_root::owed_follow) follow it into its current root. Each is
// uninstalled from every folder it left first (the application's entries go, the token with
// them; the user's own stay; a folder that is gone counts as left) and then installed in the
// root, where every agent already installed is installed again so that the commands it runs
// name the root. The session digest is rebuilt when any install succeeded. When every agent
// that follows left and arrived, what it followed is taken out of the record
// (project_root::followed); otherwise the record keeps it for the next start. Never fails:
// each problem is one warning text; `resynced` counts the installs.
// requires: no database lock (it takes the follows' lock, then the project's).
ResyncSummary follow_moved_folder(app::state::AppState& state, const std::string& project_id,
                                  const std::vector<project_root::FolderLeft>& left, uint16_t mcp_port);

// At start-up: every project's follow record followed (follow_moved_folder).
ResyncSummary follow_owed_moves(app::state::AppState& state, uint16_t mcp_port);

// Whether two texts of an MCP configuration file say the same, absent texts included: JSON
// documents compare as values without the marker's "installed_at", anything else byte for byte.
bool same_config(const std::optional<std::string>& before, const std::optional<std::string>& after);

}  // namespace quorvane::workflows::resync
