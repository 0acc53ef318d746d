#include "session/session.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <map>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json_text.h"
#include "logging/log.h"

namespace quorvane::session {

namespace {

QuorvaneError session_not_found(const std::string& session_id) {
  return QuorvaneError::not_found(fmt::format("session not found: {}", session_id));
}

// The agent a hook key names: the text before its first ':', none without one.
std::optional<std::string> agent_of_key(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto colon = key->find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return key->substr(0, colon);
}

SessionSummary session_summary_of(const SessionState& session) {
  return SessionSummary{session.id, session.project_id, session.workspace_id, session.declared_scope,
                        session.declared_intent};
}

}  // namespace

void ArrivalOrder::arrived(NodeIdSet& set, const std::string& added, std::size_t limit) {
  if (order_.size() + 1 != set.size()) {
    // The set came from a copy (or was changed behind the order): its members in any order.
    order_.clear();
    for (const auto& member : set) {
      if (&member != &added) order_.push_back(&member);
    }
  }
  order_.push_back(&added);
  while (order_.size() > limit && order_.size() > 1) {
    set.erase(*order_.front());
    order_.pop_front();
  }
}

namespace {

// A copy of the session, its sets read under its own lock (the registry's mutex held shared).
SessionState copy_of(const SessionState& session) {
  std::lock_guard own(session.own.get());
  return session;
}

}  // namespace

Result<std::string> random_session_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(QuorvaneError::io(fmt::format("read the system random source: {}", std::strerror(errno))));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return id;
}

std::string format_created_at(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<milliseconds>(time.time_since_epoch());
  if (since_epoch.count() < 0) since_epoch = milliseconds{0};
  sys_days day = floor<days>(sys_time<milliseconds>(since_epoch));
  year_month_day date{day};
  hh_mm_ss clock{sys_time<milliseconds>(since_epoch) - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

void to_json(nlohmann::ordered_json& out, const SessionState& session) {
  out = nlohmann::ordered_json::object();
  out["id"] = session.id;
  out["project_id"] = session.project_id;
  out["workspace_id"] = session.workspace_id ? nlohmann::ordered_json(*session.workspace_id) : nullptr;
  out["declared_scope"] = session.declared_scope ? nlohmann::ordered_json(*session.declared_scope) : nullptr;
  std::vector<std::string> injected(session.injected_node_ids.begin(), session.injected_node_ids.end());
  std::sort(injected.begin(), injected.end());
  out["injected_node_ids"] = nlohmann::ordered_json(injected);
  out["touched_files"] = nlohmann::ordered_json(session.touched_files);
  out["created_at"] = session.created_at;
}

namespace {

// `text` as a JSON string, the same bytes as the serializer's (invalid UTF-8 replaced): ASCII is
// written directly, anything else is left to the serializer.
void append_json_string(std::string& out, std::string_view text) {
  if (core::json_text::is_ascii(text)) {
    core::json_text::append_ascii_string(out, text);
    return;
  }
  out += nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_json_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// Texts packed back to back in one buffer, with where each one is.
struct Packed {
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // (offset, length) in `bytes`

  // Packs the texts `members` point at, each fetched ahead of its turn: walking a hashed or
  // ordered set goes from node to node, one cache miss after another (about 2 ms for a session's
  // 5,000 delivered nodes on a busy machine), while addresses side by side let the misses overlap.
  void take(const std::vector<const std::string*>& members) {
    constexpr std::size_t kAhead = 8;
    std::size_t total = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 2 * kAhead < members.size()) __builtin_prefetch(members[i + 2 * kAhead]);
      total += members[i]->size();
    }
    bytes.reserve(total);
    spans.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + kAhead < members.size()) __builtin_prefetch(members[i + kAhead]->data());
      spans.emplace_back(bytes.size(), members[i]->size());
      bytes += *members[i];
    }
  }
  // The texts sorted, as a JSON array's members.
  void append_sorted(std::string& out) const {
    std::vector<std::string_view> views;
    views.reserve(spans.size());
    for (const auto& [offset, length] : spans) views.emplace_back(bytes.data() + offset, length);
    std::sort(views.begin(), views.end());
    for (std::size_t i = 0; i < views.size(); ++i) {
      if (i) out += ',';
      append_json_string(out, views[i]);
    }
  }
  std::size_t json_bytes() const { return bytes.size() + 3 * spans.size(); }
};

// What the list writes of one session, taken under the session's lock: its texts, and its
// delivered nodes and touched files packed, to be sorted and written after the locks are let go
// (sorting views of the sets' own strings, each a block of its own in the heap, cost a cache
// miss a comparison while the session's hooks waited). The members are found through the
// arrival orders, which hold them side by side, when those are complete.
struct ListedSession {
  std::string head;
  Packed injected;
  Packed touched;
  std::string created_at;
};

ListedSession take_listed(const SessionState& session) {
  ListedSession listed;
  listed.head += "{\"id\":";
  append_json_string(listed.head, session.id);
  listed.head += ",\"project_id\":";
  append_json_string(listed.head, session.project_id);
  listed.head += ",\"workspace_id\":";
  append_json_text_or_null(listed.head, session.workspace_id);
  listed.head += ",\"declared_scope\":";
  append_json_text_or_null(listed.head, session.declared_scope);
  std::vector<const std::string*> members;
  members.reserve(session.injected_node_ids.size());
  if (session.injected_order.size() == session.injected_node_ids.size()) {
    members.assign(session.injected_order.members().begin(), session.injected_order.members().end());
  } else {
    for (const auto& id : session.injected_node_ids) members.push_back(&id);
  }
  listed.injected.take(members);
  members.clear();
  if (session.touched_order.size() == session.touched_files.size()) {
    for (const auto& file : session.touched_order) members.push_back(&file);
  } else {
    for (const auto& file : session.touched_files) members.push_back(&file);
  }
  listed.touched.take(members);
  append_json_string(listed.created_at, session.created_at);
  return listed;
}

// The session as to_json writes it, serialized, its lists sorted.
void append_listed(std::string& out, const ListedSession& listed) {
  out += listed.head;
  out += ",\"injected_node_ids\":[";
  listed.injected.append_sorted(out);
  out += "],\"touched_files\":[";
  listed.touched.append_sorted(out);
  out += "],\"created_at\":";
  out += listed.created_at;
  out += '}';
}

}  // namespace

SessionManager::SessionManager(SteadyNow now) : SessionManager(std::move(now), Limits{}) {}

SessionManager::SessionManager(SteadyNow now, Limits limits) : now_(std::move(now)), limits_(limits) {
  limits_.max_sessions = std::max<std::size_t>(1, limits_.max_sessions);
  limits_.max_touched_files = std::max<std::size_t>(1, limits_.max_touched_files);
  limits_.max_touched_bytes = std::max<std::size_t>(1, limits_.max_touched_bytes);
  limits_.max_told_findings = std::max<std::size_t>(1, limits_.max_told_findings);
}

std::string SessionManager::key_of(const std::string& project_id, const std::string& agent_session_id) {
  std::string key;
  key.reserve(project_id.size() + 1 + agent_session_id.size());
  key += project_id;
  key += '\0';
  key += agent_session_id;
  return key;
}

void SessionManager::erase_locked(Map::iterator it) {
  const SessionState& session = it->second;
  if (session.agent_session_id) {
    auto keyed = by_agent_key_.find(key_of(session.project_id, *session.agent_session_id));
    if (keyed != by_agent_key_.end() && keyed->second == session.id) by_agent_key_.erase(keyed);
  }
  unindex_locked(session);
  sessions_.erase(it);
  changed();
}

void SessionManager::resize_group_locked(EvictionGroup& group, std::size_t size) {
  if (group.size > 0) groups_by_size_.erase({group.size, &group});
  group.size = size;
  if (size > 0) groups_by_size_.insert({size, &group});
}

void SessionManager::index_locked(SessionState& session) {
  auto [at, added] = eviction_groups_.try_emplace({session.project_id, session.agent_session_id.has_value()});
  EvictionGroup& group = at->second;
  const auto entered_at = session.last_used.get().time_since_epoch().count();
  group.by_use.insert({entered_at, &session});
  resize_group_locked(group, group.size + 1);
  eviction_entries_[&session] = EvictionEntry{at, entered_at};
}

void SessionManager::unindex_locked(const SessionState& session) {
  auto entry = eviction_entries_.find(&session);
  if (entry == eviction_entries_.end()) return;
  const auto at = entry->second.group;
  EvictionGroup& group = at->second;
  group.by_use.erase({entry->second.entered_at, const_cast<SessionState*>(&session)});
  resize_group_locked(group, group.size - 1);
  eviction_entries_.erase(entry);
  if (group.size == 0) eviction_groups_.erase(at);
}

void SessionManager::reindex_all_locked() {
  eviction_entries_.clear();
  groups_by_size_.clear();
  eviction_groups_.clear();
  for (auto& [id, held] : sessions_) index_locked(held);
}

void SessionManager::reenter_locked(SessionState& session) {
  auto entry = eviction_entries_.find(&session);
  if (entry == eviction_entries_.end()) return;
  const auto last_used = session.last_used.get().time_since_epoch().count();
  if (entry->second.entered_at == last_used) return;
  EvictionGroup& group = entry->second.group->second;
  group.by_use.erase({entry->second.entered_at, &session});
  group.by_use.insert({last_used, &session});
  entry->second.entered_at = last_used;
}

SessionManager::Map::iterator SessionManager::eviction_victim_locked() {
  // The least recent last use among the biggest groups, and every session that has it.
  const std::size_t most = groups_by_size_.rbegin()->first;
  std::vector<SessionState*> least;
  auto least_at = std::numeric_limits<LastUse::time_point::rep>::max();
  for (auto biggest = groups_by_size_.rbegin(); biggest != groups_by_size_.rend() && biggest->first == most;
       ++biggest) {
    auto& by_use = biggest->second->by_use;
    // Stale entries coming first are entered again at their last use, behind, until the first is
    // current: no session of the group was used before it. Those entered at the same time and
    // still current tie with it; a stale one among them was used since, later.
    while (true) {
      auto first = by_use.begin();
      SessionState* held = first->second;
      const auto last_used = held->last_used.get().time_since_epoch().count();
      if (first->first == last_used) break;
      by_use.erase(first);
      by_use.insert({last_used, held});
      eviction_entries_[held].entered_at = last_used;
    }
    const auto group_least = by_use.begin()->first;
    if (group_least > least_at) continue;
    if (group_least < least_at) {
      least.clear();
      least_at = group_least;
    }
    for (auto it = by_use.begin(); it != by_use.end() && it->first == group_least; ++it) {
      if (it->second->last_used.get().time_since_epoch().count() == group_least) least.push_back(it->second);
    }
  }
  if (least.size() == 1) return sessions_.find(least.front()->id);
  // A tie (a clock that did not move between uses): the first of them in the map's order, as a
  // scan of the whole map would choose.
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (std::find(least.begin(), least.end(), &it->second) != least.end()) return it;
  }
  return sessions_.end();
}

std::unique_lock<std::shared_mutex> SessionManager::acquire() {
  std::unique_lock guard(mutex_);
  auto now = now_();
  if (now >= next_expiry_) {
    next_expiry_ = std::chrono::steady_clock::time_point::max();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto current = it++;
      // Idle for the lifetime: a session in use lives on. A negative idle time never expires.
      const auto last_used = current->second.last_used.get();
      if (now - last_used >= kSessionLifetime) {
        erase_locked(current);
      } else {
        // Uses after this scan only move a session's end later: the next scan comes early at worst.
        next_expiry_ = std::min(next_expiry_, last_used + kSessionLifetime);
      }
    }
  }
  return guard;
}

std::shared_lock<std::shared_mutex> SessionManager::acquire_shared() {
  while (true) {
    std::shared_lock guard(mutex_);
    if (now_() < next_expiry_) return guard;
    guard.unlock();
    acquire();  // removes the expired sessions, then lets go
  }
}

SessionManager::Locked SessionManager::lock() {
  auto guard = acquire();
  // The holder may change any session, its creation instant included: the next call scans.
  next_expiry_ = std::chrono::steady_clock::time_point::min();
  changed();
  return Locked(std::move(guard), this);
}

void SessionManager::changed_all_locked() {
  for (auto& [id, held] : sessions_) changed(held);
  changed();
  // The holder may have added, removed or regrouped any session.
  reindex_all_locked();
}

SessionState* SessionManager::use(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  it->second.last_used = now_();
  changed(it->second);  // its idle time is kept too, and every use is followed by its change, if any
  return &it->second;
}

SessionState* SessionManager::find_keyed_locked(const std::string& project_id, const std::string& agent_session_id) {
  auto keyed = by_agent_key_.find(key_of(project_id, agent_session_id));
  if (keyed == by_agent_key_.end()) return nullptr;
  auto it = sessions_.find(keyed->second);
  // The map may have been changed through lock(): the key counts only while its session holds it.
  if (it == sessions_.end() || it->second.project_id != project_id || it->second.agent_session_id != agent_session_id) {
    by_agent_key_.erase(keyed);
    return nullptr;
  }
  return &it->second;
}

std::optional<std::string> SessionManager::insert_locked(SessionState session) {
  std::optional<std::string> evicted;
  if (session.agent_session_id) {
    if (SessionState* replaced = find_keyed_locked(session.project_id, *session.agent_session_id)) {
      erase_locked(sessions_.find(replaced->id));
    }
  }
  if (sessions_.size() >= limits_.max_sessions) {
    // The least recently used session of the group holding the most sessions, a group being a
    // project's sessions that agents' keys name, or its sessions that none names.
    auto victim = eviction_victim_locked();
    evicted = victim->first;
    erase_locked(victim);
  }
  next_expiry_ = std::min(next_expiry_, session.last_used.get() + kSessionLifetime);
  if (session.agent_session_id) {
    by_agent_key_.insert_or_assign(key_of(session.project_id, *session.agent_session_id), session.id);
  }
  std::string id = session.id;
  if (auto same = sessions_.find(id); same != sessions_.end()) unindex_locked(same->second);
  auto [at, inserted] = sessions_.insert_or_assign(std::move(id), std::move(session));
  index_locked(at->second);
  changed(at->second);
  return evicted;
}

namespace {

Result<SessionState> new_session(const std::string& project_id, const std::optional<std::string>& workspace_id,
                                 const std::optional<std::string>& agent_session_id) {
  auto id = random_session_id();
  if (!id) return fail(id.error());
  SessionState session;
  session.id = std::move(*id);
  session.project_id = project_id;
  session.workspace_id = workspace_id;
  session.agent_session_id = agent_session_id;
  session.agent = agent_of_key(agent_session_id);
  session.created_at = format_created_at(std::chrono::system_clock::now());
  return session;
}

}  // namespace

Result<std::string> SessionManager::create_session_with_workspace(const std::string& project_id,
                                                                  const std::optional<std::string>& workspace_id,
                                                                  const std::optional<std::string>& agent_session_id) {
  auto session = new_session(project_id, workspace_id, agent_session_id);
  if (!session) return fail(session.error());
  return register_new(std::move(*session));
}

std::string SessionManager::register_new(SessionState session) {
  std::string id = session.id;
  std::string project_id = session.project_id;
  std::optional<std::string> agent = session.agent;
  std::optional<std::string> evicted;
  {
    auto guard = acquire();
    session.created_instant = session.last_used = now_();
    evicted = insert_locked(std::move(session));
  }
  if (evicted) logging::info("oldest session evicted", {{"session_id", *evicted}});
  std::vector<logging::Field> fields{{"session_id", id}, {"project_id", project_id}};
  if (agent) fields.push_back({"agent", *agent});
  logging::info("session created", fields);
  return id;
}

std::optional<SessionSummary> SessionManager::continue_agent_session(const std::string& project_id,
                                                                     const std::string& agent_session_id,
                                                                     Continuation how) {
  auto guard = acquire();
  SessionState* session = find_keyed_locked(project_id, agent_session_id);
  if (!session) return std::nullopt;
  session->last_used = now_();
  reenter_locked(*session);
  if (how == Continuation::Compact) {
    session->injected_node_ids.clear();
    session->injected_order = ArrivalOrder();
  }
  changed(*session);
  logging::info("session continued", {{"session_id", session->id},
                                      {"how", how == Continuation::Compact ? "compact" : "resume"}});
  return session_summary_of(*session);
}

std::optional<std::string> SessionManager::find_agent_session(const std::string& project_id,
                                                              const std::string& agent_session_id) {
  // Every hook call of an agent that names its session by key looks it up: under the shared
  // lock, so the lookups run beside the other hooks' marking instead of stopping all of them.
  // Only a key left naming a session that no longer holds it needs the mutex alone, to drop it.
  {
    auto guard = acquire_shared();
    auto keyed = by_agent_key_.find(key_of(project_id, agent_session_id));
    if (keyed == by_agent_key_.end()) return std::nullopt;
    auto it = sessions_.find(keyed->second);
    if (it != sessions_.end() && it->second.project_id == project_id &&
        it->second.agent_session_id == agent_session_id) {
      return it->second.id;
    }
  }
  auto guard = acquire();
  SessionState* session = find_keyed_locked(project_id, agent_session_id);
  if (!session) return std::nullopt;
  return session->id;
}

Result<SessionManager::KeyedSession> SessionManager::session_for_agent_key(
    const std::string& project_id, const std::string& agent_session_id, const std::optional<std::string>& workspace_id) {
  // Made outside the mutex (it reads the random source), kept only when the key is still free.
  auto fresh = new_session(project_id, workspace_id, agent_session_id);
  if (!fresh) return fail(fresh.error());
  std::string id = fresh->id;
  std::optional<std::string> evicted;
  {
    auto guard = acquire();
    if (SessionState* existing = find_keyed_locked(project_id, agent_session_id)) {
      existing->last_used = now_();
      reenter_locked(*existing);
      changed(*existing);
      return KeyedSession{existing->id, false};
    }
    if (fresh->agent) {
      if (SessionState* started = newest_unkeyed_of_agent_locked(project_id, *fresh->agent)) {
        unindex_locked(*started);  // keyed from now on: it moves to its project's keyed group
        started->agent_session_id = agent_session_id;
        started->last_used = now_();
        index_locked(*started);
        changed(*started);
        by_agent_key_.insert_or_assign(key_of(project_id, agent_session_id), started->id);
        return KeyedSession{started->id, false};
      }
    }
    fresh->created_instant = fresh->last_used = now_();
    evicted = insert_locked(std::move(*fresh));
  }
  if (evicted) logging::info("oldest session evicted", {{"session_id", *evicted}});
  logging::info("session created", {{"session_id", id}, {"project_id", project_id}});
  return KeyedSession{std::move(id), true};
}

std::optional<SessionSummary> SessionManager::newest_session_of_project(const std::string& project_id) {
  auto guard = acquire();
  const SessionState* newest = nullptr;
  for (const auto& [id, session] : sessions_) {
    if (session.project_id != project_id) continue;
    if (!newest || session.created_instant > newest->created_instant) newest = &session;
  }
  if (!newest) return std::nullopt;
  return SessionSummary{newest->id, newest->project_id, newest->workspace_id, newest->declared_scope,
                        newest->declared_intent};
}

std::size_t SessionManager::count_sessions_of_project(const std::string& project_id) {
  auto guard = acquire_shared();
  return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                                [&](const auto& entry) { return entry.second.project_id == project_id; }));
}

SessionState* SessionManager::newest_unkeyed_of_agent_locked(const std::string& project_id, std::string_view agent) {
  SessionState* newest = nullptr;
  for (auto& [id, session] : sessions_) {
    if (session.project_id != project_id || session.agent_session_id || session.agent != agent) continue;
    if (!newest || session.created_instant > newest->created_instant) newest = &session;
  }
  return newest;
}

std::optional<SessionSummary> SessionManager::newest_session_of_agent(const std::string& project_id,
                                                                      const std::string& agent) {
  return sessions_of_agent(project_id, agent).newest;
}

SessionManager::AgentSessions SessionManager::sessions_of_agent(const std::string& project_id,
                                                                const std::string& agent) {
  auto guard = acquire();
  AgentSessions out;
  const SessionState* newest = nullptr;
  for (const auto& [id, session] : sessions_) {
    if (session.project_id != project_id || session.agent != agent) continue;
    ++out.count;
    if (!newest || session.created_instant > newest->created_instant) newest = &session;
  }
  if (newest) out.newest = session_summary_of(*newest);
  return out;
}

Result<std::string> SessionManager::create_agent_session(const std::string& project_id, const std::string& agent) {
  auto session = new_session(project_id, std::nullopt, std::nullopt);
  if (!session) return fail(session.error());
  session->agent = agent;
  return register_new(std::move(*session));
}

Result<std::vector<std::size_t>> SessionManager::tell_once(const std::string& session_id,
                                                           std::span<const std::string> keys) {
  auto guard = acquire_shared();
  SessionState* session = use(session_id);
  if (!session) return fail(session_not_found(session_id));
  std::lock_guard own(session->own.get());
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < keys.size(); ++at) {
    if (!session->told_findings.insert(keys[at]).second) continue;
    session->told_order.push_back(keys[at]);
    out.push_back(at);
  }
  while (session->told_order.size() > limits_.max_told_findings) {
    session->told_findings.erase(session->told_order.front());
    session->told_order.pop_front();
  }
  changed(*session);  // after the change: a write-out that copied the session before it comes again
  return out;
}

Status SessionManager::forget_told(const std::string& session_id, std::string_view prefix,
                                   std::span<const std::string> keep) {
  auto guard = acquire_shared();
  SessionState* session = use(session_id);
  if (!session) return fail(session_not_found(session_id));
  std::lock_guard own(session->own.get());
  auto& told = session->told_findings;
  bool forgot = false;
  for (auto it = told.lower_bound(prefix); it != told.end() && it->starts_with(prefix);) {
    if (std::find(keep.begin(), keep.end(), *it) != keep.end()) {
      ++it;
    } else {
      it = told.erase(it);
      forgot = true;
    }
  }
  // The order holds the same keys: what went from the set goes from it too (a pass only when
  // something was forgotten, which a file's check rarely does).
  if (forgot) {
    std::erase_if(session->told_order,
                  [&](const std::string& key) { return key.starts_with(prefix) && !told.contains(key); });
  }
  changed(*session);  // after the change: a write-out that copied the session before it comes again
  return {};
}

std::optional<SessionState> SessionManager::get_session(const std::string& session_id) {
  auto guard = acquire_shared();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return copy_of(it->second);
}

std::optional<SessionSummary> SessionManager::get_session_summary(const std::string& session_id) {
  auto guard = acquire_shared();
  const SessionState* session = use(session_id);
  if (!session) return std::nullopt;
  return SessionSummary{session->id, session->project_id, session->workspace_id, session->declared_scope,
                        session->declared_intent};
}

std::vector<SessionState> SessionManager::list_sessions() {
  auto guard = acquire_shared();
  std::vector<SessionState> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.push_back(copy_of(session));
  return out;
}

std::vector<SessionState> SessionManager::list_sessions_by_workspace(const std::string& workspace_id) {
  auto guard = acquire_shared();
  std::vector<SessionState> out;
  for (const auto& [id, session] : sessions_) {
    if (session.workspace_id && *session.workspace_id == workspace_id) out.push_back(copy_of(session));
  }
  return out;
}

std::string SessionManager::list_sessions_json(const std::optional<std::string>& workspace_id) {
  std::vector<ListedSession> listed;
  {
    auto guard = acquire_shared();
    for (const auto& [id, session] : sessions_) {
      if (workspace_id && session.workspace_id != workspace_id) continue;
      std::lock_guard own(session.own.get());
      listed.push_back(take_listed(session));
    }
  }
  std::size_t bytes = 2;
  for (const auto& session : listed) {
    bytes += session.head.size() + session.injected.json_bytes() + session.touched.json_bytes() + 80;
  }
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i) out += ',';
    append_listed(out, listed[i]);
  }
  out += ']';
  return out;
}

Status SessionManager::declare_intent(const std::string& session_id, const std::string& scope,
                                      std::optional<std::string> intent) {
  auto guard = acquire();
  SessionState* session = use(session_id);
  if (!session) return fail(session_not_found(session_id));
  if (scope.size() > kMaxDeclaredScopeBytes) {
    return fail(QuorvaneError::invalid(
        fmt::format("declared scope exceeds maximum size of {} bytes", kMaxDeclaredScopeBytes)));
  }
  session->declared_scope = scope;
  if (intent) {
    std::size_t cut = std::min(intent->size(), kMaxDeclaredScopeBytes);
    while (cut > 0 && cut < intent->size() && (static_cast<unsigned char>((*intent)[cut]) & 0xC0) == 0x80) --cut;
    intent->resize(cut);
  }
  session->declared_intent = std::move(intent);
  changed(*session);  // after the change: a write-out that copied the session before it comes again
  logging::debug("intent declared", {{"session_id", session_id}});
  return {};
}

Status SessionManager::record_file_touch(const std::string& session_id, const std::string& file_path) {
  auto guard = acquire_shared();
  SessionState* session = use(session_id);
  if (!session) return fail(session_not_found(session_id));
  std::lock_guard own(session->own.get());
  if (session->touched_files.insert(file_path).second) {
    session->touched_order.push_back(file_path);
    session->touched_bytes += file_path.size();
    // The newest path always stays, even one longer than the byte cap on its own.
    while (session->touched_order.size() > 1 && (session->touched_order.size() > limits_.max_touched_files ||
                                                 session->touched_bytes > limits_.max_touched_bytes)) {
      session->touched_bytes -= session->touched_order.front().size();
      session->touched_files.erase(session->touched_order.front());
      session->touched_order.pop_front();
    }
  }
  changed(*session);  // after the change: a write-out that copied the session before it comes again
  logging::trace("file touch recorded", {{"session_id", session_id}, {"file_path", file_path}});
  return {};
}

Result<std::vector<std::string>> SessionManager::get_uninject_nodes(const std::string& session_id,
                                                                    const std::vector<std::string>& node_ids) {
  std::vector<std::string_view> views(node_ids.begin(), node_ids.end());
  auto positions = undelivered_positions(session_id, views);
  if (!positions) return fail(positions.error());
  std::vector<std::string> out;
  out.reserve(positions->size());
  for (std::size_t at : *positions) out.push_back(node_ids[at]);
  return out;
}

Result<std::vector<std::size_t>> SessionManager::undelivered_positions(const std::string& session_id,
                                                                       std::span<const std::string_view> node_ids) {
  auto guard = acquire_shared();
  const SessionState* session = use(session_id);
  if (!session) return fail(session_not_found(session_id));
  std::lock_guard own(session->own.get());
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < node_ids.size(); ++at) {
    if (!session->injected_node_ids.contains(node_ids[at])) out.push_back(at);
  }
  return out;
}

Status SessionManager::mark_nodes_injected(const std::string& session_id, const std::vector<std::string>& node_ids) {
  auto guard = acquire_shared();
  SessionState* session = use(session_id);
  if (!session) return fail(session_not_found(session_id));
  std::lock_guard own(session->own.get());
  for (const auto& node_id : node_ids) {
    auto [at, added] = session->injected_node_ids.insert(node_id);
    if (added) session->injected_order.arrived(session->injected_node_ids, *at, limits_.max_injected_nodes);
  }
  changed(*session);  // after the change: a write-out that copied the session before it comes again
  return {};
}

}  // namespace quorvane::session

namespace quorvane::session {

namespace {

int64_t millis(std::chrono::steady_clock::duration duration) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

int64_t wall_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_session_id_text(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> optional_text(const nlohmann::json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> text_list(const nlohmann::json& record, const char* name) {
  std::vector<std::string> out;
  auto it = record.find(name);
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::chrono::milliseconds millis_member(const nlohmann::json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_number_integer()) return std::chrono::milliseconds{0};
  return std::chrono::milliseconds{std::max<int64_t>(0, it->get<int64_t>())};
}

}  // namespace

namespace {

template <typename Texts>
void append_json_list(std::string& out, const Texts& texts) {
  out += '[';
  bool first = true;
  for (const auto& text : texts) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, text);
  }
  out += ']';
}

// The session's record, written from the session itself (its lock held): the same text the
// generic serializer gives for an object of these members (their names in order, no spaces,
// invalid UTF-8 replaced), without building that object or copying the sets first. Its
// delivered nodes come oldest first while their order is whole.
std::string session_record(const SessionState& held, std::chrono::steady_clock::time_point now, int64_t saved_at) {
  std::string out;
  std::size_t bytes = 512 + held.id.size() + held.project_id.size();
  for (const auto& node : held.injected_node_ids) bytes += node.size() + 3;
  for (const auto& path : held.touched_order) bytes += path.size() + 3;
  for (const auto& key : held.told_order) bytes += key.size() + 3;
  out.reserve(bytes);
  out += fmt::format("{{\"age_ms\":{},\"agent\":", millis(now - held.created_instant));
  append_json_text_or_null(out, held.agent);
  out += ",\"agent_session_id\":";
  append_json_text_or_null(out, held.agent_session_id);
  out += ",\"created_at\":";
  append_json_string(out, held.created_at);
  out += ",\"declared_intent\":";
  append_json_text_or_null(out, held.declared_intent);
  out += ",\"declared_scope\":";
  append_json_text_or_null(out, held.declared_scope);
  out += ",\"id\":";
  append_json_string(out, held.id);
  out += fmt::format(",\"idle_ms\":{},\"injected\":", millis(now - held.last_used.get()));
  if (held.injected_order.size() == held.injected_node_ids.size()) {
    out += '[';
    const auto& members = held.injected_order.members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      append_json_string(out, *members[i]);
    }
    out += ']';
  } else {
    append_json_list(out, held.injected_node_ids);
  }
  out += ",\"project_id\":";
  append_json_string(out, held.project_id);
  out += fmt::format(",\"saved_at_ms\":{},\"told\":", saved_at);
  append_json_list(out, held.told_order);
  out += ",\"touched\":";
  append_json_list(out, held.touched_order);
  out += ",\"withdrawn\":[";
  for (std::size_t i = 0; i < held.withdrawn.size(); ++i) {
    if (i) out += ',';
    out += '[';
    append_json_string(out, held.withdrawn[i].first);
    out += ',';
    append_json_string(out, held.withdrawn[i].second);
    out += ']';
  }
  out += "],\"workspace_id\":";
  append_json_text_or_null(out, held.workspace_id);
  out += '}';
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SessionManager::export_sessions() {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& exported : export_changed({})) out.emplace_back(std::move(exported.id), std::move(*exported.record));
  return out;
}

std::vector<SessionManager::ExportedSession> SessionManager::export_changed(
    const std::unordered_map<std::string, uint64_t>& written) {
  const int64_t saved_at = wall_millis_now();
  auto guard = acquire_shared();
  const auto now = now_();
  std::vector<ExportedSession> out;
  out.reserve(sessions_.size());
  for (const auto& [id, held] : sessions_) {
    ExportedSession exported{id, held.revision.get(), std::nullopt};
    // The revision is read before the record: a change made after it moves it again, and the
    // session is written again next time.
    auto was = written.find(id);
    if (was == written.end() || was->second != exported.revision) {
      std::lock_guard own(held.own.get());
      exported.record = session_record(held, now, saved_at);
    }
    out.push_back(std::move(exported));
  }
  return out;
}

std::size_t SessionManager::restore_sessions(const std::vector<std::string>& records) {
  const int64_t wall_now = wall_millis_now();
  std::size_t restored = 0;
  auto guard = acquire();
  const auto now = now_();
  for (const auto& text : records) {
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) continue;
    auto id = optional_text(record, "id");
    auto project_id = optional_text(record, "project_id");
    if (!id || !is_session_id_text(*id) || !project_id || sessions_.contains(*id)) continue;
    // The time the application was down counts as idle (a clock set back counts as none).
    auto saved_at = record.find("saved_at_ms");
    const std::chrono::milliseconds down{
        saved_at != record.end() && saved_at->is_number_integer() ? std::max<int64_t>(0, wall_now - saved_at->get<int64_t>())
                                                                  : 0};
    const auto idle = millis_member(record, "idle_ms") + down;
    if (idle >= kSessionLifetime) continue;

    SessionState session;
    session.id = *id;
    session.project_id = *project_id;
    session.workspace_id = optional_text(record, "workspace_id");
    session.declared_scope = optional_text(record, "declared_scope");
    session.declared_intent = optional_text(record, "declared_intent");
    session.agent_session_id = optional_text(record, "agent_session_id");
    session.agent = optional_text(record, "agent");
    session.created_at = optional_text(record, "created_at").value_or("");
    session.created_instant = now - (millis_member(record, "age_ms") + down);
    session.last_used = now - idle;
    for (auto& node : text_list(record, "injected")) {
      if (session.injected_node_ids.size() >= limits_.max_injected_nodes) break;
      session.injected_node_ids.insert(std::move(node));
    }
    for (auto& path : text_list(record, "touched")) {
      if (!session.touched_files.insert(path).second) continue;
      session.touched_bytes += path.size();
      session.touched_order.push_back(std::move(path));
    }
    while (session.touched_order.size() > limits_.max_touched_files) {
      session.touched_bytes -= session.touched_order.front().size();
      session.touched_files.erase(session.touched_order.front());
      session.touched_order.pop_front();
    }
    for (auto& key : text_list(record, "told")) {
      if (!session.told_findings.insert(key).second) continue;
      session.told_order.push_back(std::move(key));
    }
    while (session.told_order.size() > limits_.max_told_findings) {
      session.told_findings.erase(session.told_order.front());
      session.told_order.pop_front();
    }
    if (auto it = record.find("withdrawn"); it != record.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
          session.withdrawn.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
        }
      }
    }
    // A key already naming a live session keeps it; this one then goes without its key.
    if (session.agent_session_id && find_keyed_locked(session.project_id, *session.agent_session_id)) {
      session.agent_session_id.reset();
    }
    const auto ends = session.last_used.get() + kSessionLifetime;
    (void)insert_locked(std::move(session));
    next_expiry_ = std::min(next_expiry_, ends);
    ++restored;
  }
  return restored;
}

namespace {

// The session's sets rebuilt in fresh blocks, in their orders (the arrival order kept whole when
// it was). Its lock held.
void pack_sets(SessionState& held) {
  NodeIdSet injected;
  ArrivalOrder order;
  injected.reserve(held.injected_node_ids.size());
  std::vector<const std::string*> members;
  if (held.injected_order.size() == held.injected_node_ids.size()) {
    members.assign(held.injected_order.members().begin(), held.injected_order.members().end());
  } else {
    for (const auto& id : held.injected_node_ids) members.push_back(&id);
  }
  const std::size_t limit = std::max<std::size_t>(members.size(), 1);
  for (const std::string* id : members) {
    auto [at, added] = injected.insert(*id);
    if (added) order.arrived(injected, *at, limit);
  }
  std::deque<std::string> touched_order(held.touched_order.begin(), held.touched_order.end());
  std::set<std::string> touched(held.touched_files.begin(), held.touched_files.end());
  std::deque<std::string> told_order(held.told_order.begin(), held.told_order.end());
  std::set<std::string, std::less<>> told(held.told_findings.begin(), held.told_findings.end());
  // The old blocks go when these temporaries do, at the end of this scope.
  std::swap(held.injected_node_ids, injected);
  std::swap(held.injected_order, order);
  std::swap(held.touched_order, touched_order);
  std::swap(held.touched_files, touched);
  std::swap(held.told_order, told_order);
  std::swap(held.told_findings, told);
}

}  // namespace

bool SessionManager::pack_idle(std::chrono::steady_clock::time_point idle_since) {
  auto guard = acquire_shared();
  bool packed = false;
  for (auto& [id, held] : sessions_) {
    if (held.last_used.get() >= idle_since) continue;
    std::lock_guard own(held.own.get());
    const uint64_t revision = held.revision.get();
    if (held.packed_at == revision) continue;
    pack_sets(held);
    held.packed_at = revision;
    packed = true;
  }
  return packed;
}

void SessionManager::node_changed(const std::string& project_id, const std::string& node_id,
                                  const std::optional<std::string>& withdrawn_name) {
  auto guard = acquire();
  for (auto& [id, held] : sessions_) {
    if (held.project_id != project_id) continue;
    if (held.injected_node_ids.erase(node_id) == 0) continue;
    // The arrival order points at the set's members: worked out again at the next arrival.
    held.injected_order = ArrivalOrder();
    if (withdrawn_name) held.withdrawn.emplace_back(node_id, *withdrawn_name);
    changed(held);
  }
}

std::vector<std::pair<std::string, std::string>> SessionManager::peek_withdrawn(const std::string& session_id) {
  auto guard = acquire_shared();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {};
  std::lock_guard own(it->second.own.get());
  return it->second.withdrawn;
}

std::vector<std::pair<std::string, std::string>> SessionManager::take_withdrawn(const std::string& session_id,
                                                                                std::size_t count) {
  auto guard = acquire_shared();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {};
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::lock_guard own(it->second.own.get());
    auto& pending = it->second.withdrawn;
    const auto end = pending.begin() + static_cast<std::ptrdiff_t>(std::min(count, pending.size()));
    out.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(end));
    pending.erase(pending.begin(), end);
  }
  if (!out.empty()) changed(it->second);
  return out;
}

}  // namespace quorvane::session
