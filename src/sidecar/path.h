// Where the MCP server executable is found, and staging it where the supervisor starts it.
//
// The supervisor starts `binaries/quorvane-mcp-server` relative to the folder of the running
// application executable. The build places the executable directly beside the application;
// ensure_sidecar_in_bundle_dir copies it into `binaries/` when that copy is missing, differs
// in size, or is older than the source (contents and permission bits, replacing the old copy),
// and answers whether it copied. Without a source there is nothing to stage (false).
// candidate_paths lists every place the executable may lie, in search order: beside the
// executable, in its `binaries/`, the same two in the resource folder, then the
// target-specific names in `binaries/`; resolve_sidecar_path answers the first that exists,
// or the whole list when none does.
//
// The hook command `quorvane-hook`, which the agents' hook entries run, is built beside the
// application too and staged into `binaries/` the same way. hook_client_path answers the
// absolute path of that staged copy: what `${QUORVANE_HOOK_BIN}` stands for in hook records.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvane::sidecar::path {

inline constexpr std::string_view kSidecarName = "quorvane-mcp-server";
inline constexpr std::string_view kBinariesDir = "binaries";
inline constexpr std::string_view kHookClientName = "quorvane-hook";

// A search that found nothing: every candidate tried, in search order.
struct SidecarPathError {
  std::vector<std::filesystem::path> candidates;
};

std::vector<std::filesystem::path> candidate_paths(const std::optional<std::filesystem::path>& exe_path,
                                                   const std::optional<std::filesystem::path>& resource_dir);

// The first path whose metadata can be read (links followed; a folder counts too).
std::expected<std::filesystem::path, SidecarPathError> pick_first_existing(
    const std::vector<std::filesystem::path>& paths);

// The running executable's path, from the operating system.
Result<std::filesystem::path> current_exe();

// Searches around the running executable and the resource folder (none on Linux unless given).
std::expected<std::filesystem::path, SidecarPathError> resolve_sidecar_path(
    const std::optional<std::filesystem::path>& resource_dir = std::nullopt);

// Stages beside the running executable; an Io error when its path cannot be had.
Result<bool> ensure_sidecar_in_bundle_dir();

// Stages folder/quorvane-mcp-server into folder/binaries/; Io errors of the folder or copy.
Result<bool> ensure_sidecar_in_bundle_dir_at(const std::filesystem::path& folder);

// The same two for the hook command.
Result<bool> ensure_hook_client_in_bundle_dir();
Result<bool> ensure_hook_client_in_bundle_dir_at(const std::filesystem::path& folder);

// The running executable's folder / binaries / quorvane-hook, absolute; an Io error when the
// executable's path cannot be had. hook_client_path_at answers it for a given folder.
Result<std::filesystem::path> hook_client_path();
std::filesystem::path hook_client_path_at(const std::filesystem::path& folder);

}  // namespace quorvane::sidecar::path
