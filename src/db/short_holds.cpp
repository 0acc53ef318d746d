#include "db/short_holds.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "db/topology.h"

namespace quorvane::db::short_holds {

Runner::Runner(SharedConnection& main_db) : main_db_(main_db) {}

Runner::~Runner() = default;

Status Runner::step(const std::function<Status(Connection&)>& work, std::size_t& size, std::size_t max_size,
                    const std::function<void(const StepReport&)>& report) {
  using Clock = std::chrono::steady_clock;
  const auto asked = Clock::now();
  Clock::time_point began;
  bool checkpoint_due = false;
  {
    auto conn = main_db_.lock();
    // The hold is counted from here: the time spent waiting for the lock is others' holds,
    // and a step cut for it would only make more and smaller steps.
    began = Clock::now();
    if (!checkpointer_tried_) {
      checkpointer_tried_ = true;
      if (auto opened = topology::WalCheckpointer::beside(*conn)) checkpointer_ = std::move(*opened);
      const char* file = sqlite3_db_filename(conn->get(), "main");
      if (file && *file) wal_path_ = std::string(file) + "-wal";
    }
    // The steps' commits leave the log to the checkpointer's thread: an automatic checkpoint
    // inside a commit waits for the disk with the lock held.
    std::optional<topology::DeferredCheckpoint> deferred;
    if (checkpointer_) deferred.emplace(*conn);
    // Nor do they wait for the disk: a flush at each step took most of its hold.
    const topology::DerivedRowsSync sync(*conn);
    if (auto s = work(*conn); !s) return s;
    if (deferred) checkpoint_due = deferred->threshold() > 0 && deferred->wal_frames() >= deferred->threshold();
  }
  const auto held = Clock::now() - began;
  // The log is flushed to disk here, without the lock: left to the next commit that waits for
  // the disk (a user's write), the flush of every step since would be that write's wait.
  if (!wal_path_.empty()) {
    if (int fd = ::open(wal_path_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      (void)::fdatasync(fd);
      ::close(fd);
    }
  }
  StepReport step;
  if (checkpoint_due) {
    if (auto requested = checkpointer_->request(); !requested) step.checkpoint_error = requested.error();
  }
  step.held_ms = std::chrono::duration<double, std::milli>(held).count();
  step.long_hold = held > kStepTarget * 2;
  ++stats_.steps;
  stats_.held_ms += step.held_ms;
  stats_.waited_ms += std::chrono::duration<double, std::milli>(began - asked).count();
  stats_.longest_ms = std::max(stats_.longest_ms, step.held_ms);
  if (step.long_hold) ++stats_.long_steps;
  if (report) report(step);
  // Grown slowly and cut fast: one step far over the target keeps everyone waiting.
  if (held < kStepTarget / 2) {
    size = std::min(max_size, size + std::max<std::size_t>(1, size / 4));
  } else if (step.long_hold) {
    size = std::max<std::size_t>(1, size / 2);
  }
  const auto until = Clock::now() + std::max<Clock::duration>(kMinStepPause, held);
  while (main_db_.contended() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return {};
}

}  // namespace quorvane::db::short_holds
