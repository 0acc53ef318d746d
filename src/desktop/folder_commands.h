// Choosing a project folder and scanning a codebase for the first-run conversation.
//
// select_project_directory shows the folder picker and answers the chosen path exactly as the
// picker gave it (links not resolved; bytes that are not UTF-8 become U+FFFD), or none when the
// user cancels. novicoder_scan_codebase resolves the path ("Invalid project path: {}" before any
// scanning when it does not exist) and runs the codebase scan on a job of its own; a job that dies
// answers "scan task panicked: {}". The scan itself (first pass plus shaping into {directory_tree,
// selected_file_contents, imported_context}) belongs to project scanning and is handed in; without
// it the command answers "novicoder_scan_codebase is not available in this build". Neither command
// writes anything.
//
// list_subfolders is the page's own folder chooser where the desktop has no folder dialog: the
// names of the folders directly inside `path` (the home folder when none is given), links to
// folders included, hidden ones (a leading dot) only when asked, sorted without regard to case;
// never a file, never what a file holds. The path must be absolute and name a folder ("{path} is
// not an absolute path", "{path} is not a folder", "cannot open {path}: {why}"). The answer's
// `path` has links and dots resolved; `parent` is its parent folder, null at "/". Entries the user
// may not read are left out.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/shell.h"

namespace quorvane::desktop {

// The shaped scan of a repository root.
using ScanCodebase = std::function<Result<nlohmann::ordered_json>(const std::filesystem::path& root)>;

Result<std::optional<std::string>> select_project_directory(shell::Shell& app);

Result<nlohmann::ordered_json> novicoder_scan_codebase(const std::string& path, const ScanCodebase& scan);

struct FolderListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<std::string> folders;
};
void to_json(nlohmann::ordered_json& out, const FolderListing& listing);

Result<FolderListing> list_subfolders(const std::optional<std::string>& path, bool show_hidden);

}  // namespace quorvane::desktop
