// The one watcher manager: at most one project's working tree and git history are observed.
//
// start(project, root, sender) starts the project's file watcher (ignore set of the root, 100 ms of
// quiet) and git monitor (a look every 5 s) with copies of the sender, then stops the previous
// project's observers and records the new set; the new observers run before the old ones are
// stopped, and starting the active project again replaces its own set. A file watcher that cannot
// start makes start return its error ("watcher init failed: {}", "watcher watch failed: {}") and
// changes nothing: the previous set keeps running. A root without a repository is no error (the git
// monitor warns at every look). stop() stops the set; on an idle manager it does nothing. Stopping
// waits for the observers' threads, which end promptly. active_project_id answers the observed
// project, or none, never half-swapped. Starts and stops run one after the other; active_project_id
// does not wait for them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "change_tracking/file_watcher.h"
#include "change_tracking/git_monitor.h"

namespace quorvane::change_tracking::watcher_manager {

inline constexpr std::chrono::milliseconds kDebounce{100};
inline constexpr std::chrono::milliseconds kGitPollInterval{5000};

class WatcherManager {
 public:
  WatcherManager() = default;
  WatcherManager(const WatcherManager&) = delete;
  WatcherManager& operator=(const WatcherManager&) = delete;
  ~WatcherManager();

  // `on_overflow` runs when the file watcher missed events (see file_watcher.h); it must not block.
  Status start(const std::string& project_id, const std::filesystem::path& root, file_watcher::ChangeSender sender,
               std::function<void()> on_overflow = {});
  void stop();
  std::optional<std::string> active_project_id() const;
  // The file watcher's stamp of `root` (file_watcher::TreeStamp) while the active watcher observes
  // that folder; none otherwise.
  std::optional<file_watcher::TreeStamp> tree_stamp(const std::filesystem::path& root) const;

  // For tests: the git monitor's interval for the observers started from now on.
  void set_git_poll_interval(std::chrono::milliseconds interval);

 private:
  struct Active {
    std::string project_id;
    std::filesystem::path root;  // as its real path
    file_watcher::FileWatcherHandle file_handle;
    git_monitor::GitMonitorHandle git_handle;
  };

  std::mutex switch_mutex_;      // one start or stop at a time
  mutable std::mutex slot_mutex_;  // the slot alone, held only to read or swap it
  std::optional<Active> active_;
  std::chrono::milliseconds git_poll_interval_ = kGitPollInterval;
};

}  // namespace quorvane::change_tracking::watcher_manager
