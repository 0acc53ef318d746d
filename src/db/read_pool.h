// Read-only connections to one database file, lent to readers that must not wait for its writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db {

// How long a read-only connection waits on the rare lock a WAL reader meets.
inline constexpr int kReadBusyTimeoutMs = 5000;

// Read-only connections to the main database's file, for the agent hook routes. The database
// runs in WAL mode, so these readers see the last committed state and never wait for a writer
// that holds `db`: an agent's tool call is not queued behind the user's long writes. At most
// `max` connections exist; each is opened on first need and kept. acquire() lends one (waiting
// while all are lent) or answers the error of opening it; try_acquire() lends an idle one or
// none; the lease gives it back (a borrower that closed it frees the slot instead).
//
// Each connection's page cache is sized for the data (db::size_page_cache, up to `cache_bytes`).
// release_memory_if_idle hands back the cache of connections idle since a given time; when no
// connection was lent since then, it closes them all (their schema, cache and statements go;
// the next need opens one again, as at the start).
// The connections do not map the database file: after another connection's commit SQLite drops
// a reader's whole mapping at its next read, so while writers commit every read paid an unmap,
// with the other threads' page tables flushed, and page faults to map the file again.
class ReadPool {
 public:
  ReadPool(std::string path, std::size_t max, std::size_t cache_bytes = 0);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) { other.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() { return conn_; }
    Connection* operator->() { return &conn_; }

   private:
    friend class ReadPool;
    Lease(ReadPool* pool, Connection conn) : pool_(pool), conn_(std::move(conn)) {}
    ReadPool* pool_;
    Connection conn_;
  };

  Result<Lease> acquire();
  // An idle connection, or none: never waits and never opens one (for the network threads).
  std::optional<Lease> try_acquire();

  // Answers whether it gave anything back (each idle connection once).
  bool release_memory_if_idle(std::chrono::steady_clock::time_point idle_since);
  // How many connections are open now, lent or idle.
  std::size_t open_connections();
  // The page cache the idle connections hold, in bytes.
  std::size_t cached_bytes();

 private:
  struct Idle {
    Connection conn;
    std::chrono::steady_clock::time_point since;
    // Its cache was handed back since it was last lent.
    bool released = false;
  };
  void give_back(Connection conn);
  // The most recently idle connection.
  // requires: mutex_ held, `idle_` not empty.
  Connection take_idle();

  const std::string path_;
  const std::size_t max_;
  const std::size_t cache_bytes_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Idle> idle_;
  std::size_t opened_ = 0;
};

}  // namespace quorvane::db
