// One database connection behind one mutex, shared by every thread that needs it.
//
// lock() holds the mutex for the guard's lifetime and gives access to the connection. The
// application state keeps its databases this way; the token store's callers below the API layer
// take the same type.
//
// A person waits on some requests (the application's own page); agents, scripts and background
// work on the others. While a UserTurn lives on a thread, the locks that thread takes go first:
// when the holder lets go, a waiting user's lock is taken next, ahead of every other waiter
// (never ahead of the holder), so a click waits for at most the hold under way, not for a queue
// of writers that a mutex, being unfair, may let pass it again and again.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "db/sqlite.h"

namespace quorvane::db {

// Marks the locks this thread takes while it lives as a user's (see above). Nests.
class UserTurn {
 public:
  UserTurn() { ++depth(); }
  ~UserTurn() { --depth(); }
  UserTurn(const UserTurn&) = delete;
  UserTurn& operator=(const UserTurn&) = delete;
  static bool active() { return depth() > 0; }

 private:
  static int& depth() {
    thread_local int turns = 0;
    return turns;
  }
};

class SharedConnection {
 public:
  explicit SharedConnection(Connection conn) : conn_(std::move(conn)) {}
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  class Guard {
   public:
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_; }
    Connection& get() const { return *conn_; }

   private:
    friend class SharedConnection;
    Guard(std::unique_lock<std::mutex> lock, Connection* conn) : lock_(std::move(lock)), conn_(conn) {}
    std::unique_lock<std::mutex> lock_;
    Connection* conn_;
  };

  Guard lock() {
    const bool user = UserTurn::active();
    if (user) users_waiting_.fetch_add(1, std::memory_order_seq_cst);
    std::unique_lock held(mutex_, std::try_to_lock);
    if (!held) {
      waiting_.fetch_add(1, std::memory_order_relaxed);
      held.lock();
      waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (user) {
      {
        std::lock_guard turn(turn_mutex_);
        users_waiting_.fetch_sub(1, std::memory_order_seq_cst);
      }
      turn_over_.notify_all();
    } else {
      // A user's lock waits: it goes first, and this one waits for the users to have had theirs.
      while (users_waiting_.load(std::memory_order_seq_cst) > 0) {
        held.unlock();
        waiting_.fetch_add(1, std::memory_order_relaxed);
        {
          std::unique_lock turn(turn_mutex_);
          turn_over_.wait(turn, [this] { return users_waiting_.load(std::memory_order_seq_cst) == 0; });
        }
        held.lock();
        waiting_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    last_used_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    released_ = false;
    return Guard(std::move(held), &conn_);
  }

  // Whether some thread is waiting in lock() now: long work that takes the lock in steps leaves it
  // free between them only while someone wants it.
  bool contended() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  // How many threads wait in lock() now.
  int waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // Hands the connection's unused page cache back when nobody has locked it since `idle_since`
  // and nobody holds it now; never waits. Answers whether it gave anything back: once per idle
  // spell, the first time it finds the connection idle.
  bool release_memory_if_idle(std::chrono::steady_clock::time_point idle_since) {
    std::unique_lock held(mutex_, std::try_to_lock);
    if (!held || released_ || !conn_) return false;
    if (last_used_.load(std::memory_order_relaxed) >= idle_since.time_since_epoch().count()) return false;
    conn_.release_memory();
    released_ = true;
    return true;
  }

 private:
  std::mutex mutex_;
  Connection conn_;
  std::atomic<std::chrono::steady_clock::rep> last_used_{0};
  // Set when the idle cache was handed back, cleared by the next lock(); guarded by `mutex_`.
  bool released_ = false;
  std::atomic<int> waiting_{0};
  // Users' locks asked for and not yet taken; the others wait on `turn_over_` while any is.
  std::atomic<int> users_waiting_{0};
  std::mutex turn_mutex_;
  std::condition_variable turn_over_;
};

}  // namespace quorvane::db
