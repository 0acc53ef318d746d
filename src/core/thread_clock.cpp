/*
 * Reads the calling thread's processor time and processor wait, and uses them to account for lock
 * holds. HoldTimer subtracts readings taken at its construction, so done() must run on that same
 * thread.
 */
#include "core/thread_clock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvane {

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double thread_waiting_ms() {
  // "ran waited slices", the first two in nanoseconds.
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[96];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  char* end = nullptr;
  (void)std::strtoull(text, &end, 10);
  if (end == text) return 0;
  const char* waited = end;
  const unsigned long long ns = std::strtoull(waited, &end, 10);
  // An end pointer that has not moved means no second number was found, which counts as no
  // statistics.
  if (end == waited) return 0;
  return static_cast<double>(ns) / 1e6;
}

std::chrono::steady_clock::duration HoldTimer::done() {
  const auto held = std::chrono::steady_clock::now() - taken_;
  const double held_ms = std::chrono::duration<double, std::milli>(held).count();
  ++holds_.count;
  holds_.total_ms += held_ms;
  // The thread clocks are read again only for a new longest hold, so the three longest values
  // describe the same hold.
  if (held_ms > holds_.longest_ms) {
    holds_.longest_ms = held_ms;
    holds_.longest_cpu_ms = thread_cpu_ms() - cpu_;
    holds_.longest_waiting_ms = thread_waiting_ms() - waiting_;
  }
  return held;
}

}  // namespace quorvane
