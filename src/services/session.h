// The in-memory registry of agent sessions.
//
// SessionManager keeps one SessionState per session under one mutex; every read hands out a
// copy. A session lives 3600 seconds on the steady clock from its creation, whatever it does;
// every operation first purges expired sessions (the registry is scanned once the earliest
// expiry has passed), so there is no timer. A session
// id is the only credential the tool-use hooks ask for, so it is 16 bytes of the operating
// system's random source (getrandom(2)) written as 32 lowercase hex characters: nothing about
// it can be guessed from the time or the process.
//
// What one local client can grow is bounded (Limits): at most max_sessions live sessions (a new
// one evicts the oldest) and at most max_touched_files paths per session (a new path evicts the
// oldest recorded one). A missing session is "nothing" for get_session and the error
// "session not found: {}" (hinted not-found) for the operations on one session. Nothing is
// stored: the registry starts empty at every launch.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"

namespace quorvane::session {

struct SessionState {
  std::string id;
  std::string project_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> declared_scope;
  // Looked up for every node of every tool call's bundle, under the registry's mutex: hashed,
  // not ordered (the JSON form lists them sorted).
  std::unordered_set<std::string> injected_node_ids;
  std::set<std::string> touched_files;
  std::string created_at;                                 // "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC
  std::chrono::steady_clock::time_point created_instant;  // for expiry only; never written out
  std::deque<std::string> touched_order;                  // touched_files, oldest first; never written out
};

// What the hooks need of a session on every tool call: no copy of its growing sets.
struct SessionSummary {
  std::string id;
  std::string project_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> declared_scope;
};

// {"id","project_id","workspace_id","declared_scope","injected_node_ids","touched_files",
// "created_at"} in this order; absent texts are null; the two lists sorted.
void to_json(nlohmann::ordered_json& out, const SessionState& session);

inline constexpr std::chrono::seconds kSessionLifetime{3600};

// 16 bytes from getrandom(2) as 32 lowercase hex characters; an Io error when the operating
// system's random source cannot be read.
Result<std::string> random_session_id();

// The time as "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z" in UTC, milliseconds cut; a time
// before the Unix epoch counts as the epoch.
std::string format_created_at(std::chrono::system_clock::time_point time);

class SessionManager {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  using Map = std::unordered_map<std::string, SessionState>;

  struct Limits {
    // Far above what one person's agents open within an hour.
    std::size_t max_sessions = 512;
    // Far above what one agent session edits; each path is at most one request body.
    std::size_t max_touched_files = 1024;
  };

  // `now` reads the steady clock; tests pass their own, and smaller limits.
  explicit SessionManager(SteadyNow now = &std::chrono::steady_clock::now);
  SessionManager(SteadyNow now, Limits limits);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The map, locked for the life of this object, with expired sessions already removed.
  // What the holder changes is checked again for expiry on the next call.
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

  // Registers a new session and answers its id, evicting the oldest session when the registry
  // is full. Neither id is looked up anywhere. Fails only when no random id can be read.
  Result<std::string> create_session_with_workspace(const std::string& project_id,
                                                    const std::optional<std::string>& workspace_id);
  std::optional<SessionState> get_session(const std::string& session_id);
  // The session's identity and scopes only; what get_session answers without the sets, which
  // grow to hundreds of entries and would be copied under the registry's one mutex.
  std::optional<SessionSummary> get_session_summary(const std::string& session_id);
  std::vector<SessionState> list_sessions();
  // Sessions whose workspace is present and equal, byte for byte.
  std::vector<SessionState> list_sessions_by_workspace(const std::string& workspace_id);
  Status declare_intent(const std::string& session_id, const std::string& scope);
  Status record_file_touch(const std::string& session_id, const std::string& file_path);
  // The given ids, in order and with duplicates, that the session has not been given yet.
  Result<std::vector<std::string>> get_uninject_nodes(const std::string& session_id,
                                                      const std::vector<std::string>& node_ids);
  Status mark_nodes_injected(const std::string& session_id, const std::vector<std::string>& node_ids);

  const Limits& limits() const { return limits_; }

 private:
  // The registry's mutex, taken after expired sessions are removed.
  std::unique_lock<std::mutex> acquire();

  SteadyNow now_;
  Limits limits_;
  std::mutex mutex_;
  Map sessions_;
  // The earliest instant at which a live session expires (max when none): lock() scans the
  // registry only once it has passed, not on every call.
  std::chrono::steady_clock::time_point next_expiry_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace quorvane::session
