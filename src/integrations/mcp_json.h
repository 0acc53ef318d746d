// The MCP server entry the installers keep in an agent's JSON MCP file (`.mcp.json`,
// `.cursor/mcp.json`).
//
// The file holds the server entry "quorvane" inside "mcpServers" and, at the top level beside
// "mcpServers", the installation marker "_quorvane_managed" ({"installed_at", "project_id",
// "version": 1}). The marker stays out of "mcpServers" because agents validate every member
// there as a server entry, so a foreign member would make them drop the whole block. A marker
// that an earlier version put inside "mcpServers" still counts and moves out on the next write.
// A "quorvane" server in a file without the marker is the user's own: an install refuses to
// replace it and an uninstall leaves it. Every other member belongs to the user. The file holds
// the project's token: it is written pretty with sorted keys, and 0600.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/project_file.h"
#include "integrations/installer.h"

namespace quorvane::integrations::mcp_json {

inline constexpr std::string_view kMarkerKey = "_quorvane_managed";
// The header naming the agent on every MCP request ("claude-code", "codex", "cursor", "gemini",
// "antigravity"), beside the bearer token: the MCP server binds what the agent declares to that
// agent's sessions.
inline constexpr std::string_view kAgentHeader = "X-Quorvane-Agent";

nlohmann::json marker_object(std::string_view project_id);

// The marker (at the top level or, as written earlier, inside "mcpServers") is an object.
bool document_has_marker(const nlohmann::json& document);

// The document at `relative` under the root, when it can be read and parses; none otherwise
// (missing, refused, unreadable, malformed). Never blocks and never follows a link out of the
// project.
std::optional<nlohmann::json> read_if_usable(const std::filesystem::path& root, std::string_view relative);

// The file parses and carries the marker; false for anything unreadable.
bool file_has_marker(const std::filesystem::path& root, std::string_view relative);

// Reads the file (a malformed one is set aside with a warning), sets the marker and the entry
// and writes it back. `relative` names the file in the structure errors ("{relative} root must
// be an object", "mcpServers must be an object").
InstallResult<void> install_entry(const core::project_file::Root& root, std::string_view relative,
                                  std::string_view project_id, nlohmann::json server_entry,
                                  std::vector<std::string>& warnings);

// install_entry once gitignore::keep_token_file_out_of_git allows it: the token never goes into
// a file git would commit (tracked, or taken back from the ignore line), so such a file stays as
// it is and a warning says what the user can do. True when the entry was written;
// `gitignore_updated` is set when the file's ignore line was added.
InstallResult<bool> install_untracked_entry(const core::project_file::Root& root, std::string_view relative,
                                            std::string_view project_id, nlohmann::json server_entry,
                                            std::vector<std::string>& warnings, bool& gitignore_updated);

// What keeps install_entry from merging into the document, checked before an install writes
// anything: a root or "mcpServers" that is not an object, or a "quorvane" server of the user's.
std::optional<std::string> entry_problem(const nlohmann::json& document);

// Removes the marker (both places) and, when there was one, the entry; true when anything was
// removed.
bool remove_entry(nlohmann::json& document);

}  // namespace quorvane::integrations::mcp_json
