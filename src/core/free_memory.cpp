#include "core/free_memory.h"

#include <malloc.h>

namespace quorvane {

void give_back_free_memory() { malloc_trim(0); }

// By default the allocator raises both thresholds as large blocks are freed: after a restore
// frees a 30 MB buffer, each thread's heap keeps up to 64 MB of free memory at its end, and
// malloc_trim gives back free memory inside the heaps and at the end of the main one only, not
// at the end of the other threads' heaps. After a large restore, 90 MB stayed resident that way
// with nothing in use. Fixed thresholds keep that end below 2 MB a heap; blocks of 1 MB and
// more (a snapshot's parts, a restore's document) are mapped on their own, whose cost (a
// mapping and its page faults) is small beside filling a megabyte.
void bound_free_memory() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdBytes));
}

}  // namespace quorvane
