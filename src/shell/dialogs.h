// The folder and save dialogs on a Linux desktop, and their stand-ins where there is none.
//
// find_desktop_dialog answers the desktop's dialog program for a graphical session: zenity
// when it is on PATH, else kdialog, else none. The argument builders give the
// program's own options: no title option for an empty title; the save dialog suggests the
// default name and offers the filters. run_dialog runs the program with that argument vector
// (never a shell): exit status 0 with a path on standard output is the choice (one trailing
// line break removed), status 1 or an empty answer is a cancel (none), anything else fails
// with "{program} dialog failed with exit status {}" (or "... was ended by a signal"). A dialog
// left unanswered for `limit` (kDialogLimit unless a test gives another) is closed: "{program}
// dialog failed: no answer within {limit}, so it was closed".
//
// Without a dialog the page chooses folders itself (its folder chooser over list_subfolders;
// the folder picker fails with kNoFolderDialog, which the page recognises), and a save goes
// into the user's download folder: download_dir is XDG_DOWNLOAD_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (a "$HOME/..." or absolute value), else ~/Downloads;
// download_target creates that folder when missing and answers the default name there, or,
// when a file of that name exists, the first free "<stem>-<n><extension>".
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "shell/shell.h"

namespace quorvane::shell {

inline constexpr std::string_view kNoFolderDialog = "no folder dialog on this desktop";
// Long enough for any choice a person makes; a dialog left open past it is closed.
inline constexpr std::chrono::milliseconds kDialogLimit{std::chrono::minutes(10)};

enum class DialogKind { Zenity, Kdialog };

struct DesktopDialog {
  DialogKind kind = DialogKind::Zenity;
  std::filesystem::path program;
};

std::optional<DesktopDialog> find_desktop_dialog();

std::vector<std::string> folder_dialog_args(DialogKind kind, std::string_view title);
std::vector<std::string> save_dialog_args(DialogKind kind, std::string_view title, std::string_view default_name,
                                          const std::vector<FileFilter>& filters);

Result<std::optional<std::filesystem::path>> run_dialog(const DesktopDialog& dialog,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::milliseconds limit = kDialogLimit);

std::optional<std::filesystem::path> download_dir();
Result<std::filesystem::path> download_target(std::string_view default_name);

}  // namespace quorvane::shell
