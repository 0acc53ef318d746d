#include "shell/event_bus.h"

#include <algorithm>

namespace quorvane::shell {

EventBus::EventBus(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

uint64_t EventBus::publish(std::string name, std::string payload) {
  Event event;
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard lock(mutex_);
    event = Event{next_seq_++, std::move(name), std::move(payload)};
    kept_.push_back(event);
    while (kept_.size() > capacity_) kept_.pop_front();
    if (auto rule = retention_.find(event.name); rule != retention_.end()) {
      if (rule->second == Retention::Latest) {
        std::erase_if(retained_, [&event](const Event& older) { return older.name == event.name; });
      }
      retained_.push_back(event);
    }
    targets.reserve(subscribers_.size());
    for (const auto& [id, subscriber] : subscribers_) targets.push_back(subscriber);
  }
  // Delivered outside the lock, so a subscriber may publish or unsubscribe.
  for (const auto& subscriber : targets) (*subscriber)(event);
  return event.seq;
}

void EventBus::retain(std::string name, Retention how) {
  std::lock_guard lock(mutex_);
  retention_.insert_or_assign(std::move(name), how);
}

EventBus::SubscriptionId EventBus::subscribe(Subscriber subscriber) {
  return subscribe_with_replay(std::move(subscriber)).id;
}

EventBus::Subscription EventBus::subscribe_with_replay(Subscriber subscriber) {
  std::lock_guard lock(mutex_);
  Subscription subscription;
  subscription.id = next_subscription_++;
  // Taken under the same lock as the registration: every event published later goes to the
  // callback, every earlier one is in the replay, none in both.
  subscription.replay = retained_;
  if (!subscribed_before_) {
    subscription.replay.insert(subscription.replay.end(), kept_.begin(), kept_.end());
    std::sort(subscription.replay.begin(), subscription.replay.end(),
              [](const Event& a, const Event& b) { return a.seq < b.seq; });
    auto repeated = std::unique(subscription.replay.begin(), subscription.replay.end(),
                                [](const Event& a, const Event& b) { return a.seq == b.seq; });
    subscription.replay.erase(repeated, subscription.replay.end());
  }
  subscribed_before_ = true;
  subscribers_.emplace(subscription.id, std::make_shared<Subscriber>(std::move(subscriber)));
  return subscription;
}

void EventBus::unsubscribe(SubscriptionId id) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(id);
}

std::vector<Event> EventBus::events_after(uint64_t seq) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& event : kept_) {
    if (event.seq > seq) out.push_back(event);
  }
  return out;
}

uint64_t EventBus::last_seq() const {
  std::lock_guard lock(mutex_);
  return next_seq_ - 1;
}

}  // namespace quorvane::shell
