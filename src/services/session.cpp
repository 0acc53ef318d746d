#include "services/session.h"

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <utility>

#include "logging/log.h"

namespace quorvane::session {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// A number per thread, unique within the process, handed out on the thread's first session.
uint64_t current_thread_number() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::atomic<uint64_t> g_session_counter{0};

unsigned __int128 wall_clock_nanos(std::chrono::system_clock::time_point time) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
}

QuorvaneError session_not_found(const std::string& session_id) {
  return QuorvaneError::not_found(fmt::format("session not found: {}", session_id));
}

}  // namespace

void SipHasher13::write(const unsigned char* data, std::size_t size) {
  length_ += size;
  for (std::size_t i = 0; i < size; ++i) {
    tail_ |= static_cast<uint64_t>(data[i]) << (8 * tail_size_);
    if (++tail_size_ == 8) {
      v3_ ^= tail_;
      sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      tail_size_ = 0;
    }
  }
}

void SipHasher13::write_u64(uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes, sizeof bytes);
}

void SipHasher13::write_u128(unsigned __int128 value) {
  write_u64(static_cast<uint64_t>(value));
  write_u64(static_cast<uint64_t>(value >> 64));
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  uint64_t last = (static_cast<uint64_t>(length_ & 0xff) << 56) | tail_;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string make_session_id(unsigned __int128 t, uint64_t thread_number, uint64_t counter) {
  SipHasher13 hasher;
  hasher.write_u128(t);
  hasher.write_u64(thread_number);
  hasher.write_u64(counter);
  uint64_t a = hasher.finish();
  hasher.write_u64(a);
  hasher.write_u128(t ^ (static_cast<unsigned __int128>(counter) * 0x517cc1b727220a95ULL));
  uint64_t b = hasher.finish();
  return fmt::format("{:016x}{:016x}", a, b);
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
  out["injected_node_ids"] = nlohmann::ordered_json(session.injected_node_ids);
  out["touched_files"] = nlohmann::ordered_json(session.touched_files);
  out["created_at"] = session.created_at;
}

SessionManager::SessionManager(SteadyNow now) : now_(std::move(now)) {}

SessionManager::Locked SessionManager::lock() {
  std::unique_lock guard(mutex_);
  auto now = now_();
  std::erase_if(sessions_, [&](const auto& entry) {
    auto age = now - entry.second.created_instant;
    return age >= kSessionLifetime;  // a negative age never expires
  });
  return Locked(std::move(guard), &sessions_);
}

std::string SessionManager::create_session_with_workspace(const std::string& project_id,
                                                          const std::optional<std::string>& workspace_id) {
  unsigned __int128 t = wall_clock_nanos(std::chrono::system_clock::now());
  uint64_t counter = g_session_counter.fetch_add(1);
  std::string id = make_session_id(t, current_thread_number(), counter);
  SessionState session;
  session.id = id;
  session.project_id = project_id;
  session.workspace_id = workspace_id;
  session.created_at = format_created_at(std::chrono::system_clock::now());
  session.created_instant = now_();
  {
    auto locked = lock();
    locked.sessions().insert_or_assign(id, std::move(session));
  }
  logging::info("session created", {{"session_id", id}, {"project_id", project_id}});
  return id;
}

std::optional<SessionState> SessionManager::get_session(const std::string& session_id) {
  auto locked = lock();
  auto it = locked.sessions().find(session_id);
  if (it == locked.sessions().end()) return std::nullopt;
  return it->second;
}

std::vector<SessionState> SessionManager::list_sessions() {
  auto locked = lock();
  std::vector<SessionState> out;
  out.reserve(locked.sessions().size());
  for (const auto& [id, session] : locked.sessions()) out.push_back(session);
  return out;
}

std::vector<SessionState> SessionManager::list_sessions_by_workspace(const std::string& workspace_id) {
  auto locked = lock();
  std::vector<SessionState> out;
  for (const auto& [id, session] : locked.sessions()) {
    if (session.workspace_id && *session.workspace_id == workspace_id) out.push_back(session);
  }
  return out;
}

Status SessionManager::declare_intent(const std::string& session_id, const std::string& scope) {
  auto locked = lock();
  auto it = locked.sessions().find(session_id);
  if (it == locked.sessions().end()) return fail(session_not_found(session_id));
  it->second.declared_scope = scope;
  logging::debug("intent declared", {{"session_id", session_id}});
  return {};
}

Status SessionManager::record_file_touch(const std::string& session_id, const std::string& file_path) {
  auto locked = lock();
  auto it = locked.sessions().find(session_id);
  if (it == locked.sessions().end()) return fail(session_not_found(session_id));
  it->second.touched_files.insert(file_path);
  logging::trace("file touch recorded", {{"session_id", session_id}, {"file_path", file_path}});
  return {};
}

Result<std::vector<std::string>> SessionManager::get_uninject_nodes(const std::string& session_id,
                                                                    const std::vector<std::string>& node_ids) {
  auto locked = lock();
  auto it = locked.sessions().find(session_id);
  if (it == locked.sessions().end()) return fail(session_not_found(session_id));
  std::vector<std::string> out;
  for (const auto& node_id : node_ids) {
    if (!it->second.injected_node_ids.contains(node_id)) out.push_back(node_id);
  }
  return out;
}

Status SessionManager::mark_nodes_injected(const std::string& session_id, const std::vector<std::string>& node_ids) {
  auto locked = lock();
  auto it = locked.sessions().find(session_id);
  if (it == locked.sessions().end()) return fail(session_not_found(session_id));
  it->second.injected_node_ids.insert(node_ids.begin(), node_ids.end());
  return {};
}

}  // namespace quorvane::session
