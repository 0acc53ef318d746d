// Taking away what a killed write of ours left in a project: temporary files (core/atomic_write's
// name pattern) in the folders the application writes into and in the git folder where writes
// stage their copies (core/project_file::staging_folder).
//
// sweep removes only this user's regular files of that pattern that are empty (a write stopped
// before its first byte) or whose content names the application ("quorvane", any case) or holds
// the project's token, and in the application's own folders (`.quorvane`, `.quorvane/hooks`)
// every one of them; a file of the user's under a similar name elsewhere stays. It never fails; it answers how many files it removed. Callers hold the
// project's lock: every install and uninstall (run_install, run_uninstall, the hook install
// route) and the start-up resync of every project.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/project_file.h"

namespace quorvane::integrations::leftovers {

std::size_t sweep(const core::project_file::Root& root, std::string_view token);

}  // namespace quorvane::integrations::leftovers
