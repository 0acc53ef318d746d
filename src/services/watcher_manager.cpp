#include "services/watcher_manager.h"

#include "logging/log.h"

namespace quorvane::services::watcher_manager {

std::optional<std::string> WatcherManager::active_project_id() const {
  std::lock_guard lock(mutex_);
  return active_project_id_;
}

void WatcherManager::activate(std::string project_id, std::filesystem::path root) {
  std::lock_guard lock(mutex_);
  logging::info("starting watcher", {{"project_id", project_id}, {"root", root.string()}});
  active_project_id_ = std::move(project_id);
  root_ = std::move(root);
}

void WatcherManager::stop() {
  std::lock_guard lock(mutex_);
  if (!active_project_id_) {
    logging::debug("stop called on inactive watcher manager (idempotent)");
    return;
  }
  logging::info("stopping watcher", {{"project_id", *active_project_id_}});
  active_project_id_.reset();
  root_.clear();
}

}  // namespace quorvane::services::watcher_manager
