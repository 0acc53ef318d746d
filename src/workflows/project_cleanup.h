// Taking out of a project's folder what the application installed there, before the project
// is deleted.
//
// remove_installed takes out everything the product installed in the project's folder: each
// installed agent's entries through its own uninstall (envelopes included), the hook records
// rendered into the agents' own hook files (hook_file::apply, where the file holds some), then the
// envelope folder and `.quorvane/` when nothing of the user's is left in them. A folder that is
// gone (moved or deleted) is said so in the log: nothing can be removed from it. Nothing is
// refused: what cannot be removed is logged as a warning ("deleted project's folder could not be
// cleaned entirely", one per thing), and what was removed as one info line.
// requires: no database lock.
#pragma once

#include <string>

namespace quorvane::app::state {
struct AppState;
}

namespace quorvane::workflows::project_cleanup {

void remove_installed(app::state::AppState& state, const std::string& id);

}  // namespace quorvane::workflows::project_cleanup
