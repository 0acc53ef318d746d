// Frees the parts of graph copies on a thread of their own.
//
// The last holder of a replaced copy may be a hook, or a lookup publishing under the cache's
// mutex that every hook takes; a whole graph is tens of megabytes of small allocations, which
// take tens of milliseconds to free. freed_apart(made) shares a part (a base, a layer) so that
// its last holder hands it to the reaper's thread instead of freeing it there; reaper().drain()
// waits until everything handed over so far is freed. The thread starts with the first part
// handed over. When no thread can be started, or once the reaper is gone at exit, a part is
// freed where it is let go.
//
// set_free_seam (for tests) runs a function on the reaper's thread before it frees a batch;
// Seam is that hold, shared with the cache's builder thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::context_engine::graph_snapshot {

// For tests: runs on the thread that frees let-go copies, before it frees a batch of them.
void set_free_seam(std::function<void()> seam);

namespace detail {

// A test's hold on one of this module's threads; empty (the default) runs nothing.
class Seam {
 public:
  void set(std::function<void()> seam) {
    std::lock_guard guard(mutex_);
    seam_ = std::move(seam);
  }
  void run() {
    std::function<void()> seam;
    {
      std::lock_guard guard(mutex_);
      seam = seam_;
    }
    if (seam) seam();
  }

 private:
  std::mutex mutex_;
  std::function<void()> seam_;
};

// Set once the reaper is destroyed: parts let go after that are freed at once.
extern std::atomic<bool> g_reaper_gone;

class Reaper {
 public:
  ~Reaper();

  void retire(std::function<void()> free);

  // Waits until everything retired so far is freed.
  void drain();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<std::function<void()>> pending_;
  bool freeing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Made on first use; a static made after it is destroyed before it.
Reaper& reaper();

// Shares `made`, freeing it on the reaper's thread once the last holder lets it go.
template <typename T>
std::shared_ptr<const T> freed_apart(std::unique_ptr<T> made) {
  return std::shared_ptr<const T>(made.release(), [](const T* part) {
    if (g_reaper_gone.load()) {
      delete part;
      return;
    }
    reaper().retire([part] { delete part; });
  });
}

}  // namespace detail

}  // namespace quorvane::context_engine::graph_snapshot
