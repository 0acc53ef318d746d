#include "session/session_keeper.h"

#include "db/session_store.h"
#include "logging/log.h"

namespace quorvane::session {

SessionKeeper::SessionKeeper(std::shared_ptr<SessionManager> sessions, db::Connection store)
    : sessions_(std::move(sessions)), store_(std::move(store)) {}

SessionKeeper::~SessionKeeper() { stop(); }

Result<std::size_t> SessionKeeper::restore() {
  std::lock_guard lock(store_mutex_);
  auto stored = db::session_store::load_all(store_);
  if (!stored) return fail(stored.error());
  std::vector<std::string> records;
  records.reserve(stored->size());
  for (auto& row : *stored) records.push_back(std::move(row.body));
  const std::size_t restored = sessions_->restore_sessions(records);
  logging::info("sessions restored", {{"stored", stored->size()}, {"restored", restored}});
  return restored;
}

Status SessionKeeper::write() {
  std::lock_guard lock(store_mutex_);
  // Read before the copy: a change made while it is taken moves the count again, and is written next.
  const uint64_t generation = sessions_->generation();
  if (written_ == generation) return {};
  std::vector<db::session_store::StoredSession> rows;
  for (auto& [id, body] : sessions_->export_sessions()) rows.push_back({std::move(id), std::move(body)});
  if (auto stored = db::session_store::replace_all(store_, rows); !stored) return stored;
  written_ = generation;
  return {};
}

void SessionKeeper::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void SessionKeeper::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kWriteInterval, [this] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    if (auto written = write(); !written) {
      logging::warn("sessions could not be kept for the next start", {{"error", written.error().display()}});
    }
    lock.lock();
  }
}

void SessionKeeper::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (auto written = write(); !written) {
    logging::warn("sessions could not be kept for the next start", {{"error", written.error().display()}});
  }
}

}  // namespace quorvane::session
