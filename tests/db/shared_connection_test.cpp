#include "db/shared_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace quorvane::db {
namespace {

using namespace std::chrono_literals;

// Waits up to a few seconds for `done`; answers whether it came true.
template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Long work that takes the lock in steps asks between them whether anyone waits: only a thread
// blocked in lock() counts, not one that holds it nor one that took it at once.
TEST(SharedConnection, ContendedOnlyWhileAnotherThreadWaitsForTheLock) {
  SharedConnection shared(*Connection::open_read_write(":memory:"));
  EXPECT_FALSE(shared.contended());
  std::future<void> waiter;
  {
    auto held = shared.lock();
    EXPECT_FALSE(shared.contended()) << "the holder itself does not wait";
    waiter = std::async(std::launch::async, [&] {
      auto conn = shared.lock();
      EXPECT_TRUE(conn->exec("SELECT 1;"));
    });
    ASSERT_TRUE(eventually([&] { return shared.contended(); })) << "a thread blocked in lock() is not seen";
  }
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  waiter.get();
  EXPECT_FALSE(shared.contended()) << "the waiter took the lock and let it go";
  {
    auto again = shared.lock();
    EXPECT_FALSE(shared.contended());
  }
}

}  // namespace
}  // namespace quorvane::db
