// The boot migration marker: `migrated_mcp_http` in the home `.quorvane` folder holds the
// application version for which the agents' configurations were last re-synchronised.
//
// default_marker_path creates nothing and gives nothing without a home directory.
// migration_needed is true unless the file reads as UTF-8 text equal to `version` once
// surrounding white space is removed; every read failure counts as needed. mark_migrated
// writes `version` (no line break) as the whole file through core/atomic_write,
// creating the folder (the home `.quorvane` private) first.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace quorvane::startup::migration {

inline constexpr std::string_view kMarkerName = "migrated_mcp_http";

std::optional<std::filesystem::path> default_marker_path();

bool migration_needed(const std::filesystem::path& path, std::string_view version);

Status mark_migrated(const std::filesystem::path& path, std::string_view version);

}  // namespace quorvane::startup::migration
