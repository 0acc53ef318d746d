#include "core/free_memory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

namespace quorvane {

namespace {

std::mutex g_giving_back;
thread_local bool t_giving_back = false;

// Through a pointer the compiler cannot see through, so the block below is really taken.
void* (*volatile g_allocate)(std::size_t) = std::malloc;

using Clock = std::chrono::steady_clock;

void walk_every_heap() { malloc_trim(0); }
Clock::time_point steady_now() { return Clock::now(); }

std::atomic<HeapWalk> g_walk{walk_every_heap};
std::atomic<QuietClock> g_now{steady_now};

}  // namespace

// Requests being served, and when the last one ended (in the clock's ticks; the lowest value
// while none has), counted in slots of a cache line each: a thread keeps to one slot, so the
// network threads, which all count every request, do not pass one line between their cores.
// The end is stamped before the count drops, so a reader that sees no request being served in a
// slot sees that slot's last end.
struct alignas(64) ServingRequest::Slot {
  std::atomic<int> serving{0};
  std::atomic<Clock::rep> last_served{std::numeric_limits<Clock::rep>::min()};
};

namespace {

constexpr std::size_t kServingSlots = 16;
ServingRequest::Slot g_slots[kServingSlots];
std::atomic<std::size_t> g_next_slot{0};

ServingRequest::Slot& own_slot() {
  thread_local ServingRequest::Slot* slot = &g_slots[g_next_slot.fetch_add(1, std::memory_order_relaxed) % kServingSlots];
  return *slot;
}

// A walk left for a quiet moment, and when the last walk ran (none yet: the first give-back
// starts the count); guarded by g_giving_back.
bool g_walk_owed = false;
std::optional<Clock::time_point> g_last_walk;
// A walk asked for by owe_heap_walk, taken over by the next give-back.
std::atomic<bool> g_walk_asked{false};

bool requests_quiet() {
  Clock::rep last = std::numeric_limits<Clock::rep>::min();
  for (const auto& slot : g_slots) {
    if (slot.serving.load(std::memory_order_acquire) > 0) return false;
    last = std::max(last, slot.last_served.load(std::memory_order_acquire));
  }
  if (last == std::numeric_limits<Clock::rep>::min()) return true;
  const Clock::time_point now = g_now.load(std::memory_order_relaxed)();
  return now - Clock::time_point(Clock::duration(last)) >= kQuietBeforeWalk;
}

}  // namespace

// Left to itself the allocator raises both thresholds as large blocks are freed: after a restore
// frees a 30 MB buffer, each thread's heap keeps up to 64 MB free at its end, and malloc_trim
// gives back free memory inside the heaps and at the end of the main one only, not at the end
// of the other threads' heaps. After large restores, 90 MB stayed resident that way with
// nothing in use. Fixed, the thresholds bound that end to 8 MB a heap, and blocks of 4 MB and
// more (a snapshot's parts, a restore's document) are mapped on their own and unmapped when
// freed. Lower thresholds (1 MB and 2 MB) left nothing behind but made large restores 1.3 to
// 1.8 times slower: every free handed pages back and the next allocation faulted them in again.
// give_back_free_memory lowers the trim threshold for a moment instead.
//
// The end of every heap but the main one is left alone by malloc_trim, and the allocator makes a
// heap for each thread that allocates while the others' are busy, up to eight a core: each kept
// its end, up to kTrimThresholdBytes, resident after large work on its thread. Four heaps bound
// that, whatever the cores. Two cost the hooks dearly: a node's content (1.5 KB and more) is
// larger than the blocks each thread's own cache holds, so every node an answer reads takes a
// heap's lock, and with two heaps the threads answering hooks queued on them (a large project's
// hooks under four writers took twice as long at the median). Each heap also keeps free memory
// for its next blocks while requests come: under a steady load of hooks, page reads and writes,
// two heaps held about 100 MB, four about 130 MB, eight about 180 MB, for much the same latency
// from four on. The large work's own thread gives its heap's end back (give_back_free_memory),
// and the idle sweep walks the rest: a minute after 10x rollbacks or derivations the process is
// as small as with two.
void bound_free_memory() {
  mallopt(M_ARENA_MAX, kHeapsMax);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdBytes));
}

void give_back_free_memory(const std::function<bool()>& meanwhile) {
  // Called again from inside `meanwhile`: the outer call gives back, once, at its end.
  if (t_giving_back) {
    if (meanwhile) (void)meanwhile();
    return;
  }
  std::lock_guard lock(g_giving_back);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kGiveBackTrimBytes));
  struct Restore {
    ~Restore() {
      t_giving_back = false;
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdBytes));
    }
  } restore;
  t_giving_back = true;
  const bool freed = meanwhile ? meanwhile() : true;
  if (freed) {
    // Freeing a block of 64 KB or more makes the allocator trim the end of the block's heap to
    // the threshold: this thread's heap, where its large work was done. Only this thread's heap
    // is locked, for one call to the system.
    std::free(g_allocate(kGiveBackTrimBytes));
    g_walk_owed = true;
  }
  if (g_walk_asked.exchange(false, std::memory_order_acq_rel)) g_walk_owed = true;
  const Clock::time_point now = g_now.load(std::memory_order_relaxed)();
  if (!g_last_walk) g_last_walk = now;
  const bool overdue = now - *g_last_walk >= kWalkUnderLoad;
  if (!overdue && (!g_walk_owed || !requests_quiet())) return;
  g_walk_owed = false;
  g_last_walk = now;
  g_walk.load(std::memory_order_relaxed)();
}

void owe_heap_walk() { g_walk_asked.store(true, std::memory_order_release); }

ServingRequest::ServingRequest() : slot_(&own_slot()) { slot_->serving.fetch_add(1, std::memory_order_acq_rel); }

ServingRequest::~ServingRequest() {
  slot_->last_served.store(g_now.load(std::memory_order_relaxed)().time_since_epoch().count(),
                           std::memory_order_release);
  slot_->serving.fetch_sub(1, std::memory_order_acq_rel);
}

void set_free_memory_seams(HeapWalk walk, QuietClock now) {
  g_walk.store(walk ? walk : walk_every_heap, std::memory_order_relaxed);
  g_now.store(now ? now : steady_now, std::memory_order_relaxed);
}

}  // namespace quorvane
