// The events the application emits to its user interface.
//
// publish numbers each event (1, 2, ...), keeps the newest `capacity` of them for readers that
// poll with events_after, and hands each to every subscriber on the publishing thread. A
// subscriber must not block; it may publish or unsubscribe. A callback can still run once for
// an event published while its unsubscribe was in progress on another thread.
// Events published before anyone subscribed are not lost: the bus's first subscriber is handed
// those still kept (a start-up "db-corruption-detected" reaches the page that connects later).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane::shell {

struct Event {
  uint64_t seq = 0;
  std::string name;
  std::string payload;  // compact JSON text

  bool operator==(const Event&) const = default;
};

class EventBus {
 public:
  using Subscriber = std::function<void(const Event&)>;
  using SubscriptionId = uint64_t;

  explicit EventBus(std::size_t capacity = 256);

  uint64_t publish(std::string name, std::string payload);

  SubscriptionId subscribe(Subscriber subscriber);

  struct Subscription {
    SubscriptionId id = 0;
    // For the bus's first subscriber: the kept events published before it, oldest first; empty
    // for every later one. Each has a lower sequence number than any event the callback gets.
    std::vector<Event> replay;
  };
  Subscription subscribe_with_replay(Subscriber subscriber);
  void unsubscribe(SubscriptionId id);

  // The kept events with a sequence number above `seq`, oldest first.
  std::vector<Event> events_after(uint64_t seq) const;
  uint64_t last_seq() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Event> kept_;
  uint64_t next_seq_ = 1;
  SubscriptionId next_subscription_ = 1;
  bool subscribed_before_ = false;
  std::map<SubscriptionId, std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace quorvane::shell
