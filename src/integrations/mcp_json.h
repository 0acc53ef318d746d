// The MCP server entry the installers keep in an agent's JSON MCP file (`.mcp.json`,
// `.cursor/mcp.json`).
//
// The file holds the server entry "quorvane" inside "mcpServers" and, at the top level beside
// "mcpServers", the installation marker "_quorvane_managed" ({"installed_at", "project_id",
// "version": 1}). The marker stays out of "mcpServers" because agents validate every member
// there as a server entry, so a foreign member would make them drop the whole block. A marker
// that an earlier version put inside "mcpServers" still counts and moves out on the next write.
// Every other member belongs to the user. Files are written pretty with sorted keys.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/installer.h"

namespace quorvane::integrations::mcp_json {

inline constexpr std::string_view kMarkerKey = "_quorvane_managed";

nlohmann::json marker_object(std::string_view project_id);

// The marker (at the top level or, as written earlier, inside "mcpServers") is an object.
bool document_has_marker(const nlohmann::json& document);
// The file parses and carries the marker; false for anything unreadable.
bool file_has_marker(const std::filesystem::path& path);

// Reads the file (a malformed one is set aside with a warning), sets the marker and the entry
// and writes it back. `display_name` names the file in the structure errors
// ("{display_name} root must be an object", "mcpServers must be an object").
InstallResult<void> install_entry(const std::filesystem::path& path, std::string_view display_name,
                                  std::string_view project_id, nlohmann::json server_entry,
                                  std::vector<std::string>& warnings);

// Removes the entry and the marker (both places); true when anything was removed.
bool remove_entry(nlohmann::json& document);

// Reads a configuration file for an uninstall: none when it is missing, unreadable ("could not
// read {}: {}") or unparseable ("{} unparseable; left untouched"), the last two with a warning.
std::optional<nlohmann::json> read_for_uninstall(const std::filesystem::path& path, std::vector<std::string>& warnings);

// Pretty text through the atomic write.
InstallResult<void> write_document(const std::filesystem::path& path, const nlohmann::json& document);

}  // namespace quorvane::integrations::mcp_json
