// Hands the allocator's free memory back to the system after large work (a snapshot, a restore,
// a derivation, an import's apply): their buffers are freed when they end, but the allocator
// keeps the pages for later use, so the process stayed at its peak size long after.
#pragma once

#include <chrono>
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
// How many heaps the threads share (the main one included).
inline constexpr int kHeapsMax = 4;
void bound_free_memory();

// Gives back the free memory at the end of the calling thread's heap (the thread that did the
// large work calls it) and inside every heap. `meanwhile`, when given, runs first with the
// heaps' ends kept at kGiveBackTrimBytes, so what it frees, on any thread, goes back as it is
// freed; when it answers false (nothing freed) only a walk still owed (below) is done. Never
// fails. Callers are serialized.
//
// The walk over every heap's free lists holds each heap's lock in turn while it hands pages
// back: 30-60 ms over the heaps of a large project, during which a request whose thread
// allocates from the heap being walked waits, and the pages handed back are faulted in again by
// the next requests. So it runs only once no request has been served for kQuietBeforeWalk; a
// give-back while requests are served leaves it owed, and the next give-back in a quiet moment
// does it (the idle sweep asks every few seconds, so the memory still goes back within a
// minute of idling). Requests that never pause do not put the walk off for ever: once
// kWalkUnderLoad has passed since the last walk, the next give-back walks, owed or not, while
// requests are served. Under agents' hooks, page reads and a writer that never stop, the heaps
// otherwise kept every page the work had once touched: their free memory grew past what they
// held in use, and the process grew with the run.
void give_back_free_memory(const std::function<bool()>& meanwhile = {});
inline constexpr std::chrono::seconds kWalkUnderLoad{30};

// Marks the walk owed, as a give-back does: memory freed elsewhere (a crowd of connections
// ending) then goes back at the next give-back in a quiet moment. Cheap; any thread.
void owe_heap_walk();
inline constexpr std::chrono::milliseconds kQuietBeforeWalk{1000};

// One request being served, from its arrival until its answer is written; the server keeps
// one for each.
class ServingRequest {
 public:
  ServingRequest();
  ~ServingRequest();
  ServingRequest(const ServingRequest&) = delete;
  ServingRequest& operator=(const ServingRequest&) = delete;

  struct Slot;

 private:
  Slot* slot_;
};

// Seams: `walk` runs in place of the allocator's walk over every heap and `now` in place of the
// steady clock that times the quiet; null restores each.
using HeapWalk = void (*)();
using QuietClock = std::chrono::steady_clock::time_point (*)();
void set_free_memory_seams(HeapWalk walk, QuietClock now);

}  // namespace quorvane
