// The one watcher manager: which project's files and git history are being watched.
//
// Created inactive. active_project_id answers the watched project's id, or none. stop is
// idempotent: on an inactive manager it only logs "stop called on inactive watcher manager
// (idempotent)" at debug level. activate records the project whose root is now watched; the
// file watcher and git monitor themselves arrive with change tracking.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::services::watcher_manager {

class WatcherManager {
 public:
  WatcherManager() = default;
  WatcherManager(const WatcherManager&) = delete;
  WatcherManager& operator=(const WatcherManager&) = delete;

  std::optional<std::string> active_project_id() const;
  // Makes the project the active one, replacing any previous one without stopping it: callers
  // stop the previous set first.
  void activate(std::string project_id, std::filesystem::path root);
  void stop();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> active_project_id_;
  std::filesystem::path root_;
};

}  // namespace quorvane::services::watcher_manager
