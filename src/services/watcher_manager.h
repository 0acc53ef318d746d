// The one watcher manager: which project's files and git history are being watched.
//
// Created inactive. active_project_id answers the watched project's id, or none. stop is
// idempotent: on an inactive manager it only logs "stop called on inactive watcher manager
// (idempotent)" at debug level. Activation, the file watcher and the git monitor arrive with
// change tracking; until then the manager never becomes active.
#pragma once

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
  void stop();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> active_project_id_;
};

}  // namespace quorvane::services::watcher_manager
