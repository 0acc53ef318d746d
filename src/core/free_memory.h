// Hands the allocator's free memory back to the system after large work (a snapshot, a restore,
// a derivation, an import's apply): their buffers are freed when they end, but the allocator
// keeps the pages for later use, so the process stayed at its peak size long after. Costs a walk
// over the allocator's free lists (milliseconds); never fails.
#pragma once

#include <cstddef>

namespace quorvane {

void give_back_free_memory();

// The allocator's thresholds, fixed once at start-up before any thread (see the .cpp for why):
// a block of kMmapThresholdBytes or more is mapped on its own and unmapped when freed, and free
// memory at the end of a thread's heap goes back once it reaches kTrimThresholdBytes.
inline constexpr std::size_t kMmapThresholdBytes = std::size_t{1} << 20;
inline constexpr std::size_t kTrimThresholdBytes = std::size_t{2} << 20;
void bound_free_memory();

}  // namespace quorvane
