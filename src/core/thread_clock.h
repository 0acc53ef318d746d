// The calling thread's own clocks, for timing a hold of a lock from inside it: its processor
// time, and how long it has waited, ready to run, for a processor. A hold much longer than the
// two together waited for something else (the disk, memory, another lock).
#pragma once

namespace quorvane {

// The calling thread's processor time, in ms.
double thread_cpu_ms();

// How long the calling thread has waited for a processor since it started, in ms (the kernel's
// scheduler statistics); 0 where the kernel does not keep them.
double thread_waiting_ms();

}  // namespace quorvane
