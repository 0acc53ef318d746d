// One lock per project for everything that writes into the project's folder: the agent
// installers (install, uninstall, resync), the native hook install endpoint and the session
// digest. Two writers of one project never interleave their read-change-write of a file.
//
// The lock is the innermost one: it is taken while the main database lock may be held (the
// digest is rebuilt under it), so nothing that holds a project lock takes a database lock.
#pragma once

#include <mutex>
#include <string_view>

namespace quorvane::core::project_lock {

std::unique_lock<std::mutex> lock(std::string_view project_id);

}  // namespace quorvane::core::project_lock
