#include "shell/event_bus.h"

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
    targets.reserve(subscribers_.size());
    for (const auto& [id, subscriber] : subscribers_) targets.push_back(subscriber);
  }
  // Delivered outside the lock, so a subscriber may publish or unsubscribe.
  for (const auto& subscriber : targets) (*subscriber)(event);
  return event.seq;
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
  if (!subscribed_before_) subscription.replay.assign(kept_.begin(), kept_.end());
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
