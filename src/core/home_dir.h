// The home directory's `.quorvane` folder.
//
// The folder holds the registry, the token store, the local API token, the MCP port file, the
// discovery manifest and the boot migration marker, so it is private: home_quorvane_dir
// creates it (with missing parents) when nothing is there and leaves it at mode 0700 on every
// call, also when it existed with a wider mode. An entry of that name that is not a folder is
// returned as it is. Every failure, and a missing home directory, gives nothing.
// prepare_parent_dir is what writers of single files use: it creates the file's folder, made
// private as above when that folder is the home `.quorvane`.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"

namespace quorvane::core::home_dir {

// home/.quorvane, without touching the file system.
std::optional<std::filesystem::path> home_quorvane_path();

std::optional<std::filesystem::path> home_quorvane_dir();

// The same with the reason when it fails: Other "could not determine home directory", or an Io
// error when the folder cannot be created or made private.
Result<std::filesystem::path> ensure_home_quorvane_dir();

// Io error with the operating system's text when the folder cannot be created or made private.
Status prepare_parent_dir(const std::filesystem::path& file);

}  // namespace quorvane::core::home_dir
