/*
 * Carries the in-memory session registry across restarts by mirroring it into a database. Stored
 * rows are fed back into the registry on restore, while a background thread writes at each
 * interval and stopping it writes once more. Writes are incremental, steered by the registry's
 * generation and each session's revision. One mutex serialises the connection and the record of
 * what was written; the other covers starting and stopping the thread.
 */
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
  // Read before the records: a change made while they are taken moves the count again, and is
  // written next.
  const uint64_t generation = sessions_->generation();
  if (written_ == generation) {
    // Nothing changed since the last write: the pages it read and wrote are not needed until the
    // next change, when the file cache gives them back in a moment.
    if (!cache_released_) {
      store_.release_memory();
      cache_released_ = true;
    }
    return {};
  }
  static const std::unordered_map<std::string, uint64_t> kNoneWritten;
  // Until a full write has succeeded, the empty map makes every live session come back with its
  // record.
  auto exported = sessions_->export_changed(replaced_ ? written_revisions_ : kNoneWritten);
  std::unordered_map<std::string, uint64_t> revisions;
  revisions.reserve(exported.size());
  std::vector<db::session_store::StoredSession> rows;
  for (auto& session : exported) {
    revisions.emplace(session.id, session.revision);
    if (session.record) rows.push_back({std::move(session.id), std::move(*session.record)});
  }
  if (!replaced_) {
    if (auto stored = db::session_store::replace_all(store_, rows); !stored) return stored;
  } else {
    std::vector<std::string> removed;
    // Unchanged sessions are exported too, only without a record, so an absent id is no longer
    // live. With A at 5 and B at 7 written, an export of A at 5 and C at 9 writes C and removes B.
    for (const auto& [id, revision] : written_revisions_) {
      if (!revisions.contains(id)) removed.push_back(id);
    }
    if (!rows.empty() || !removed.empty()) {
      if (auto stored = db::session_store::write_changes(store_, rows, removed); !stored) return stored;
    }
  }
  // Reached only when the store succeeded; after a failure the old revisions stand, so the next
  // call retries the same changes.
  written_revisions_ = std::move(revisions);
  replaced_ = true;
  written_ = generation;
  cache_released_ = false;
  return {};
}

std::size_t SessionKeeper::cached_bytes() {
  std::lock_guard lock(store_mutex_);
  return store_.cache_used_bytes();
}

void SessionKeeper::start() {
  std::lock_guard lock(mutex_);
  // Once stopped, a keeper cannot be started again.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void SessionKeeper::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kWriteInterval, [this] { return stopping_; });
    if (stopping_) break;
    // Released so that stop() can set the flag during a slow write; its join still waits for that
    // write.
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
  // With the thread joined, this picks up changes made since its last write.
  if (auto written = write(); !written) {
    logging::warn("sessions could not be kept for the next start", {{"error", written.error().display()}});
  }
}

}  // namespace quorvane::session
