// Channels between the application's threads.
//
// bounded<T>(capacity) makes a queue with one receiving end and any number of sending ends.
// try_send refuses when the queue is full or the receiver is gone; send waits for room.
// recv waits for an item and answers none once the queue is empty and every sender is gone.
// send_for and recv_for wait at most a given time, so a thread that must also notice a stop
// request never blocks for good; send_for leaves the item with the caller unless it was sent.
// broadcast<T>(capacity) makes a fan-out: each receiver made by subscribe() sees the items sent
// after it subscribed; a receiver that falls more than `capacity` items behind loses the oldest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::core::channel {

namespace detail {

template <typename T>
struct Queue {
  explicit Queue(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

enum class SendStatus { Sent, Full, Closed };

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) { attach(); }
  Sender(const Sender& other) : queue_(other.queue_) { attach(); }
  Sender(Sender&& other) noexcept : queue_(std::move(other.queue_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~Sender() { detach(); }

  // Whether this end belongs to a channel at all.
  explicit operator bool() const { return queue_ != nullptr; }

  // Queues the item unless the queue is full or nobody receives; false when refused.
  bool try_send(T item) {
    if (!queue_) return false;
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->receiver_alive || queue_->items.size() >= queue_->capacity) return false;
      queue_->items.push_back(std::move(item));
    }
    queue_->readable.notify_one();
    return true;
  }

  // Whether nobody receives any more (a refused try_send then means "closed", not "full").
  bool is_closed() const {
    if (!queue_) return true;
    std::lock_guard lock(queue_->mutex);
    return !queue_->receiver_alive;
  }

  // Waits for room; false when nobody receives.
  bool send(T item) {
    if (!queue_) return false;
    {
      std::unique_lock lock(queue_->mutex);
      queue_->writable.wait(lock, [&] { return !queue_->receiver_alive || queue_->items.size() < queue_->capacity; });
      if (!queue_->receiver_alive) return false;
      queue_->items.push_back(std::move(item));
    }
    queue_->readable.notify_one();
    return true;
  }

  // Waits at most `timeout` for room. The item is moved only when Sent.
  SendStatus send_for(T& item, std::chrono::milliseconds timeout) {
    if (!queue_) return SendStatus::Closed;
    {
      std::unique_lock lock(queue_->mutex);
      const bool ready = queue_->writable.wait_for(
          lock, timeout, [&] { return !queue_->receiver_alive || queue_->items.size() < queue_->capacity; });
      if (!queue_->receiver_alive) return SendStatus::Closed;
      if (!ready) return SendStatus::Full;
      queue_->items.push_back(std::move(item));
    }
    queue_->readable.notify_one();
    return SendStatus::Sent;
  }

 private:
  void attach() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
  void detach() {
    if (!queue_) return;
    {
      std::lock_guard lock(queue_->mutex);
      --queue_->senders;
    }
    queue_->readable.notify_all();
  }

  std::shared_ptr<detail::Queue<T>> queue_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    queue_ = std::move(other.queue_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; none once the queue is empty and no sender is left.
  std::optional<T> recv() {
    if (!queue_) return std::nullopt;
    std::unique_lock lock(queue_->mutex);
    queue_->readable.wait(lock, [&] { return !queue_->items.empty() || queue_->senders == 0; });
    return take(lock);
  }

  std::optional<T> try_recv() {
    if (!queue_) return std::nullopt;
    std::unique_lock lock(queue_->mutex);
    return take(lock);
  }

  // The next item within `timeout`, or none (see closed()).
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    if (!queue_) return std::nullopt;
    std::unique_lock lock(queue_->mutex);
    queue_->readable.wait_for(lock, timeout, [&] { return !queue_->items.empty() || queue_->senders == 0; });
    return take(lock);
  }

  // Nothing waits and no sender is left: nothing will ever come.
  bool closed() const {
    if (!queue_) return true;
    std::lock_guard lock(queue_->mutex);
    return queue_->items.empty() && queue_->senders == 0;
  }

  // The next item if one comes before the deadline; `closed` tells that none ever will.
  template <typename Clock, typename Duration>
  std::optional<T> recv_until(const std::chrono::time_point<Clock, Duration>& deadline, bool& closed) {
    closed = false;
    if (!queue_) {
      closed = true;
      return std::nullopt;
    }
    std::unique_lock lock(queue_->mutex);
    queue_->readable.wait_until(lock, deadline, [&] { return !queue_->items.empty() || queue_->senders == 0; });
    if (queue_->items.empty() && queue_->senders == 0) closed = true;
    return take(lock);
  }

 private:
  // requires: `lock` holds the queue's mutex.
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (queue_->items.empty()) return std::nullopt;
    T item = std::move(queue_->items.front());
    queue_->items.pop_front();
    lock.unlock();
    queue_->writable.notify_one();
    return item;
  }
  void close() {
    if (!queue_) return;
    {
      std::lock_guard lock(queue_->mutex);
      queue_->receiver_alive = false;
      queue_->items.clear();
    }
    queue_->writable.notify_all();
  }

  std::shared_ptr<detail::Queue<T>> queue_;
};

// Sends, waiting for room as long as `cancel` stays false; Full when it turned true first.
template <typename T>
SendStatus send_unless(Sender<T>& tx, T item, const std::atomic<bool>& cancel) {
  while (true) {
    const SendStatus status = tx.send_for(item, std::chrono::milliseconds(50));
    if (status != SendStatus::Full) return status;
    if (cancel.load()) return SendStatus::Full;
  }
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto queue = std::make_shared<detail::Queue<T>>(capacity);
  return {Sender<T>(queue), Receiver<T>(queue)};
}

namespace detail {

template <typename T>
struct Subscription {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t lagged = 0;
  bool woken = false;
};

template <typename T>
struct Hub {
  explicit Hub(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::vector<std::weak_ptr<Subscription<T>>> subscribers;
  std::size_t capacity;
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::Subscription<T>> subscription)
      : subscription_(std::move(subscription)) {}

  std::optional<T> try_recv() {
    std::lock_guard lock(subscription_->mutex);
    if (subscription_->items.empty()) return std::nullopt;
    T item = std::move(subscription_->items.front());
    subscription_->items.pop_front();
    return item;
  }
  // Waits up to `timeout` for the next item; none on timeout or after wake().
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(subscription_->mutex);
    subscription_->ready.wait_for(lock, timeout,
                                  [&] { return !subscription_->items.empty() || subscription_->woken; });
    if (subscription_->items.empty()) return std::nullopt;
    T item = std::move(subscription_->items.front());
    subscription_->items.pop_front();
    return item;
  }
  // Ends every wait of recv_for, now and later (the reader is going away).
  void wake() {
    {
      std::lock_guard lock(subscription_->mutex);
      subscription_->woken = true;
    }
    subscription_->ready.notify_all();
  }
  // How many items this receiver lost by falling behind.
  std::size_t lagged() const {
    std::lock_guard lock(subscription_->mutex);
    return subscription_->lagged;
  }

 private:
  std::shared_ptr<detail::Subscription<T>> subscription_;
};

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::Hub<T>> hub) : hub_(std::move(hub)) {}

  explicit operator bool() const { return hub_ != nullptr; }

  BroadcastReceiver<T> subscribe() {
    auto subscription = std::make_shared<detail::Subscription<T>>();
    std::lock_guard lock(hub_->mutex);
    hub_->subscribers.push_back(subscription);
    return BroadcastReceiver<T>(subscription);
  }

  // Hands a copy to every live receiver; answers how many received it.
  std::size_t send(const T& item) {
    if (!hub_) return 0;
    std::lock_guard lock(hub_->mutex);
    std::erase_if(hub_->subscribers, [](const auto& weak) { return weak.expired(); });
    std::size_t delivered = 0;
    for (const auto& weak : hub_->subscribers) {
      auto subscription = weak.lock();
      if (!subscription) continue;
      std::lock_guard inner(subscription->mutex);
      if (subscription->items.size() >= hub_->capacity) {
        subscription->items.pop_front();
        ++subscription->lagged;
      }
      subscription->items.push_back(item);
      subscription->ready.notify_all();
      ++delivered;
    }
    return delivered;
  }

  // How many receivers are alive now.
  std::size_t receiver_count() const {
    if (!hub_) return 0;
    std::lock_guard lock(hub_->mutex);
    std::size_t alive = 0;
    for (const auto& weak : hub_->subscribers) alive += weak.expired() ? 0 : 1;
    return alive;
  }

 private:
  std::shared_ptr<detail::Hub<T>> hub_;
};

template <typename T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::Hub<T>>(capacity));
}

}  // namespace quorvane::core::channel
