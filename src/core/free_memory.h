// Hands the allocator's free memory back to the system after large work (a snapshot, a restore,
// a derivation, an import's apply): their buffers are freed when they end, but the allocator
// keeps the pages for later use, so the process stayed at its peak size long after. Costs a walk
// over the allocator's free lists (milliseconds); never fails.
#pragma once

namespace quorvane {

void give_back_free_memory();

}  // namespace quorvane
