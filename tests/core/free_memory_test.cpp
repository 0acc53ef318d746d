#include "core/free_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/address_sanitizer.h"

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

// Called through pointers the compiler cannot see through, so no allocation below is elided.
void* (*volatile g_take)(std::size_t) = std::malloc;
void (*volatile g_let_go)(void*) = std::free;

constexpr std::size_t kBlock = 100 * 1024;  // below the mapping threshold: from the thread's heap

// `bytes` in blocks, filled; let go last first, so each merges into the free end of the heap.
std::vector<void*> burst(std::size_t bytes) {
  std::vector<void*> blocks;
  for (std::size_t taken = 0; taken < bytes; taken += kBlock) {
    void* block = g_take(kBlock);
    if (!block) break;
    std::memset(block, 1, kBlock);
    blocks.push_back(block);
  }
  return blocks;
}
void let_go(std::vector<void*>& blocks) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) g_let_go(*it);
  blocks.clear();
}

enum class Who { OtherThread, WorkerItself, WorkerWhileGivingBack };

using SteadyClock = std::chrono::steady_clock;

// The clock that times the requests' quiet, moved by the tests; it starts well after every
// request the process served before (other suites run servers).
std::atomic<SteadyClock::time_point> g_quiet_now{SteadyClock::time_point{}};
SteadyClock::time_point quiet_now() { return g_quiet_now.load(); }
void advance_quiet_clock(std::chrono::milliseconds by) { g_quiet_now.store(g_quiet_now.load() + by); }

class FreeMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_quiet_now.store(SteadyClock::now() + std::chrono::hours(1));
    set_free_memory_seams(nullptr, quiet_now);
    // A walk left owed by an earlier test is done now, by the allocator itself.
    give_back_free_memory([] { return false; });
  }
  void TearDown() override {
    set_free_memory_seams(nullptr, nullptr);
    // A request served now on the steady clock: the ends this test stamped hours ahead on its
    // own clock would otherwise keep every later test's requests from ever seeming quiet.
    { const ServingRequest served; }
  }
};

std::atomic<int> g_walks{0};
void count_walk() { ++g_walks; }

TEST_F(FreeMemoryTest, TheWalkOverEveryHeapWaitsUntilNoRequestHasBeenServedForAWhile) {
  // WaitShort moves the clock to a millisecond short of the quiet, WaitRest by that millisecond;
  // WaitLoadShort a millisecond short of kWalkUnderLoad, WaitLoad by all of it.
  enum class Step { Begin, End, WaitQuiet, WaitShort, WaitRest, WaitLoadShort, WaitLoad, FreedGiveBack, IdleGiveBack };
  struct Case {
    const char* name;
    // Each step, and how many walks have run after it.
    std::vector<std::pair<Step, int>> steps;
  };
  const Case cases[] = {
      {"no request served for long: the walk runs at once, once", {{Step::FreedGiveBack, 1}, {Step::IdleGiveBack, 1}}},
      {"nothing freed and nothing owed: no walk",
       {{Step::IdleGiveBack, 0}, {Step::WaitQuiet, 0}, {Step::IdleGiveBack, 0}}},
      {"a request in flight: the walk is owed until it has ended and the quiet has passed",
       {{Step::Begin, 0},
        {Step::FreedGiveBack, 0},
        {Step::WaitQuiet, 0},
        {Step::IdleGiveBack, 0},
        {Step::End, 0},
        {Step::IdleGiveBack, 0},
        {Step::WaitShort, 0},
        {Step::IdleGiveBack, 0},
        {Step::WaitRest, 0},
        {Step::IdleGiveBack, 1},
        {Step::IdleGiveBack, 1}}},
      {"a request ended a moment before: owed once however often asked, then done",
       {{Step::Begin, 0},
        {Step::End, 0},
        {Step::FreedGiveBack, 0},
        {Step::FreedGiveBack, 0},
        {Step::WaitShort, 0},
        {Step::IdleGiveBack, 0},
        {Step::WaitRest, 0},
        {Step::IdleGiveBack, 1},
        {Step::FreedGiveBack, 2}}},
      {"requests that never pause: the walk runs once kWalkUnderLoad has passed since the last, owed or not",
       {{Step::Begin, 0},
        {Step::FreedGiveBack, 0},
        {Step::WaitLoadShort, 0},
        {Step::IdleGiveBack, 0},
        {Step::WaitRest, 0},
        {Step::IdleGiveBack, 1},
        {Step::FreedGiveBack, 1},
        {Step::IdleGiveBack, 1},
        {Step::WaitLoad, 1},
        {Step::IdleGiveBack, 2},
        {Step::WaitLoad, 2},
        {Step::IdleGiveBack, 3},
        {Step::End, 3},
        {Step::IdleGiveBack, 3}}},
  };
  constexpr auto kMillisecond = std::chrono::milliseconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_walks = 0;
    set_free_memory_seams(count_walk, quiet_now);
    std::optional<ServingRequest> serving;
    std::size_t index = 0;
    for (const auto& [step, walks] : c.steps) {
      SCOPED_TRACE(index++);
      switch (step) {
        case Step::Begin: serving.emplace(); break;
        case Step::End: serving.reset(); break;
        case Step::WaitQuiet: advance_quiet_clock(kQuietBeforeWalk); break;
        case Step::WaitShort: advance_quiet_clock(kQuietBeforeWalk - kMillisecond); break;
        case Step::WaitRest: advance_quiet_clock(kMillisecond); break;
        case Step::WaitLoadShort: advance_quiet_clock(kWalkUnderLoad - kMillisecond); break;
        case Step::WaitLoad: advance_quiet_clock(kWalkUnderLoad); break;
        case Step::FreedGiveBack: give_back_free_memory(); break;
        case Step::IdleGiveBack: give_back_free_memory([] { return false; }); break;
      }
      EXPECT_EQ(g_walks.load(), walks);
    }
    // Quiet for long: the next case begins with nothing owed.
    serving.reset();
    advance_quiet_clock(std::chrono::hours(1));
    give_back_free_memory([] { return false; });
  }
}

TEST_F(FreeMemoryTest, AWorkersFreedMemoryGoesBackFromItsOwnHeap) {
  // The sanitizer brings an allocator of its own, which neither the thresholds nor a trim reach.
  if (quorvane::testing::under_address_sanitizer()) GTEST_SKIP() << "the C library's allocator is replaced in this build";
  bound_free_memory();
  // A large block, mapped on its own, freed first: with the allocator's default thresholds this
  // raises them, and every thread's heap keeps up to twice its size free at its end from then on.
  constexpr std::size_t kLarge = std::size_t{24} << 20;
  void* large = g_take(kLarge);
  ASSERT_NE(large, nullptr);
  std::memset(large, 1, kLarge);
  g_let_go(large);

  struct Case {
    const char* name;
    std::size_t bytes;
    // Who gives the memory back: another thread after the worker freed it, the worker after
    // freeing it, or another thread while the worker frees it.
    Who gives_back;
    // What may stay resident.
    std::size_t kept;
  };
  constexpr std::size_t kMB = std::size_t{1} << 20;
  const Case cases[] = {
      {"beyond the heap's kept end, given back elsewhere", 40 * kMB, Who::OtherThread, kTrimThresholdBytes + 2 * kMB},
      {"within the kept end, given back by the worker", kTrimThresholdBytes - kMB, Who::WorkerItself, 2 * kMB},
      {"within the kept end, freed while given back", kTrimThresholdBytes - kMB, Who::WorkerWhileGivingBack, 2 * kMB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = 0, peak = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool filled = false, let_go_now = false;
    std::thread worker([&] {
      // The worker may be given the heap of a thread that ended before, with its free end still
      // resident: that goes first, so the burst is fresh memory.
      give_back_free_memory();
      before = resident_own_bytes();
      auto blocks = burst(c.bytes);
      peak = resident_own_bytes();
      if (c.gives_back == Who::WorkerWhileGivingBack) {
        std::unique_lock lock(mutex);
        filled = true;
        changed.notify_all();
        changed.wait(lock, [&] { return let_go_now; });
      }
      let_go(blocks);
      if (c.gives_back == Who::WorkerItself) give_back_free_memory();
    });
    if (c.gives_back == Who::WorkerWhileGivingBack) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return filled; });
      }
      give_back_free_memory([&] {
        {
          std::lock_guard lock(mutex);
          let_go_now = true;
        }
        changed.notify_all();
        worker.join();
        return true;
      });
    } else {
      worker.join();
      if (c.gives_back == Who::OtherThread) give_back_free_memory();
    }
    const std::size_t after = resident_own_bytes();
    ASSERT_GT(before, 0u);
    // The burst was resident; freed and given back, no more than `kept` of it still is.
    EXPECT_GT(peak, before + c.bytes / 2);
    EXPECT_LT(after, before + c.kept) << "before " << before << ", after " << after;
  }
}

}  // namespace
}  // namespace quorvane
