// The in-memory registry of agent sessions.
//
// SessionManager keeps one SessionState per session; every read hands out a copy. A session
// lives until 3600 seconds have passed since its last use (an agent's conversation that goes on
// keeps its session); its id (32 lowercase hex characters from getrandom(2)) is
// the only credential the tool-use hooks ask for. A session may also be found by its agent's key
// within a project ((project, key) names at most one live session; a start with a key replaces
// it, a resume or a compaction of that conversation continues it) and belongs to the agent its key or its MCP call names. Drift findings are told once per
// session (tell_once); delivered nodes, touched files and the registry itself are bounded (Limits).
// A missing session is "nothing" for get_session and "session not found: {}" (hinted not-found)
// for the operations on one session. The registry can be written out and put back
// (export_sessions, restore_sessions), which session_keeper.h does across restarts.
// requires: no database lock; the registry takes its own mutex and each session's lock.
// How it does this, and why: NOTES.md beside this file ("Session registry").
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvane::session {

// When a session was last used. Readers of the registry mark it under its shared lock, side by
// side, so it is atomic; a copy takes its value.
class LastUse {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  LastUse() = default;
  LastUse(const LastUse& other) : ticks_(other.ticks_.load(std::memory_order_relaxed)) {}
  LastUse& operator=(const LastUse& other) {
    ticks_.store(other.ticks_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  LastUse& operator=(time_point at) {
    ticks_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    return *this;
  }
  time_point get() const { return time_point(time_point::duration(ticks_.load(std::memory_order_relaxed))); }
  operator time_point() const { return get(); }

 private:
  std::atomic<time_point::rep> ticks_{0};
};

// The registry's generation at a session's last change (its use counts), read by the keeper to
// write only the sessions that changed since it last wrote them. Marked under the registry's
// shared lock, side by side with readers, so it is atomic; a copy takes its value.
class Revision {
 public:
  Revision() = default;
  Revision(const Revision& other) : value_(other.get()) {}
  Revision& operator=(const Revision& other) {
    value_.store(other.get(), std::memory_order_release);
    return *this;
  }
  void set(uint64_t value) { value_.store(value, std::memory_order_release); }
  uint64_t get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A session's own lock, for what the hooks change of one session while the registry is held
// shared. A copy of a session gets a lock of its own.
class SessionLock {
 public:
  SessionLock() = default;
  SessionLock(const SessionLock&) {}
  SessionLock& operator=(const SessionLock&) { return *this; }
  std::mutex& get() const { return mutex_; }

 private:
  mutable std::mutex mutex_;
};

// Node ids as a session keeps them, looked up from views without a copy.
struct NodeIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
using NodeIdSet = std::unordered_set<std::string, NodeIdHash, std::equal_to<>>;

// The order in which a set's members came, oldest first, kept to forget the oldest once the set
// is full. It points at the set's own elements (a hashed set never moves them, not even when it
// grows or is moved), so bounding a set costs a pointer per member rather than a second copy of
// each. A copy of a session is a read-out: it comes without the order, and a registry holding such
// a copy works the order out again (arbitrarily) before it forgets anything.
class ArrivalOrder {
 public:
  ArrivalOrder() = default;
  ArrivalOrder(const ArrivalOrder&) {}
  ArrivalOrder& operator=(const ArrivalOrder&) {
    order_.clear();
    return *this;
  }
  ArrivalOrder(ArrivalOrder&&) noexcept = default;
  ArrivalOrder& operator=(ArrivalOrder&&) noexcept = default;

  // Adds what `set` gained (`added`, one of its elements), then forgets its oldest members
  // until it holds at most `limit` of them.
  void arrived(NodeIdSet& set, const std::string& added, std::size_t limit);
  std::size_t size() const { return order_.size(); }
  // The set's members, oldest first; every member of `set` only while size() == set.size().
  const std::deque<const std::string*>& members() const { return order_; }

 private:
  std::deque<const std::string*> order_;
};

struct SessionState {
  std::string id;
  std::string project_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> declared_scope;
  // The words the scope was declared from (the intent as the agent wrote it), kept to tell
  // which files and folders the intent names; never written out.
  std::optional<std::string> declared_intent;
  // Looked up for every node of every tool call's bundle: hashed, not ordered (the JSON form
  // lists them sorted). It and the touched files are read and changed either under the
  // registry's mutex held exclusively, or under it held shared and `own` as well, so hooks of
  // different sessions never wait for each other.
  NodeIdSet injected_node_ids;
  ArrivalOrder injected_order;  // never written out
  std::set<std::string> touched_files;
  std::string created_at;                                 // "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC
  std::chrono::steady_clock::time_point created_instant;  // for expiry only; never written out
  std::deque<std::string> touched_order;                  // touched_files, oldest first; never written out
  // Never written out either: the agent's own session id that finds this session, the last
  // use (which decides eviction), and the bytes of touched_files.
  std::optional<std::string> agent_session_id;
  std::optional<std::string> agent;
  // Nodes given to this session that were since removed from the project or turned off, to be
  // told once that they no longer apply: (node id, its name).
  std::vector<std::pair<std::string, std::string>> withdrawn;
  // Drift findings this session was told of, by key; oldest first in told_order. Ordered, so
  // that the keys of one file (one prefix) are found without a pass over every key told.
  std::set<std::string, std::less<>> told_findings;
  std::deque<std::string> told_order;
  LastUse last_used;
  std::size_t touched_bytes = 0;
  Revision revision;  // never written out
  // The revision at which its sets were last packed afresh (pack_idle); guarded by `own`.
  uint64_t packed_at = 0;
  SessionLock own;
};

// What the hooks need of a session on every tool call: no copy of its growing sets.
struct SessionSummary {
  std::string id;
  std::string project_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> declared_scope;
  std::optional<std::string> declared_intent;
};

// {"id","project_id","workspace_id","declared_scope","injected_node_ids","touched_files",
// "created_at"} in this order; absent texts are null; the two lists sorted.
void to_json(nlohmann::ordered_json& out, const SessionState& session);

inline constexpr std::chrono::seconds kSessionLifetime{3600};
// A declared scope is matched against scope names, never near this long.
inline constexpr std::size_t kMaxDeclaredScopeBytes = 4096;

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
    // Far above what one agent session edits.
    std::size_t max_touched_files = 1024;
    std::size_t max_touched_bytes = 64 * 1024;
    std::size_t max_told_findings = 4096;
    // Far above what one agent session meets in its hour (a file's bundle holds tens of nodes):
    // a node forgotten is delivered once more, after this many others were delivered since.
    std::size_t max_injected_nodes = 16384;
  };

  // How an agent's conversation came back: resumed (its history, with all it was told, is
  // there again) or compacted (its history was replaced by a summary, which may have lost it).
  enum class Continuation { Resume, Compact };

  // The session an agent's key names, and whether this call started it.
  struct KeyedSession {
    std::string id;
    bool started = false;
  };

  // `now` reads the steady clock; tests pass their own, and smaller limits.
  explicit SessionManager(SteadyNow now = &std::chrono::steady_clock::now);
  SessionManager(SteadyNow now, Limits limits);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The map, locked for the life of this object, with expired sessions already removed.
  // What the holder changes is checked again for expiry on the next call. A session's delivered
  // nodes are changed through it only by putting a whole session (a copy) in its place: their
  // arrival order points into the set it belongs to.
  // Whatever the holder changed, every session it leaves counts as changed (written out again).
  class Locked {
   public:
    Locked(Locked&& other) noexcept
        : lock_(std::move(other.lock_)), manager_(std::exchange(other.manager_, nullptr)) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (manager_) manager_->changed_all_locked();
    }
    Map& sessions() { return manager_->sessions_; }

   private:
    friend class SessionManager;
    Locked(std::unique_lock<std::shared_mutex> lock, SessionManager* manager) : lock_(std::move(lock)), manager_(manager) {}
    std::unique_lock<std::shared_mutex> lock_;
    SessionManager* manager_;
  };
  Locked lock();

  // Registers a new session and answers its id, evicting a session when the registry is full.
  // Neither id is looked up anywhere. With a key, the session the key named in that project
  // goes and the key names the new one. Fails only when no random id can be read.
  Result<std::string> create_session_with_workspace(const std::string& project_id,
                                                    const std::optional<std::string>& workspace_id,
                                                    const std::optional<std::string>& agent_session_id = std::nullopt);
  // The live session the key names in the project, continued: used now, its id, intent and what
  // it was told kept. A compaction forgets which nodes it was given (the history that held them
  // is gone), so they are given again; what drift findings it was told stays told. None when the
  // key names no live session.
  std::optional<SessionSummary> continue_agent_session(const std::string& project_id, const std::string& agent_session_id,
                                                       Continuation how);
  // The live session the key names in the project, or none.
  std::optional<std::string> find_agent_session(const std::string& project_id, const std::string& agent_session_id);
  // The session the key names, started (in `workspace_id`, if any) when there is none; two
  // callers racing for one key get one session.
  Result<KeyedSession> session_for_agent_key(const std::string& project_id, const std::string& agent_session_id,
                                             const std::optional<std::string>& workspace_id = std::nullopt);
  // The project's most recently created live session, or none.
  std::optional<SessionSummary> newest_session_of_project(const std::string& project_id);
  // How many live sessions the project has.
  std::size_t count_sessions_of_project(const std::string& project_id);
  // The most recently created live session of that agent in the project, or none.
  std::optional<SessionSummary> newest_session_of_agent(const std::string& project_id, const std::string& agent);
  // How many live sessions that agent has in the project, and the newest of them.
  struct AgentSessions {
    std::size_t count = 0;
    std::optional<SessionSummary> newest;
  };
  AgentSessions sessions_of_agent(const std::string& project_id, const std::string& agent);
  // Registers a new session of the agent without a key (what an MCP call starts).
  Result<std::string> create_agent_session(const std::string& project_id, const std::string& agent);
  // The positions of the keys this session has not been told of yet (each once, in order),
  // which count as told from now on.
  Result<std::vector<std::size_t>> tell_once(const std::string& session_id, std::span<const std::string> keys);
  // Forgets the told keys that begin with `prefix` and are not among `keep`: told again when
  // they come back.
  Status forget_told(const std::string& session_id, std::string_view prefix, std::span<const std::string> keep);
  std::optional<SessionState> get_session(const std::string& session_id);
  // The session's identity and scopes only; what get_session answers without the sets, which
  // grow to hundreds of entries and would be copied under the registry's one mutex.
  std::optional<SessionSummary> get_session_summary(const std::string& session_id);
  std::vector<SessionState> list_sessions();
  // Sessions whose workspace is present and equal, byte for byte.
  std::vector<SessionState> list_sessions_by_workspace(const std::string& workspace_id);
  // The sessions as a JSON array of their to_json objects (the same bytes as serializing the
  // copies list_sessions answers), all of them or those of one workspace. Under a session's lock
  // only its texts are taken, its delivered nodes packed into one buffer; they are sorted and
  // written after the locks are let go. A page listing sessions whose delivered sets hold
  // thousands of nodes costs their text, not a copy of every set, and a session's hooks wait for
  // one pass over its own sets at most.
  std::string list_sessions_json(const std::optional<std::string>& workspace_id = std::nullopt);
  // A scope over kMaxDeclaredScopeBytes is refused (invalid) and the earlier one stays. The
  // intent's words, when given, are kept beside it (cut to kMaxDeclaredScopeBytes).
  Status declare_intent(const std::string& session_id, const std::string& scope,
                        std::optional<std::string> intent = std::nullopt);
  Status record_file_touch(const std::string& session_id, const std::string& file_path);
  // The given ids, in order and with duplicates, that the session has not been given yet.
  Result<std::vector<std::string>> get_uninject_nodes(const std::string& session_id,
                                                      const std::vector<std::string>& node_ids);
  // The same answer as the positions of those ids in `node_ids`, for a caller holding views.
  Result<std::vector<std::size_t>> undelivered_positions(const std::string& session_id,
                                                         std::span<const std::string_view> node_ids);
  Status mark_nodes_injected(const std::string& session_id, const std::vector<std::string>& node_ids);

  // A node of the project changed: every live session of the project given it forgets it, so the
  // next answer that holds it gives its new text. With `withdrawn_name` (the node was removed or
  // turned off), each such session also keeps a notice that it no longer applies (take_withdrawn).
  void node_changed(const std::string& project_id, const std::string& node_id,
                    const std::optional<std::string>& withdrawn_name = std::nullopt);
  // The session's notices of withdrawn nodes not yet told, oldest first: peek reads them; take
  // reads and clears the first `count` of them (told from now on). A missing session has none.
  std::vector<std::pair<std::string, std::string>> peek_withdrawn(const std::string& session_id);
  std::vector<std::pair<std::string, std::string>> take_withdrawn(const std::string& session_id, std::size_t count);

  // Copies the sets of every session unused since `idle_since` (and changed since it was last
  // packed) into fresh blocks and lets the old ones go: members added one by one over a long
  // working hour sit scattered among the blocks of everything else allocated meanwhile, and keep
  // the heap's pages resident after everything else was freed. The sets, their orders and what
  // they answer stay the same. Answers whether it packed any.
  bool pack_idle(std::chrono::steady_clock::time_point idle_since);

  const Limits& limits() const { return limits_; }

  // Kept across restarts (session_keeper.h). A count that moves whenever a session is created,
  // changed, used or let go: what was written out is current while it has not moved.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Every live session as one JSON text each (its id beside it): what it was told, touched and
  // declared, its key and agent, and how long ago it was created and last used.
  std::vector<std::pair<std::string, std::string>> export_sessions();
  // A live session as export_changed answers it: its revision, and its record unless the
  // session is unchanged since the revision the caller wrote.
  struct ExportedSession {
    std::string id;
    uint64_t revision = 0;
    std::optional<std::string> record;
  };
  // Every live session, with the record (as export_sessions writes it) of those whose revision
  // differs from the one `written` holds for them, or that it does not hold. A record is written
  // under its session's lock, from the session itself: no copy of its sets is made.
  std::vector<ExportedSession> export_changed(const std::unordered_map<std::string, uint64_t>& written);
  // Puts sessions written by export_sessions back, their ages and idle times carried over (the
  // time the application was down counts as idle); one idle for the lifetime, unreadable, or
  // whose id is already live is skipped. Answers how many came back.
  std::size_t restore_sessions(const std::vector<std::string>& records);

 private:
  // The registry's mutex, taken after expired sessions are removed.
  std::unique_lock<std::shared_mutex> acquire();
  // The same mutex shared, for calls that change no session's identity or scope: the hooks'
  // calls run side by side, each changing one session's sets under that session's own lock.
  std::shared_lock<std::shared_mutex> acquire_shared();
  // The session of that id, marked used now; none when missing. Under the mutex, either way.
  SessionState* use(const std::string& session_id);
  // Inserts a new session (the mutex held), evicting one first when full; answers the id of
  // the evicted session, if any.
  std::optional<std::string> insert_locked(SessionState session);
  // Stamps a new session's creation, inserts it (taking the mutex) and logs it; answers its id.
  std::string register_new(SessionState session);
  void erase_locked(Map::iterator it);
  static std::string key_of(const std::string& project_id, const std::string& agent_session_id);
  // The newest live session of the agent in the project that no key names (the mutex held).
  SessionState* newest_unkeyed_of_agent_locked(const std::string& project_id, std::string_view agent);
  // The live session the key names (the mutex held); stale entries are dropped.
  SessionState* find_keyed_locked(const std::string& project_id, const std::string& agent_session_id);

  void changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }
  // After a change of `session`: the count moves and the session takes its new value.
  void changed(SessionState& session) {
    session.revision.set(generation_.fetch_add(1, std::memory_order_acq_rel) + 1);
  }
  // Every session counts as changed (the map was open to any change); the mutex held.
  void changed_all_locked();

  // Which session a full registry lets go, kept in step with the sessions so that a start
  // holding the mutex alone does not scan every session to choose it. Sessions are grouped as
  // eviction groups them (a project's keyed sessions, or its sessions without a key); each group
  // orders its sessions by their last use as it was when they were entered. A use under the
  // shared lock moves only the session's own atomic, never this order, so an entry may be older
  // than its session's last use but never newer (uses only move it later, as the expiry scan
  // also assumes); an entry found stale when it comes first is entered again at its last use.
  struct EvictionGroup {
    std::size_t size = 0;
    std::set<std::pair<LastUse::time_point::rep, SessionState*>> by_use;
  };
  using EvictionGroups = std::map<std::pair<std::string, bool>, EvictionGroup>;
  struct EvictionEntry {
    EvictionGroups::iterator group;
    LastUse::time_point::rep entered_at = 0;
  };
  void index_locked(SessionState& session);
  void unindex_locked(const SessionState& session);
  void reindex_all_locked();
  // Makes `session`'s entry carry its current last use (the mutex held alone).
  void reenter_locked(SessionState& session);
  void resize_group_locked(EvictionGroup& group, std::size_t size);
  // The least recently used session of the group holding the most sessions (ties in last use go
  // to the first in the map's order); the registry is not empty.
  Map::iterator eviction_victim_locked();

  SteadyNow now_;
  Limits limits_;
  std::atomic<uint64_t> generation_{0};
  std::shared_mutex mutex_;
  Map sessions_;
  // (project, agent key) -> session id.
  std::unordered_map<std::string, std::string> by_agent_key_;
  EvictionGroups eviction_groups_;
  // (size, group): the biggest groups last.
  std::set<std::pair<std::size_t, EvictionGroup*>> groups_by_size_;
  std::unordered_map<const SessionState*, EvictionEntry> eviction_entries_;
  // The earliest instant at which a live session expires (max when none): lock() scans the
  // registry only once it has passed, not on every call.
  std::chrono::steady_clock::time_point next_expiry_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace quorvane::session
