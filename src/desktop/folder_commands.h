// Choosing a project folder and scanning a codebase for the first-run conversation.
//
// select_project_directory shows the folder picker and answers the chosen path exactly as the
// picker gave it (links not resolved; bytes that are not UTF-8 become U+FFFD), logging "project
// directory selected", or nothing when the user cancels. novicoder_scan_codebase resolves the
// path ("Invalid project path: {}" before any scanning when it does not exist) and runs the
// codebase scan on a job of its own; a job that dies answers "scan task panicked: {}". The scan
// itself (first pass plus shaping into {directory_tree, selected_file_contents,
// imported_context}) belongs to project scanning and is handed in; without it the command
// answers "novicoder_scan_codebase is not available in this build". Neither command writes anything.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/shell.h"

namespace quorvane::ipc {

// The shaped scan of a repository root.
using ScanCodebase = std::function<Result<nlohmann::ordered_json>(const std::filesystem::path& root)>;

Result<std::optional<std::string>> select_project_directory(shell::Shell& app);

Result<nlohmann::ordered_json> novicoder_scan_codebase(const std::string& path, const ScanCodebase& scan);

}  // namespace quorvane::ipc
