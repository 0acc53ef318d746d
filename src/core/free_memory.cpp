#include "core/free_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace quorvane {

namespace {

std::mutex g_giving_back;
thread_local bool t_giving_back = false;

// Through a pointer the compiler cannot see through, so the block below is really taken.
void* (*volatile g_allocate)(std::size_t) = std::malloc;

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
void bound_free_memory() {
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
  if (!freed) return;
  // Freeing a block of 64 KB or more makes the allocator trim the end of the block's heap to the
  // threshold: this thread's heap, where its large work was done.
  std::free(g_allocate(kGiveBackTrimBytes));
  malloc_trim(0);
}

}  // namespace quorvane
