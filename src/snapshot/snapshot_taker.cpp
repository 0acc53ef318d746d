#include "snapshot/snapshot_taker.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/free_memory.h"
#include "core/phase_hook.h"
#include "db/auto_snapshot.h"
#include "db/milestone_request.h"
#include "db/read_transaction.h"
#include "db/topology.h"
#include "logging/log.h"

namespace quorvane::snapshot {

namespace {

namespace auto_snapshot = db::auto_snapshot;

PhaseHook phase_pause;

// How much of the main database's file a snapshot's own connections map (SQLite maps no more
// than the file holds). They are opened for one snapshot and read every page of the state once:
// through the mapping a page is a memory access into the kernel's cache, where a connection's
// page cache would copy it into a page the process allocates. Read through a lent read
// connection, the first snapshot after the pool's caches were handed back filled one of them
// page by page (up to 32 MB), each allocation growing the snapshot thread's heap a page or two
// at a time under the process's address-space lock, which every other thread's page faults
// wait for. The mapping goes with the connection.
constexpr int64_t kSnapshotMapBytes = int64_t{1} << 30;

// A read-only connection of the snapshot's own to `file`, mapping it; none when it cannot be
// opened (a database in memory has no file).
std::optional<db::Connection> open_mapped(const std::string& file) {
  if (file.empty()) return std::nullopt;
  auto conn = db::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn || !*conn || sqlite3_busy_timeout(conn->get(), db::kReadBusyTimeoutMs) != SQLITE_OK) {
    return std::nullopt;
  }
  (void)conn->exec(fmt::format("PRAGMA mmap_size = {};", kSnapshotMapBytes));
  // The schema is read now, not in the instant the main database's lock is held for.
  if (!conn->query_int64("SELECT COUNT(*) FROM sqlite_master")) return std::nullopt;
  return std::move(*conn);
}

std::string file_of(db::Connection& conn) {
  const char* file = sqlite3_db_filename(conn.get(), "main");
  return file ? std::string(file) : std::string();
}

// Begins a read transaction that holds the committed state from here on.
bool begin_reading(db::Connection& conn) {
  return static_cast<bool>(db::read_transaction::begin_now(conn));
}

// Ends a read transaction; a connection that cannot end it is closed.
void end_reading(db::Connection& conn) {
  db::read_transaction::end(conn);
}

// Runs `collect` on one committed state of the main database without holding its lock: two
// connections of the snapshot's own to the file the read connections read (the second read on
// a thread of its own), each in a read transaction begun while the lock is held for an instant,
// so every write finished before the request is in both and none after it. When they cannot be
// opened, the lent read connection reads instead of the first; without read connections the
// read holds the lock.
using Collect = std::function<Result<std::string>(db::Connection&, db::Connection* helper)>;
Result<std::string> read_consistent(const Databases& dbs, const Collect& collect) {
  if (dbs.reads) {
    std::optional<db::Connection> reader, helper;
    std::optional<db::ReadPool::Lease> lent;
    if (auto lease = dbs.reads->acquire()) {
      const std::string file = file_of(**lease);
      reader = open_mapped(file);
      helper = open_mapped(file);
      // The lent connection goes back at once when the snapshot reads on its own.
      if (!reader) lent.emplace(std::move(*lease));
    }
    if (reader || lent) {
      db::Connection& conn = reader ? *reader : **lent;
      bool reading = false, helping = false;
      {
        auto main_db = dbs.main.lock();
        reading = begin_reading(conn);
        helping = reading && helper && begin_reading(*helper);
      }
      if (helper && !helping) helper.reset();
      if (reading) {
        phase_pause.after("begun");
        auto result = collect(conn, helper ? &*helper : nullptr);
        end_reading(conn);
        return result;
      }
      end_reading(conn);
    }
  }
  auto main_db = dbs.main.lock();
  return collect(*main_db, nullptr);
}

// Keeps a snapshot's new parts in the version database on a thread of its own while the state
// is still being read, so that reading the state and writing its parts overlap instead of
// taking turns. A batch handed over goes in in short steps, each a brief hold of the version
// database's lock (which writers of any project take for their version events), left free
// after each step while someone waits for it. The steps' commits do not wait for the disk
// (db::topology::DerivedRowsSync); the log is flushed every few megabytes, without the lock,
// on a thread of its own while the next parts go in, and once more after the last.
// A part is immutable and shared, and the row naming the parts commits at the connection's own
// level afterwards, which flushes the log with every part before it; a part lost to a power
// loss before that is named by no row and kept again by the next snapshot. At most
// kQueuedBatches batches wait, so the parts of a large state are never all held at once.
// Without a thread to spare, each batch is kept when it is handed over.
class PartKeeper {
 public:
  explicit PartKeeper(db::SharedConnection& versions) : versions_(versions) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: hand() keeps each batch itself.
    }
  }
  ~PartKeeper() { (void)finish(); }
  PartKeeper(const PartKeeper&) = delete;
  PartKeeper& operator=(const PartKeeper&) = delete;

  // Takes the batch's parts over (the vector is left empty); answers the first failure so far,
  // which ends the collection.
  Status hand(std::vector<db::snapshot_store::Part>& parts) {
    if (!worker_.joinable()) return keep(parts);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kQueuedBatches || failure_; });
    if (failure_) return fail(*failure_);
    queue_.push_back(std::move(parts));
    parts.clear();
    lock.unlock();
    work_.notify_one();
    return {};
  }

  // Waits until every batch handed over is kept; answers the first failure.
  Status finish() {
    if (worker_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        closing_ = true;
      }
      work_.notify_one();
      worker_.join();
    }
    stop_flusher();
    flush();
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    return {};
  }

 private:
  static constexpr std::size_t kQueuedBatches = 2;
  // A step keeps at most this many bytes of parts (one part at least) under one hold of the lock.
  static constexpr std::size_t kKeepStepBytes = 256 * 1024;
  static constexpr std::size_t kFlushBytes = 4 << 20;

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<db::snapshot_store::Part> parts = std::move(queue_.front());
      queue_.pop_front();
      // After a failure the rest is dropped: the snapshot is not stored.
      const bool failed = failure_.has_value();
      lock.unlock();
      auto kept = failed ? Status{} : keep(parts);
      parts = {};
      lock.lock();
      if (!kept && !failure_) failure_ = kept.error();
      room_.notify_all();
    }
  }

  Status keep(std::vector<db::snapshot_store::Part>& parts) {
    using Clock = std::chrono::steady_clock;
    // Only the parts not kept yet are compressed (a repeated snapshot keeps a few), and here,
    // off the version database's lock: the lock is held for the look-up alone.
    std::vector<std::size_t> fresh;
    {
      auto version_db = versions_.lock();
      auto missing = db::snapshot_store::parts_not_kept(*version_db, parts);
      if (!missing) return fail(missing.error());
      fresh = std::move(*missing);
    }
    pack_new(parts, std::move(fresh));
    std::size_t begin = 0;
    while (begin < parts.size()) {
      std::size_t end = begin, bytes = 0;
      while (end < parts.size() && (end == begin || bytes + parts[end].stored().size() <= kKeepStepBytes)) {
        bytes += parts[end++].stored().size();
      }
      Clock::duration held{};
      {
        auto version_db = versions_.lock();
        const auto began = Clock::now();
        if (wal_path_.empty()) {
          const char* file = sqlite3_db_filename(version_db->get(), "main");
          wal_path_ = file && *file ? std::string(file) + "-wal" : std::string(" ");
        }
        const db::topology::DerivedRowsSync sync(*version_db);
        auto transaction = db::Transaction::begin(*version_db);
        if (!transaction) return fail(transaction.error());
        const std::span<const db::snapshot_store::Part> step(parts.data() + begin, end - begin);
        const auto changes = sqlite3_total_changes64(version_db->get());
        if (auto kept = db::snapshot_store::keep_parts(*version_db, step); !kept) return kept;
        if (auto committed = transaction->commit(); !committed) return committed;
        if (sqlite3_total_changes64(version_db->get()) != changes) unflushed_ += bytes;
        held = Clock::now() - began;
      }
      begin = end;
      // A mutex is not fair: retaken at once, it would starve the writers waiting for it.
      const auto until = Clock::now() + std::max<Clock::duration>(std::chrono::microseconds(500), held);
      while (versions_.contended() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    if (unflushed_ >= kFlushBytes) flush_beside();
    return {};
  }

  // Compresses the new parts, half of them on a thread beside this one: a first snapshot's
  // parts are nearly all new, and compressing them one after another here would leave the
  // thread that reads the state waiting for room in the queue.
  void pack_new(std::vector<db::snapshot_store::Part>& parts, std::vector<std::size_t> fresh) {
    std::vector<std::size_t> second(fresh.begin() + static_cast<std::ptrdiff_t>(fresh.size() / 2), fresh.end());
    fresh.resize(fresh.size() / 2);
    std::future<void> beside;
    if (!second.empty()) {
      try {
        beside = std::async(std::launch::async,
                            [&] { db::snapshot_store::pack_parts(beside_packer_, parts, second); });
      } catch (const std::system_error&) {
        // No thread to spare: all of them are compressed here.
        db::snapshot_store::pack_parts(beside_packer_, parts, second);
      }
    }
    db::snapshot_store::pack_parts(packer_, parts, fresh);
    if (beside.valid()) beside.get();
  }

  // Asks the flusher's thread for a flush of the log and goes on keeping parts meanwhile: a
  // flush waits for the disk, behind whatever else is written to it, and the parts still to
  // keep need not wait with it. Asked while one runs, one more follows it.
  void flush_beside() {
    if (wal_path_.size() <= 1) return;
    {
      std::lock_guard lock(flush_mutex_);
      if (!flusher_.joinable()) {
        try {
          flusher_ = std::thread([this] { run_flusher(); });
        } catch (const std::system_error&) {
          // No thread to spare: the flush is done here.
        }
      }
      if (flusher_.joinable()) {
        unflushed_ = 0;
        flush_wanted_ = true;
        flush_changed_.notify_one();
        return;
      }
    }
    flush();
  }

  void run_flusher() {
    std::unique_lock lock(flush_mutex_);
    while (true) {
      flush_changed_.wait(lock, [this] { return flush_wanted_ || flusher_closing_; });
      if (!flush_wanted_) return;
      flush_wanted_ = false;
      lock.unlock();
      sync_log();
      lock.lock();
    }
  }

  // Lets a flush asked for run to its end, then ends the flusher's thread.
  void stop_flusher() {
    {
      std::lock_guard lock(flush_mutex_);
      flusher_closing_ = true;
    }
    flush_changed_.notify_one();
    if (flusher_.joinable()) flusher_.join();
  }

  // The log is flushed here, without the lock, once some megabytes of new parts have gathered
  // and when the last is kept: left to the next commit that waits for the disk (a user's write,
  // or the snapshot's row), it would be that commit's wait. Parts already kept wrote nothing.
  void flush() {
    if (unflushed_ == 0 || wal_path_.size() <= 1) return;
    unflushed_ = 0;
    sync_log();
  }

  void sync_log() {
    if (int fd = ::open(wal_path_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      (void)::fdatasync(fd);
      ::close(fd);
    }
  }

  db::SharedConnection& versions_;
  db::snapshot_store::PartPacker packer_;         // used on the keeper's thread alone
  db::snapshot_store::PartPacker beside_packer_;  // and by the one it starts beside it
  std::string wal_path_;  // the version database's log; " " when it has none (in memory)
  std::size_t unflushed_ = 0;  // bytes of new parts committed since the log was last flushed
  std::mutex flush_mutex_;
  std::condition_variable flush_changed_;
  bool flush_wanted_ = false;
  bool flusher_closing_ = false;
  std::thread flusher_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::vector<db::snapshot_store::Part>> queue_;
  std::optional<QuorvaneError> failure_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace

void set_pause_hook(std::function<void(std::string_view phase)> hook) {
  phase_pause.set(std::move(hook));
}

SnapshotTaker::~SnapshotTaker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SnapshotTaker::request_auto() {
  Job job;
  job.automatic = true;
  enqueue(std::move(job));
}

void SnapshotTaker::request_milestone(std::string label, std::string log_key, std::string log_value,
                                      std::optional<int64_t> request_id) {
  enqueue(Job{.automatic = false, .label = std::move(label), .log_key = std::move(log_key),
              .log_value = std::move(log_value), .request_id = request_id, .requested_at = std::nullopt});
}

std::size_t SnapshotTaker::resume_milestones() {
  Result<std::vector<db::milestone_request::PendingMilestone>> pending;
  {
    auto main_db = dbs_.main.lock();
    pending = db::milestone_request::list_pending_milestones(*main_db);
  }
  if (!pending) {
    logging::warn("reading pending milestone snapshots failed", {{"error", pending.error().display()}});
    return 0;
  }
  for (auto& request : *pending) {
    enqueue(Job{.automatic = false, .label = std::move(request.label), .log_key = std::move(request.log_key),
                .log_value = std::move(request.log_value), .request_id = request.id,
                .requested_at = std::move(request.requested_at)});
  }
  if (!pending->empty()) {
    logging::info("milestone snapshots left pending by an earlier process are taken", {{"milestones", pending->size()}});
  }
  return pending->size();
}

void SnapshotTaker::finish_request(const Job& job) {
  if (!job.request_id) return;
  auto main_db = dbs_.main.lock();
  if (auto finished = db::milestone_request::finish_milestone(*main_db, *job.request_id); !finished) {
    // The request stays: the next start takes it, or finds its snapshot and only removes it.
    logging::warn("removing a stored milestone's request failed",
                  {{job.log_key, job.log_value}, {"error", finished.error().display()}});
  }
}

void SnapshotTaker::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    // An automatic request already waiting covers this one: it weighs the count when it runs.
    if (job.automatic && !queue_.empty() && queue_.back().automatic) return;
    queue_.push_back(std::move(job));
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void SnapshotTaker::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void SnapshotTaker::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with everything done
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    take(job);
    lock.lock();
    // A snapshot's reads and parts were large; a queue of them gives memory back once, at its end.
    if (queue_.empty()) {
      lock.unlock();
      give_back_free_memory();
      lock.lock();
    }
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void SnapshotTaker::take(const Job& job) {
  auto warn = [&job](const QuorvaneError& error) {
    if (job.automatic) {
      logging::warn("auto-snapshot event count check failed", {{"error", error.display()}});
    } else {
      logging::warn("milestone snapshot failed", {{job.log_key, job.log_value}, {"error", error.display()}});
    }
  };

  // A request an earlier process left whose snapshot it stored before it ended is only removed.
  if (job.requested_at) {
    Result<int64_t> stored = 0;
    {
      auto version_db = dbs_.versions.lock();
      stored = version_db->query_int64(
          "SELECT COUNT(*) FROM spec_snapshot WHERE trigger = 'milestone' AND label = ?1 AND timestamp >= ?2",
          job.label, *job.requested_at);
    }
    if (!stored) return warn(stored.error());
    if (*stored > 0) return finish_request(job);
  }

  int64_t newest_event = 0;
  if (job.automatic) {
    auto version_db = dbs_.versions.lock();
    auto count = auto_snapshot::events_since_newest_snapshot(*version_db);
    if (!count) return warn(count.error());
    if (*count < auto_snapshot::kSnapshotEventThreshold) return;
    if (unchanged_through_event_) {
      auto later = version_db->query_int64("SELECT COUNT(*) FROM spec_event WHERE id > ?1", *unchanged_through_event_);
      if (!later) return warn(later.error());
      if (*later < auto_snapshot::kSnapshotEventThreshold) return;
    }
    auto newest = version_db->query_int64("SELECT COALESCE(MAX(id), 0) FROM spec_event");
    if (!newest) return warn(newest.error());
    newest_event = *newest;
  }

  // New parts go in as they are cut, on the keeper's thread: a part is immutable and shared, so
  // one kept by a snapshot that then fails harms nothing.
  PartKeeper keeper(dbs_.versions);
  auto parts = read_consistent(dbs_, [&keeper](db::Connection& main_db, db::Connection* helper) {
    return auto_snapshot::collect_parts(main_db, helper, [&keeper](std::vector<db::snapshot_store::Part>& batch) {
      return keeper.hand(batch);
    });
  });
  // Every part is kept before the row that names them is stored.
  if (auto kept = keeper.finish(); !kept) return warn(kept.error());
  if (!parts) return warn(parts.error());
  phase_pause.after("collected");

  Result<std::optional<int64_t>> stored;
  {
    auto version_db = dbs_.versions.lock();
    auto transaction = db::Transaction::begin(*version_db);
    if (!transaction) return warn(transaction.error());
    if (job.automatic) {
      stored = auto_snapshot::store_parts_snapshot(*version_db, *parts, "auto",
                                                   std::string(auto_snapshot::kAutoSnapshotLabel), true);
    } else {
      stored = auto_snapshot::store_parts_snapshot(*version_db, *parts, "milestone", job.label, false);
    }
    if (!stored) return warn(stored.error());
    if (auto committed = transaction->commit(); !committed) return warn(committed.error());
  }
  finish_request(job);
  if (job.automatic) {
    if (*stored) {
      unchanged_through_event_.reset();
    } else {
      unchanged_through_event_ = newest_event;
    }
  }
}

}  // namespace quorvane::snapshot
