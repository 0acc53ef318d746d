#include "integrations/leftovers.h"

#include <algorithm>
#include <cctype>

#include "core/ascii.h"
#include "core/atomic_write.h"
#include "logging/log.h"

namespace quorvane::integrations::leftovers {

namespace {

// Every folder an install, the session digest or a hook install writes into.
constexpr std::string_view kWrittenFolders[] = {"",        ".claude",  ".codex",    ".cursor",         ".cursor/rules",
                                                ".gemini", ".quorvane", ".quorvane/hooks"};

// The application's own folders: a temporary file there is one of ours whatever it holds (a
// write stopped before its first byte leaves an empty one).
constexpr std::string_view kOwnFolders[] = {".quorvane", ".quorvane/hooks"};

bool names_us(std::string_view content) {
  constexpr std::string_view kName = "quorvane";
  return core::ascii::ifind(content, kName) != std::string_view::npos;
}

}  // namespace

std::size_t sweep(const core::project_file::Root& root, std::string_view token) {
  // An empty one is a write stopped before its first byte: nothing of the user's is lost with it.
  const auto ours = [token](std::string_view content) {
    return content.empty() || names_us(content) || (!token.empty() && content.find(token) != std::string_view::npos);
  };
  std::size_t removed = 0;
  const auto any = [](std::string_view) { return true; };
  for (std::string_view folder : kWrittenFolders) {
    // Reached like any target: a folder that is a link out of the project is never swept.
    auto target = folder.empty() ? root.target(".") : root.target(folder);
    if (!target) continue;
    const bool own = std::find(std::begin(kOwnFolders), std::end(kOwnFolders), folder) != std::end(kOwnFolders);
    removed += own ? core::atomic_write::remove_leftovers(target->real, any)
                   : core::atomic_write::remove_leftovers(target->real, ours);
  }
  if (auto staging = core::project_file::staging_folder(root.real())) {
    removed += core::atomic_write::remove_leftovers(*staging, ours);
  }
  if (removed > 0) logging::info("removed temporary files a stopped write left", {{"count", removed}});
  return removed;
}

}  // namespace quorvane::integrations::leftovers
