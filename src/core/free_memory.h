// Hands the allocator's free memory back to the system after large work (a snapshot, a restore,
// a derivation, an import's apply): their buffers are freed when they end, but the allocator
// keeps the pages for later use, so the process stayed at its peak size long after.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvane {

// The allocator's thresholds while work goes on, fixed once at start-up before any thread by
// bound_free_memory (see the .cpp for why): blocks below kMmapThresholdBytes come from the
// thread's heap, and a heap keeps up to kTrimThresholdBytes free at its end for the next ones.
inline constexpr std::size_t kMmapThresholdBytes = std::size_t{4} << 20;
inline constexpr std::size_t kTrimThresholdBytes = std::size_t{8} << 20;
// What a heap keeps free at its end while memory is given back.
inline constexpr std::size_t kGiveBackTrimBytes = std::size_t{256} << 10;
void bound_free_memory();

// Gives back the free memory inside every heap and at the end of the calling thread's one (the
// thread that did the large work calls it). `meanwhile`, when given, runs first with the heaps'
// ends kept at kGiveBackTrimBytes, so what it frees, on any thread, goes back as it is freed;
// when it answers false (nothing freed) the walk over the free lists is left out. Costs that
// walk (milliseconds); never fails. Callers are serialized.
void give_back_free_memory(const std::function<bool()>& meanwhile = {});

}  // namespace quorvane
