// The events the application emits to its user interface.
//
// publish numbers each event (1, 2, ...), keeps the newest `capacity` of them for readers that
// poll with events_after, and hands each to every subscriber on the publishing thread. A
// subscriber must not block; it may publish or unsubscribe. A callback can still run once for
// an event published while its unsubscribe was in progress on another thread.
// Events published before anyone subscribed are not lost: the bus's first subscriber is handed
// those still kept. Events of a retained name (a damaged database, stale hook paths) are handed
// to every subscriber when it subscribes, for the life of the bus, so a page opened or reloaded
// after start-up still hears them: all of them, or only the newest for a name retained as
// Latest (a newer event of that name replaces the older one).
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

  enum class Retention { All, Latest };
  // From now on, events named `name` are replayed to every new subscriber.
  void retain(std::string name, Retention how);

  uint64_t publish(std::string name, std::string payload);

  SubscriptionId subscribe(Subscriber subscriber);

  struct Subscription {
    SubscriptionId id = 0;
    // The events published before it that it is handed, oldest first: for the bus's first
    // subscriber the kept and the retained ones, for every later one the retained ones. Each
    // has a lower sequence number than any event the callback gets.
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
  std::map<std::string, Retention, std::less<>> retention_;
  std::vector<Event> retained_;  // oldest first
  uint64_t next_seq_ = 1;
  SubscriptionId next_subscription_ = 1;
  bool subscribed_before_ = false;
  std::map<SubscriptionId, std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace quorvane::shell
