// Keeps the agents' sessions across restarts of the application (an update, a crash): what a
// session was told, touched and declared is what it was told after the restart, so nothing is
// told again. restore puts the stored sessions back into the registry (the time the application
// was down counts as idle); from start on, a thread of its own writes the registry to the store
// whenever it changed, at most once per kWriteInterval, and stop writes it a last time. The first
// write puts the live sessions in place of every stored row; each later one writes only the
// sessions that changed since and removes those let go. A crash loses at most the changes of the
// last interval (what they told is then told once more). A failed write is logged and tried again
// at the next change (with everything changed since the last write that succeeded); it never
// fails a hook. Once a look finds nothing changed, the store's connection hands its page cache back.
// requires: no database lock; the store's connection is the keeper's alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/error.h"
#include "db/sqlite.h"
#include "session/session.h"

namespace quorvane::session {

class SessionKeeper {
 public:
  static constexpr std::chrono::milliseconds kWriteInterval{500};

  // `sessions` is shared with its owner (the application state), which it keeps alive while it writes.
  SessionKeeper(std::shared_ptr<SessionManager> sessions, db::Connection store);
  SessionKeeper(const SessionKeeper&) = delete;
  SessionKeeper& operator=(const SessionKeeper&) = delete;
  ~SessionKeeper();

  // Puts the stored sessions back; answers how many came back.
  Result<std::size_t> restore();
  // Writes the registry now when it changed since the last write.
  Status write();
  // The page cache the store's connection holds, in bytes.
  std::size_t cached_bytes();
  void start();
  // Ends the thread, then writes a last time. Safe to call twice.
  void stop();

 private:
  void run();

  std::shared_ptr<SessionManager> sessions_;
  std::mutex store_mutex_;  // the store's connection and what was last written
  db::Connection store_;
  std::optional<uint64_t> written_;
  // Each session's revision as last written; meaningful once the first write replaced every row.
  std::unordered_map<std::string, uint64_t> written_revisions_;
  bool replaced_ = false;
  bool cache_released_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvane::session
