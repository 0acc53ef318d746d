#include "services/watcher_manager.h"

#include "logging/log.h"

namespace quorvane::services::watcher_manager {

std::optional<std::string> WatcherManager::active_project_id() const {
  std::lock_guard lock(mutex_);
  return active_project_id_;
}

void WatcherManager::stop() {
  std::lock_guard lock(mutex_);
  if (!active_project_id_) {
    logging::debug("stop called on inactive watcher manager (idempotent)");
    return;
  }
  // Nothing can activate the manager yet; stopping a watcher set arrives with change tracking.
  logging::info("stopping watcher", {{"project_id", *active_project_id_}});
  active_project_id_.reset();
}

}  // namespace quorvane::services::watcher_manager
