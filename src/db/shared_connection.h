// One database connection behind one mutex, shared by every thread that needs it.
//
// lock() holds the mutex for the guard's lifetime and gives access to the connection. The
// application state keeps its databases this way; the token store's callers below the API layer
// take the same type.
#pragma once

#include <mutex>
#include <utility>

#include "db/sqlite.h"

namespace quorvane::db {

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

  Guard lock() { return Guard(std::unique_lock(mutex_), &conn_); }

 private:
  std::mutex mutex_;
  Connection conn_;
};

}  // namespace quorvane::db
