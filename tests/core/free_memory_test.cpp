#include "core/free_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

// The process's own resident memory (anonymous pages), in bytes.
std::size_t resident_own_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// Called through a pointer the compiler cannot see through, so no allocation below is elided.
void* (*volatile g_allocate)(std::size_t) = std::malloc;
void (*volatile g_release)(void*) = std::free;

TEST(FreeMemoryTest, AThreadsHeapGivesItsFreedEndBackAfterALargeBlockWasFreed) {
  bound_free_memory();
  // A large block, mapped on its own, freed first: with the allocator's default thresholds this
  // raises them, and every thread's heap keeps up to twice its size free at its end from then on.
  constexpr std::size_t kLarge = std::size_t{24} << 20;
  void* large = g_allocate(kLarge);
  ASSERT_NE(large, nullptr);
  std::memset(large, 1, kLarge);
  g_release(large);

  const std::size_t before = resident_own_bytes();
  ASSERT_GT(before, 0u);
  // A worker's burst of blocks below the mapping threshold, filled, then freed last first, so
  // each merges into the free end of the worker's heap.
  constexpr std::size_t kBlock = 100 * 1024;
  constexpr std::size_t kBlocks = 400;
  std::size_t peak = 0;
  std::thread worker([&] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      void* block = g_allocate(kBlock);
      if (!block) break;
      std::memset(block, 1, kBlock);
      blocks.push_back(block);
    }
    peak = resident_own_bytes();
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) g_release(*it);
  });
  worker.join();
  give_back_free_memory();
  const std::size_t after = resident_own_bytes();

  // The burst was resident (about 40 MB); freed and given back, it no longer is.
  EXPECT_GT(peak, before + kBlock * kBlocks / 2);
  EXPECT_LT(after, before + (std::size_t{8} << 20)) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace quorvane
