// Where the application keeps its files on Linux.
//
// The home directory is $HOME when set and not empty, else the password database's entry.
// The user data directory is $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share; the application data directory is the user data directory's
// "dev.quorvane.app" (the bundle identifier). The runtime directory is $XDG_RUNTIME_DIR when it
// is an absolute path. Nothing here creates a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvane::core::dirs {

inline constexpr std::string_view kBundleIdentifier = "dev.quorvane.app";

std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> runtime_dir();

}  // namespace quorvane::core::dirs
