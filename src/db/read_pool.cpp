/*
 * Lends SQLite connections from a stack of idle ones and opens new ones up to a limit. `opened_`
 * counts the lent, the idle and those still being opened; it and `idle_` are touched only under
 * `mutex_`. A lease hands its connection back from its destructor and wakes one waiter. Leases
 * keep a plain pointer to the pool, so the pool must outlive them.
 */
#include "db/read_pool.h"

#include <sqlite3.h>

#include <algorithm>

#include "db/open.h"

namespace quorvane::db {

// A `max` of 0 becomes 1, since with no slot at all acquire() would wait forever.
ReadPool::ReadPool(std::string path, std::size_t max, std::size_t cache_bytes)
    : path_(std::move(path)), max_(std::max<std::size_t>(1, max)), cache_bytes_(cache_bytes) {}

ReadPool::Lease::~Lease() {
  // A moved-from lease has a null `pool_` and returns nothing. Without that, the temporary in
  // acquire() would call give_back while `mutex_` is still held.
  if (pool_) pool_->give_back(std::move(conn_));
}

Result<ReadPool::Lease> ReadPool::acquire() {
  {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return !idle_.empty() || opened_ < max_; });
    if (!idle_.empty()) return Lease(this, take_idle());
    ++opened_;  // this caller opens one; the slot is taken while it does
  }
  // Opened without the lock, so returns and other loans go on meanwhile. SQLITE_OPEN_NOMUTEX
  // leaves it to the borrower to use the connection from one thread at a time.
  auto conn = Connection::open(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (conn) {
    if (int rc = sqlite3_busy_timeout(conn->get(), kReadBusyTimeoutMs); rc != SQLITE_OK) conn->close();
  }
  if (conn && *conn && cache_bytes_ > 0) (void)size_page_cache(*conn, cache_bytes_);
  if (!conn || !*conn) {
    {
      std::lock_guard lock(mutex_);
      --opened_;
    }
    returned_.notify_one();
    if (!conn) return fail(conn.error());
    return fail(QuorvaneError::database("could not set the busy timeout of a read-only connection"));
  }
  return Lease(this, std::move(*conn));
}

std::optional<ReadPool::Lease> ReadPool::try_acquire() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return std::nullopt;
  return Lease(this, take_idle());
}

Connection ReadPool::take_idle() {
  Idle idle = std::move(idle_.back());
  idle_.pop_back();
  return std::move(idle.conn);
}

bool ReadPool::release_memory_if_idle(std::chrono::steady_clock::time_point idle_since) {
  std::vector<Idle> closing;  // closed once the pool's lock is let go
  bool released = false;
  {
    std::lock_guard lock(mutex_);
    // Equal sizes mean that none is lent or being opened: with 3 opened and 2 idle, only the
    // caches of the old idle ones are released.
    const bool all_idle = !idle_.empty() && idle_.size() == opened_ &&
                          std::all_of(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.since < idle_since; });
    if (all_idle) {
      closing = std::move(idle_);
      idle_.clear();
      opened_ = 0;
      released = true;
    } else {
      for (auto& idle : idle_) {
        if (idle.since >= idle_since || idle.released) continue;
        idle.conn.release_memory();
        idle.released = true;
        released = true;
      }
    }
  }
  return released;
}

std::size_t ReadPool::open_connections() {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::size_t ReadPool::cached_bytes() {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (auto& idle : idle_) bytes += idle.conn.cache_used_bytes();
  return bytes;
}

void ReadPool::give_back(Connection conn) {
  {
    std::lock_guard lock(mutex_);
    if (conn) {
      idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
    } else {
      --opened_;  // closed by its borrower: the slot opens a fresh one on the next need
    }
  }
  returned_.notify_one();
}

}  // namespace quorvane::db
