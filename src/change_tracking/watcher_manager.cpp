/*
 * Swaps one set of observers for another without making readers wait for threads to start or end.
 * Two locks share the work: switch_mutex_ is held for a whole start or stop, slot_mutex_ only for
 * the moment active_ is read or swapped. Where both are needed, switch_mutex_ is taken first. The
 * old set is moved into a local variable and stopped after the slot is free again.
 */
#include "change_tracking/watcher_manager.h"

#include "logging/log.h"

namespace quorvane::change_tracking::watcher_manager {

namespace fs = std::filesystem;

WatcherManager::~WatcherManager() {
  // Declared outside the locked block so that the handles are destroyed after slot_mutex_ is
  // released.
  std::optional<Active> last;
  {
    std::lock_guard lock(slot_mutex_);
    last.swap(active_);
  }
}

std::optional<std::string> WatcherManager::active_project_id() const {
  std::lock_guard lock(slot_mutex_);
  if (!active_) return std::nullopt;
  return active_->project_id;
}

std::optional<file_watcher::TreeStamp> WatcherManager::tree_stamp(const fs::path& root) const {
  // Resolved before the slot is held: the slot's lock is for reading or swapping it only.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(root, ec);
  if (ec || real.empty()) return std::nullopt;
  std::lock_guard lock(slot_mutex_);
  if (!active_ || active_->root != real) return std::nullopt;
  return active_->file_handle.tree_stamp();
}

void WatcherManager::set_git_poll_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(switch_mutex_);
  git_poll_interval_ = interval;
}

Status WatcherManager::start(const std::string& project_id, const std::filesystem::path& root,
                             file_watcher::ChangeSender sender, std::function<void()> on_overflow) {
  std::lock_guard switching(switch_mutex_);
  file_watcher::FileWatcher watcher(root, project_id);
  watcher.debounce = kDebounce;
  watcher.on_overflow = std::move(on_overflow);
  // This comes before everything that changes state, so a failure can return with active_
  // untouched. The sender is passed as a copy here, since the git monitor takes the original
  // below.
  auto file_handle = watcher.start(sender);
  if (!file_handle) return fail(file_handle.error());
  git_monitor::GitMonitor monitor{root, project_id, git_poll_interval_};
  auto git_handle = monitor.start(std::move(sender));

  std::optional<Active> previous;
  std::error_code ec;
  // An error leaves this path empty. tree_stamp never looks up an empty path, so it then answers
  // none for this set.
  fs::path real = fs::weakly_canonical(root, ec);
  {
    std::lock_guard lock(slot_mutex_);
    previous.swap(active_);
    active_.emplace(Active{project_id, std::move(real), std::move(*file_handle), std::move(git_handle)});
  }
  if (previous) {
    logging::info("stopping previous watcher", {{"prev_project", previous->project_id}});
    previous->file_handle.stop();
    previous->git_handle.stop();
  }
  logging::info("watcher manager started", {{"project_id", project_id}, {"root", root.string()}});
  return {};
}

void WatcherManager::stop() {
  std::lock_guard switching(switch_mutex_);
  std::optional<Active> current;
  {
    std::lock_guard lock(slot_mutex_);
    current.swap(active_);
  }
  if (!current) {
    logging::debug("stop called on inactive watcher manager (idempotent)");
    return;
  }
  logging::info("stopping watcher", {{"project_id", current->project_id}});
  current->file_handle.stop();
  current->git_handle.stop();
}

}  // namespace quorvane::change_tracking::watcher_manager
