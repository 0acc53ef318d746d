// The first checkpoint made beside the writers, held until a step borrows the database (or a
// while has passed), to show whether a derivation's write step begins while a checkpoint runs.
// The gate before it is put back by restore() or at the end of the scope.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "db/sqlite.h"
#include "db/topology.h"

namespace quorvane::testing {

class FirstCheckpointHeld {
 public:
  FirstCheckpointHeld() {
    previous_ = db::topology::WalCheckpointer::install_copy_gate([this] {
      std::unique_lock lock(mutex_);
      if (++checkpoints_ != 1) return;
      const int before = lends_;
      lent_.wait_for(lock, std::chrono::milliseconds(300), [&] { return lends_ != before; });
      lent_while_held_ = lends_ != before;
    });
  }
  FirstCheckpointHeld(const FirstCheckpointHeld&) = delete;
  FirstCheckpointHeld& operator=(const FirstCheckpointHeld&) = delete;
  ~FirstCheckpointHeld() { restore(); }

  // Lends `shared`'s connection to `use`, as the application's lock does, counting the lend
  // before the lock is taken: a lend while the first checkpoint is held is a step begun then.
  void lend(db::SharedConnection& shared, const std::function<void(db::Connection&)>& use) {
    {
      std::lock_guard lock(mutex_);
      ++lends_;
    }
    lent_.notify_all();
    auto guard = shared.lock();
    use(*guard);
  }

  void restore() {
    if (restored_) return;
    restored_ = true;
    db::topology::WalCheckpointer::install_copy_gate(std::move(previous_));
  }

  int checkpoints() const {
    std::lock_guard lock(mutex_);
    return checkpoints_;
  }
  bool lent_while_held() const {
    std::lock_guard lock(mutex_);
    return lent_while_held_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable lent_;
  int lends_ = 0;
  int checkpoints_ = 0;
  bool lent_while_held_ = false;
  bool restored_ = false;
  db::topology::WalCheckpointer::CopyGate previous_;
};

}  // namespace quorvane::testing
