#include "services/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvane::services::channel {
namespace {

TEST(ChannelTest, ReceiverSeesItemsInOrderThenEndOnceSendersAreGone) {
  auto [tx, rx] = bounded<int>(4);
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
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
  std::thread producer([&tx] { EXPECT_TRUE(tx.send(2)); });
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  producer.join();
}

TEST(ChannelTest, BroadcastReceiverFallingBehindLosesTheOldest) {
  auto tx = broadcast<int>(2);
  auto rx = tx.subscribe();
  for (int i = 1; i <= 3; ++i) tx.send(i);
  EXPECT_EQ(rx.lagged(), 1u);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

}  // namespace
}  // namespace quorvane::services::channel
