// What a file of a user's project was before the application first wrote into it, so that a
// full uninstall hands back exactly what the user had: the same bytes, or no file (and none of
// the folders the application made for it) where there was none.
//
// Records live in the application data folder, `originals/<project id>.json` (0600, folder
// 0700). A record that cannot be read only means the uninstall writes the stripped text; it
// never fails an install. One that cannot be written fails the write that needed it (the
// operation then puts everything back): a first state never recorded would be lost at the
// uninstall. Callers hold the project's lock.
// write records what a project file was before the application first wrote it; finish hands it
// back at an uninstall when what is left says the same (else writes what is left); sweep_folders
// removes the recorded folders left empty.
// How it does this, and why: NOTES.md beside this file ("Originals").
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/project_file.h"
#include "integrations/installer.h"

namespace quorvane::integrations::originals {

enum class Kind { Json, Text };

// True when the file was written.
InstallResult<bool> write(std::string_view project_id, const core::project_file::Root& root, std::string_view relative,
                          std::string_view text, Kind kind, core::project_file::Privacy privacy);

// Records the file's state unless a record exists (for a file the caller writes itself).
InstallResult<void> remember(std::string_view project_id, const core::project_file::Root& root, std::string_view relative);

// The application's content taken out of a text (none when it cannot be): finish applies it to
// the recorded first state too, so entries that were there before the install (a teammate's,
// committed) are told from the ones this install added.
using Strip = std::function<std::optional<std::string>(std::string_view text)>;

// True when the file changed (rewritten, restored or removed).
InstallResult<bool> finish(std::string_view project_id, const core::project_file::Root& root, std::string_view relative,
                           std::string_view text, Kind kind, core::project_file::Privacy privacy, const Strip& strip = {});

// A recorded folder that is empty and cannot be removed fails it (the others are still tried).
InstallResult<void> sweep_folders(std::string_view project_id, const core::project_file::Root& root);

// The recorded first state: none without a record; a record of an absent file holds none.
std::optional<std::optional<std::string>> recorded(std::string_view project_id, const core::project_file::Root& root,
                                                   std::string_view relative);

// The project's record file (none for an id that cannot name one, or without a data folder).
std::optional<std::filesystem::path> record_file(std::string_view project_id);

// The text says nothing (white space; for Json, only empty containers and "version").
bool holds_nothing(std::string_view text, Kind kind);

// Whether two texts say the same in the sense above; for Json a top-level "version" that only
// one side has (Cursor's, added by a write) is left out of the comparison.
bool same_content(std::string_view a, std::string_view b, Kind kind);

}  // namespace quorvane::integrations::originals
