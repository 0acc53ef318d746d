// Long writers on the main database cut into steps, each a short hold of its lock, so requests
// get through meanwhile. A Runner takes the lock for one step at a time and, around each:
// keeps the step's commits from waiting for the disk or checkpointing under the lock, flushes
// the log and hands a due checkpoint to a thread of its own once the lock is let go, sizes the
// next step after what this one held, leaves the lock free as long as others wait for it, and
// keeps the statistics a writer logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "db/shared_connection.h"
#include "db/sqlite.h"

namespace quorvane::db::topology {
class WalCheckpointer;
}

namespace quorvane::db::short_holds {

// A step holds the lock for about this long: the size of the next step follows what the last
// one cost.
inline constexpr auto kStepTarget = std::chrono::milliseconds(10);
// After a step, while someone waits for the lock, it is left free for as long as the step held
// it (at least this long): a mutex is not fair, and retaking it at once would starve them.
inline constexpr auto kMinStepPause = std::chrono::microseconds(500);

// One step's hold of the lock, handed to the writer before the runner sizes the next step.
struct StepReport {
  double held_ms = 0;
  // The hold was over twice the target.
  bool long_hold = false;
  // The checkpoint requested after the step failed (nothing is lost: a later one copies it).
  std::optional<QuorvaneError> checkpoint_error;
};

// The steps so far. The waits are for the lock, before each step.
struct Stats {
  std::size_t steps = 0;
  double held_ms = 0;
  double waited_ms = 0;
  double longest_ms = 0;
  std::size_t long_steps = 0;
};

class Runner {
 public:
  // requires: `main_db` outlives the runner.
  explicit Runner(SharedConnection& main_db);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs `work(conn)` under one hold of the lock. Its commits neither wait for the disk (what a
  // step writes must be derivable again if lost) nor checkpoint; after the hold the log is
  // flushed and, past the automatic checkpoint's threshold, checkpointed on the checkpointer's
  // thread. Then `report` is called, `size` grows by a quarter (to at most `max_size`) after a
  // hold under half the target or halves after one over twice, and while others wait for the
  // lock it stays free as long as the step held it. A failed work is the result, with nothing
  // of the above done after the hold.
  // requires: no main lock; `work` commits what it writes.
  Status step(const std::function<Status(Connection&)>& work, std::size_t& size, std::size_t max_size,
              const std::function<void(const StepReport&)>& report);

  const Stats& stats() const { return stats_; }

 private:
  SharedConnection& main_db_;
  std::unique_ptr<topology::WalCheckpointer> checkpointer_;  // none in memory, or handed over
  bool checkpointer_tried_ = false;
  std::string wal_path_;  // the main database's log; empty in memory
  Stats stats_;
};

}  // namespace quorvane::db::short_holds
