#include "db/shared_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A user's lock asked for while other writers already wait is the next one taken when the holder
// lets go; the others follow it, each in its turn, and nobody is left waiting.
TEST(SharedConnection, AUsersLockGoesBeforeTheWritersAlreadyWaiting) {
  SharedConnection shared(*Connection::open_read_write(":memory:"));
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto take = [&](std::string who, bool user) {
    std::optional<UserTurn> turn;
    if (user) turn.emplace();
    auto conn = shared.lock();
    EXPECT_TRUE(conn->exec("SELECT 1;"));
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(who));
  };
  std::vector<std::future<void>> waiters;
  {
    auto held = shared.lock();
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(std::async(std::launch::async, take, "writer", false));
      ASSERT_TRUE(eventually([&] { return shared.waiting() == i + 1; }));
    }
    waiters.push_back(std::async(std::launch::async, take, "user", true));
    ASSERT_TRUE(eventually([&] { return shared.waiting() == 4; }));
  }
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    waiter.get();
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), "user");
  EXPECT_EQ(shared.waiting(), 0);
  EXPECT_FALSE(UserTurn::active()) << "the turn is the user's thread's only";
}

// A user's turn lasts while its marker lives, on its own thread, and nests.
TEST(SharedConnection, AUsersTurnIsItsThreadsWhileItLives) {
  EXPECT_FALSE(UserTurn::active());
  {
    UserTurn outer;
    EXPECT_TRUE(UserTurn::active());
    {
      UserTurn inner;
      EXPECT_TRUE(UserTurn::active());
    }
    EXPECT_TRUE(UserTurn::active());
    EXPECT_FALSE(std::async(std::launch::async, [] { return UserTurn::active(); }).get());
  }
  EXPECT_FALSE(UserTurn::active());
}

}  // namespace
}  // namespace quorvane::db
