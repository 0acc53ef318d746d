// The calling thread's own clocks, for timing a hold of a lock from inside it: its processor
// time, and how long it has waited, ready to run, for a processor. A hold much longer than the
// two together waited for something else (the disk, memory, another lock).
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvane {

// The calling thread's processor time, in ms.
double thread_cpu_ms();

// How long the calling thread has waited for a processor since it started, in ms (the kernel's
// scheduler statistics); 0 where the kernel does not keep them.
double thread_waiting_ms();

// The holds of a lock a piece of work took: how many, the longest with the thread's processor
// time and its wait for a processor in it, and all of them together.
struct LockHolds {
  int64_t count = 0;
  double longest_ms = 0;
  double longest_cpu_ms = 0;
  double longest_waiting_ms = 0;
  double total_ms = 0;
};

// Times one hold from inside it: made when the lock is taken, counted into `holds` by done().
class HoldTimer {
 public:
  explicit HoldTimer(LockHolds& holds)
      : holds_(holds), taken_(std::chrono::steady_clock::now()), cpu_(thread_cpu_ms()), waiting_(thread_waiting_ms()) {}
  // Counts the hold, before the lock is let go; answers its length.
  std::chrono::steady_clock::duration done();

 private:
  LockHolds& holds_;
  std::chrono::steady_clock::time_point taken_;
  double cpu_;
  double waiting_;
};

}  // namespace quorvane
