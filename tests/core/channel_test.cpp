/*
 * Exercises a bounded channel whose ends learn that the other side is gone, and a broadcast hub
 * whose receivers lose old items instead of holding up the sender. An end is closed by moving it
 * into a local of an inner block, so the closing brace is the moment the other side is told.
 * Threads are joined before the locals they refer to die.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvane::core::channel {
namespace {

TEST(ChannelTest, ReceiverSeesItemsInOrderThenEndOnceSendersAreGone) {
  auto [tx, rx] = bounded<int>(4);
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    // The copy and this sender both die at the brace, bringing the count of senders to zero while
    // 1 and 2 are still queued.
    Sender<int> dropped = std::move(tx);
  }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);  // would block forever if a sender were still counted
}

TEST(ChannelTest, SendingFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = bounded<int>(1);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.send(1));
}

TEST(ChannelTest, BlockingSendWaitsForRoom) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The one slot holds 1, so this send can finish only after a recv has taken it; the second recv
  // in turn waits for 2 if the producer is late.
  std::thread producer([&tx] { EXPECT_TRUE(tx.send(2)); });
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  producer.join();
}

TEST(ChannelTest, BroadcastReceiverFallingBehindLosesTheOldest) {
  auto tx = broadcast<int>(2);
  auto rx = tx.subscribe();
  // Three items into room for two: 1 is pushed out and counted as lag, leaving 2 and 3.
  for (int i = 1; i <= 3; ++i) tx.send(i);
  EXPECT_EQ(rx.lagged(), 1u);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(ChannelTest, TimedReceiveTellsTimeoutFromClosed) {
  auto [tx, rx] = bounded<int>(2);
  // Starts as true so that the check after the timeout proves recv_until clears it.
  bool closed = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_until(start + std::chrono::milliseconds(30), closed), std::nullopt);
  EXPECT_FALSE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), closed), 7);
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(ChannelTest, BroadcastWaitEndsOnItemOrWake) {
  auto hub = broadcast<int>(4);
  EXPECT_EQ(hub.receiver_count(), 0u);
  auto receiver = hub.subscribe();
  EXPECT_EQ(hub.receiver_count(), 1u);
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub.send(5);
  });
  EXPECT_EQ(receiver.recv_for(std::chrono::seconds(5)), 5);
  sender.join();
  EXPECT_EQ(receiver.recv_for(std::chrono::milliseconds(10)), std::nullopt);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    receiver.wake();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.recv_for(std::chrono::seconds(5)), std::nullopt);
  // Ending well short of the 5 s limit shows that wake ended the wait, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  waker.join();
  { auto dropped = std::move(receiver); }
  EXPECT_EQ(hub.receiver_count(), 0u);
}

}  // namespace
}  // namespace quorvane::core::channel
