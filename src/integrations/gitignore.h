// Managed lines of a project's `.gitignore`.
//
// add_line_with_marker appends "# quorvane-managed" and the entry (each ending in "\n") unless
// some line, trimmed, already is the entry, whoever wrote it; a missing file is created, a last
// line without its line end is ended first. remove_marked_line removes only the entry lines
// standing directly under a "# quorvane-managed" line, together with that marker line, so an
// entry the user wrote stays. Both answer whether the file changed and write through
// project_file (the file keeps its mode, a new one is 0644 under the umask; CR LF becomes LF
// when the file is rewritten). A file that exists but cannot be read as UTF-8 text is never
// rewritten: that is an Io error; a `.gitignore` that project_file refuses is a Refused one.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/installer.h"

namespace quorvane::integrations::gitignore {

inline constexpr std::string_view kMarkerLine = "# quorvane-managed";

// With a project id the file's first state is recorded (originals::write, also when the line is
// already there), a removal takes out only the pairs that state did not hold (nothing without a
// record: the lines may be a teammate's, committed), and a removal that leaves the user's own
// text hands back their bytes, or removes a `.gitignore` the application created
// (originals::finish).
InstallResult<bool> add_line_with_marker(const core::project_file::Root& root, std::string_view entry,
                                         std::string_view project_id = {});

InstallResult<bool> remove_marked_line(const core::project_file::Root& root, std::string_view entry,
                                       std::string_view project_id = {});

// Before a token goes into `relative`: a file git tracks is left alone (git_tracked's warning);
// otherwise the managed line is added (a failure is the warning ".gitignore update failed: {}")
// and git is asked whether the file is now ignored, since a repository's nested .gitignore can
// take it back (a failed write of the .gitignore ends it instead: can_go_on_past); a file git would still add gets no token either (git_tracked's warning). True
// when the token may be written; `gitignore_updated` is set when the line was added.
InstallResult<bool> keep_token_file_out_of_git(const core::project_file::Root& root, std::string_view relative,
                                               std::string_view project_id, std::vector<std::string>& warnings,
                                               bool& gitignore_updated);

// An uninstall's cleanup of root/.gitignore: remove_marked_line for each entry; a problem it can
// go on past (can_go_on_past) becomes the warning ".gitignore cleanup for {entry} failed:
// {error}", any other failure ends it; a removal sets gitignore_cleaned.
InstallResult<void> remove_marked_lines(const core::project_file::Root& root, std::span<const std::string_view> entries,
                         UninstallReport& report, std::string_view project_id = {});

}  // namespace quorvane::integrations::gitignore
