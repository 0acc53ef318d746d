// The in-memory registry of agent sessions.
//
// SessionManager keeps one SessionState per session under one mutex; every read hands out a
// copy. A session lives 3600 seconds on the steady clock from its creation, whatever it does;
// every operation first purges expired sessions through lock(), so there is no timer. Ids are
// 32 lowercase hex characters from two SipHash-1-3 values over the wall-clock time, the thread
// and a process-wide counter. A missing session is "nothing" for get_session and the error
// "session not found: {}" (hinted not-found) for the operations on one session. Nothing is
// stored: the registry starts empty at every launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace quorvane::session {

struct SessionState {
  std::string id;
  std::string project_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> declared_scope;
  std::set<std::string> injected_node_ids;
  std::set<std::string> touched_files;
  std::string created_at;                                 // "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC
  std::chrono::steady_clock::time_point created_instant;  // for expiry only; never written out
};

// {"id","project_id","workspace_id","declared_scope","injected_node_ids","touched_files",
// "created_at"} in this order; absent texts are null.
void to_json(nlohmann::ordered_json& out, const SessionState& session);

inline constexpr std::chrono::seconds kSessionLifetime{3600};

// SipHash-1-3 with both keys 0 over the bytes fed so far. finish() leaves the state as it is, so
// feeding can go on after it.
class SipHasher13 {
 public:
  void write(const unsigned char* data, std::size_t size);
  void write_u64(uint64_t value);
  void write_u128(unsigned __int128 value);
  uint64_t finish() const;

 private:
  uint64_t v0_ = 0x736f6d6570736575ULL;
  uint64_t v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL;
  uint64_t v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;          // pending bytes, little-endian
  std::size_t tail_size_ = 0;  // 0..7
  std::size_t length_ = 0;
};

// The session id for wall-clock nanoseconds `t`, the thread's number and the counter value:
// a = hash(t, thread, counter), b = the same hash continued with a and t ^ (counter * K).
std::string make_session_id(unsigned __int128 t, uint64_t thread_number, uint64_t counter);

// The time as "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z" in UTC, milliseconds cut; a time
// before the Unix epoch counts as the epoch.
std::string format_created_at(std::chrono::system_clock::time_point time);

class SessionManager {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  using Map = std::unordered_map<std::string, SessionState>;

  // `now` reads the steady clock; tests pass their own.
  explicit SessionManager(SteadyNow now = &std::chrono::steady_clock::now);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The map, locked for the life of this object, with expired sessions already removed.
  class Locked {
   public:
    Map& sessions() { return *map_; }

   private:
    friend class SessionManager;
    Locked(std::unique_lock<std::mutex> lock, Map* map) : lock_(std::move(lock)), map_(map) {}
    std::unique_lock<std::mutex> lock_;
    Map* map_;
  };
  Locked lock();

  // Registers a new session and answers its id. Neither id is looked up anywhere.
  std::string create_session_with_workspace(const std::string& project_id,
                                            const std::optional<std::string>& workspace_id);
  std::optional<SessionState> get_session(const std::string& session_id);
  std::vector<SessionState> list_sessions();
  // Sessions whose workspace is present and equal, byte for byte.
  std::vector<SessionState> list_sessions_by_workspace(const std::string& workspace_id);
  Status declare_intent(const std::string& session_id, const std::string& scope);
  Status record_file_touch(const std::string& session_id, const std::string& file_path);
  // The given ids, in order and with duplicates, that the session has not been given yet.
  Result<std::vector<std::string>> get_uninject_nodes(const std::string& session_id,
                                                      const std::vector<std::string>& node_ids);
  Status mark_nodes_injected(const std::string& session_id, const std::vector<std::string>& node_ids);

 private:
  SteadyNow now_;
  std::mutex mutex_;
  Map sessions_;
};

}  // namespace quorvane::session
