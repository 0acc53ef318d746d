// A function tests install to hold long work between its phases, so that they can show what
// others may do meanwhile (a write answered while a snapshot is collected, say). The work calls
// `after` with the name of the phase it just finished; with nothing installed that costs one
// uncontended lock. Installing and calling may happen on different threads.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace quorvane {

class PhaseHook {
 public:
  void set(std::function<void(std::string_view phase)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // The hook runs outside the lock, so it may wait as long as a test needs.
  void after(std::string_view phase) const {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(phase);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(std::string_view)> hook_;
};

}  // namespace quorvane
