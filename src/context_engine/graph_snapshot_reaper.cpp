/*
 * Runs the callbacks that free retired objects on one background thread, started by the first
 * retire. Callers queue work under the mutex; the thread takes the whole queue as a batch and runs
 * it unlocked. Destruction lets the thread empty the queue before joining it.
 */
#include "context_engine/graph_snapshot_reaper.h"

#include <system_error>
#include <utility>

namespace quorvane::context_engine::graph_snapshot {

namespace {

detail::Seam g_free_seam;

}  // namespace

void set_free_seam(std::function<void()> seam) { g_free_seam.set(std::move(seam)); }

namespace detail {

std::atomic<bool> g_reaper_gone{false};

Reaper::~Reaper() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  g_reaper_gone.store(true);
}

void Reaper::retire(std::function<void()> free) {
  std::unique_lock lock(mutex_);
  if (!stopping_ && !thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      stopping_ = true;  // no thread: everything is freed where it is let go
    }
  }
  if (stopping_) {
    // Unlocked first, because a callback that retires something itself would lock the same mutex
    // again.
    lock.unlock();
    free();
    return;
  }
  pending_.push_back(std::move(free));
  wake_.notify_one();
}

void Reaper::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return pending_.empty() && !freeing_; });
}

void Reaper::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and nothing left
    std::vector<std::function<void()>> batch;
    batch.swap(pending_);
    // Keeps drain waiting while the queue is empty but its batch still runs.
    freeing_ = true;
    lock.unlock();
    g_free_seam.run();
    for (auto& free : batch) free();
    // Destroys what the callbacks captured outside the lock and before drain is woken.
    batch.clear();
    lock.lock();
    freeing_ = false;
    idle_.notify_all();
  }
}

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

}  // namespace detail

}  // namespace quorvane::context_engine::graph_snapshot
