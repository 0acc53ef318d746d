#include "shell/event_bus.h"

#include <gtest/gtest.h>

namespace quorvane::shell {
namespace {

TEST(EventBusTest, NumbersEventsAndKeepsOnlyTheNewest) {
  EventBus bus(3);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(bus.publish("e", std::to_string(i)), static_cast<uint64_t>(i));
  EXPECT_EQ(bus.last_seq(), 5u);
  EXPECT_EQ(bus.events_after(0), (std::vector<Event>{{3, "e", "3"}, {4, "e", "4"}, {5, "e", "5"}}));
  EXPECT_EQ(bus.events_after(4), (std::vector<Event>{{5, "e", "5"}}));
  EXPECT_TRUE(bus.events_after(5).empty());
}

TEST(EventBusTest, SubscribersSeeEventsUntilTheyUnsubscribe) {
  EventBus bus;
  std::vector<std::string> first, second;
  auto id1 = bus.subscribe([&](const Event& e) { first.push_back(e.name); });
  EventBus::SubscriptionId id2 = 0;
  // A subscriber may publish and unsubscribe itself from inside its callback.
  id2 = bus.subscribe([&](const Event& e) {
    second.push_back(e.name);
    if (e.name == "a") bus.publish("echo", "{}");
    if (e.name == "b") bus.unsubscribe(id2);
  });
  bus.publish("a", "{}");
  bus.publish("b", "{}");
  bus.publish("c", "{}");
  bus.unsubscribe(id1);
  bus.publish("d", "{}");
  EXPECT_EQ(first, (std::vector<std::string>{"a", "echo", "b", "c"}));
  EXPECT_EQ(second, (std::vector<std::string>{"a", "echo", "b"}));
}

TEST(EventBusTest, EventsBeforeTheFirstSubscriberAreReplayedToItAlone) {
  EventBus bus;
  bus.publish("db-corruption-detected", R"({"database":"registry"})");
  bus.publish("sidecar-status-changed", R"({"status":"stopped"})");

  std::vector<uint64_t> live;
  auto first = bus.subscribe_with_replay([&](const Event& e) { live.push_back(e.seq); });
  EXPECT_EQ(first.replay, (std::vector<Event>{{1, "db-corruption-detected", R"({"database":"registry"})"},
                                              {2, "sidecar-status-changed", R"({"status":"stopped"})"}}));
  bus.publish("changes-reconciled", "{}");
  EXPECT_EQ(live, (std::vector<uint64_t>{3})) << "a replayed event is not delivered twice";

  // A later subscriber, or the first one coming back, starts with what happens next.
  bus.unsubscribe(first.id);
  auto second = bus.subscribe_with_replay([](const Event&) {});
  EXPECT_TRUE(second.replay.empty());
}

TEST(EventBusTest, RetainedEventsReachEverySubscriberForTheLifeOfTheBus) {
  EventBus bus(2);
  bus.retain("db-corruption-detected", EventBus::Retention::All);
  bus.retain("hook-stale-paths", EventBus::Retention::Latest);
  bus.publish("db-corruption-detected", R"({"database":"registry.db"})");  // 1
  bus.publish("hook-stale-paths", R"(["old"])");                           // 2
  bus.publish("sidecar-status-changed", "{}");                             // 3
  bus.publish("hook-stale-paths", R"(["new"])");                           // 4
  bus.publish("change-classified", "{}");                                  // 5, with 4 the kept ones

  auto seqs = [](const std::vector<Event>& events) {
    std::vector<uint64_t> out;
    for (const auto& e : events) out.push_back(e.seq);
    return out;
  };
  // The first subscriber: the retained events and the kept ones, each once, in order.
  auto first = bus.subscribe_with_replay([](const Event&) {});
  EXPECT_EQ(seqs(first.replay), (std::vector<uint64_t>{1, 4, 5}));
  // A page reloaded later: the retained ones only, the newest stale-path list alone.
  bus.unsubscribe(first.id);
  auto reloaded = bus.subscribe_with_replay([](const Event&) {});
  EXPECT_EQ(reloaded.replay, (std::vector<Event>{{1, "db-corruption-detected", R"({"database":"registry.db"})"},
                                                 {4, "hook-stale-paths", R"(["new"])"}}));
  std::vector<uint64_t> live;
  auto third = bus.subscribe_with_replay([&](const Event& e) { live.push_back(e.seq); });
  bus.publish("db-corruption-detected", R"({"database":"quorvane.db"})");
  EXPECT_EQ(live, (std::vector<uint64_t>{6}));
  EXPECT_EQ(seqs(third.replay), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(seqs(bus.subscribe_with_replay([](const Event&) {}).replay), (std::vector<uint64_t>{1, 4, 6}));
}

}  // namespace
}  // namespace quorvane::shell
