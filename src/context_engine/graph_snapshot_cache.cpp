#include "context_engine/graph_snapshot_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "context_engine/graph_snapshot.h"
#include "context_engine/graph_snapshot_base.h"
#include "context_engine/graph_snapshot_reaper.h"
#include "context_engine/mapping_matcher.h"
#include "core/free_memory.h"
#include "db/read_transaction.h"
#include "logging/log.h"

namespace quorvane::context_engine::graph_snapshot {

using detail::reaper;
using detail::ReadTransaction;

namespace {

detail::Seam g_read_seam;

using Clock = std::chrono::steady_clock;

// A writer's copy of the state its transaction holds, prepared before its commit (prepare_held)
// and published once the commit lands. Until then it answers the readers whose state holds,
// after the state it was brought up from, exactly the changes it applied: those readers see the
// writer's commit, and without it they would find the copy behind and wait for the publication.
struct Prepared {
  std::shared_ptr<const GraphSnapshot> snapshot;
  int64_t since = 0;  // the journal position the copy was brought up from
  std::vector<journal::Change> changes;
};

// A prepared copy answers readers only for a writer of a few rows: telling that a reader's state
// is the writer's reads the journal's rows since, on the reader's (often a network) thread.
constexpr std::size_t kPreparedAnswerChanges = 256;

struct Entry {
  std::string file;
  std::string project_id;
  std::shared_ptr<const GraphSnapshot> latest;
  std::shared_ptr<const Prepared> prepared;
  // The last read found nothing to hold (or failed) at this position; not read again until the
  // project changes.
  std::optional<int64_t> empty_at;
  bool queued = false;
  // Held by the lookup that brings `latest` up to date.
  std::shared_ptr<std::mutex> updating = std::make_shared<std::mutex>();
  uint64_t used = 0;
  Clock::time_point last_used;
};

struct Job {
  std::string key;
  std::string file;
  std::string project_id;
};

constexpr int kCatchUpRounds = 4;

// `from` brought up to the state `conn` reads now, from the journal; null when the journal no
// longer holds every change since `from`.
Result<std::shared_ptr<const GraphSnapshot>> advance(db::Connection& conn, const GraphSnapshot& from,
                                                     const std::string& project_id) {
  ReadTransaction transaction(conn);
  if (auto s = transaction.begin(); !s) return fail(s.error());
  auto position = journal::position(conn);
  if (!position) return fail(position.error());
  if (!*position) return std::shared_ptr<const GraphSnapshot>();
  const int64_t since = Access::verified(from).load();
  auto complete = journal::complete_since(conn, since);
  if (!complete) return fail(complete.error());
  if (!*complete) return std::shared_ptr<const GraphSnapshot>();
  auto changes = journal::changes_since(conn, project_id, since, static_cast<std::size_t>(journal::kKeptChanges));
  if (!changes) return fail(changes.error());
  return Access::with_changes(conn, from, project_id, *changes, **position);
}

class Cache {
 public:
  // The matchers' cache, which builds publish to, is set up first, so it is torn down only
  // after the destructor below has joined the builder (one may be finishing a build at exit).
  // So is the reaper, which frees what the cache lets go of until then.
  Cache() {
    mapping_matcher::release_cached();
    reaper();
  }
  ~Cache() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t clock_ = 0;

  // Called with the mutex held.
  Entry& touch(const std::string& key, std::string_view file, std::string_view project_id) {
    auto& entry = entries_[key];
    if (entry.project_id.empty()) {
      entry.file = std::string(file);
      entry.project_id = std::string(project_id);
    }
    entry.used = ++clock_;
    entry.last_used = Clock::now();
    return entry;
  }

  // Called with the mutex held: the newest snapshot stays.
  void publish(Entry& entry, std::shared_ptr<const GraphSnapshot> snapshot) {
    if (!entry.latest || snapshot->position() >= entry.latest->position()) entry.latest = std::move(snapshot);
    entry.empty_at.reset();
    trim();
  }

  // Called with the mutex held. A build is queued once per project at a time.
  void schedule(const std::string& key, Entry& entry) {
    if (entry.queued || stopping_) return;
    entry.queued = true;
    jobs_.push_back({key, entry.file, entry.project_id});
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        entry.queued = false;
        jobs_.pop_back();
        return;
      }
    }
    wake_.notify_one();
  }

  void wait_for_builds() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
  }

  // Answers whether anything was let go.
  bool release(Clock::time_point now, bool everything) {
    bool dropped = false;
    {
      std::lock_guard guard(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        const bool idle = everything || it->second.last_used + kIdleRelease <= now;
        if (idle && !it->second.queued) {
          dropped = dropped || it->second.latest != nullptr;
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      // The builder closes its idle connections itself (and hands their caches back).
      release_connections_ = true;
    }
    // The matchers of the copies just dropped go too, unless the database path still uses them.
    dropped = mapping_matcher::release_unused(now - kIdleRelease) || dropped;
    if (!dropped) return false;
    wake_.notify_one();
    // The copies were built on the builder's thread and are freed on the reaper's.
    give_back_free_memory([] {
      reaper().drain();
      return true;
    });
    return true;
  }

 private:
  // Called with the mutex held: the least recently used go first, never the newest.
  void trim() {
    auto total = [&] {
      std::size_t bytes = 0;
      std::size_t held = 0;
      for (const auto& [key, entry] : entries_) {
        if (!entry.latest) continue;
        bytes += entry.latest->approximate_bytes();
        ++held;
      }
      return std::pair{bytes, held};
    };
    while (true) {
      auto [bytes, held] = total();
      if (held <= 1 || (held <= kMaxProjects && bytes <= kMaxCacheBytes)) return;
      auto oldest = entries_.end();
      uint64_t newest = 0;
      for (const auto& [key, entry] : entries_) newest = std::max(newest, entry.used);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->second.latest || it->second.used == newest) continue;
        if (oldest == entries_.end() || it->second.used < oldest->second.used) oldest = it;
      }
      if (oldest == entries_.end()) return;
      oldest->second.latest.reset();
    }
  }

  db::Connection* connection_for(const std::string& file) {
    auto found = connections_.find(file);
    if (found != connections_.end()) return &found->second;
    auto conn = db::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) {
      logging::debug("context graph snapshot reader unavailable", {{"error", conn.error().display()}});
      return nullptr;
    }
    sqlite3_busy_timeout(conn->get(), 5000);
    return &connections_.emplace(file, std::move(*conn)).first->second;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (release_connections_) {
        release_connections_ = false;
        if (!connections_.empty()) {
          // What the closed connections' caches held, freed on this thread; without the
          // cache's mutex, which a sweep giving memory back takes.
          lock.unlock();
          give_back_free_memory([this] {
            connections_.clear();
            return true;
          });
          lock.lock();
          continue;
        }
      }
      if (jobs_.empty()) {
        if (wake_.wait_for(lock, kIdleSweep) == std::cv_status::timeout && jobs_.empty() && !stopping_) {
          lock.unlock();
          release(Clock::now(), false);
          lock.lock();
        }
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      std::shared_ptr<const GraphSnapshot> previous;
      if (auto found = entries_.find(job.key); found != entries_.end()) previous = found->second.latest;
      lock.unlock();

      std::optional<int64_t> at;
      Result<std::shared_ptr<const GraphSnapshot>> read = fail_other("no reader");
      if (db::Connection* conn = connection_for(job.file)) {
        if (auto position = journal::position(*conn); position) at = *position;
        read = GraphSnapshot::read(*conn, job.project_id, previous.get());
      }
      if (!read) {
        logging::debug("context graph snapshot not built",
                       {{"project_id", job.project_id}, {"error", read.error().display()}});
        connections_.erase(job.file);  // opened afresh next time
      }
      g_read_seam.run();

      lock.lock();
      // The project may have been written while this read ran (a project written without
      // pause, or in bulk): the read is brought up to the newest state from the journal before
      // it is published. Lookups may have moved the held copy there already, and a fold left
      // older would be thrown away, the held overlay growing on; a copy left behind by more
      // than a lookup applies would send every hook to the database and have the graph read
      // anew again, never catching up while the writes go on.
      for (int round = 0; round < kCatchUpRounds && read && *read && !stopping_; ++round) {
        auto found = entries_.find(job.key);
        if (found == entries_.end()) break;
        lock.unlock();
        db::Connection* conn = connection_for(job.file);
        auto advanced = conn ? advance(*conn, **read, job.project_id) : fail_other("no reader");
        lock.lock();
        if (!advanced || !*advanced) break;
        // Nothing of the project changed since: the read is as new as the copy can be.
        const bool unchanged = Access::valid_from(**advanced) == Access::valid_from(**read);
        read = std::move(advanced);
        if (unchanged) break;
      }
      if (auto found = entries_.find(job.key); found != entries_.end()) {
        found->second.queued = false;
        if (read && *read) {
          publish(found->second, std::move(*read));
        } else if (at) {
          found->second.empty_at = *at;
        }
      }
      --running_;
      done_.notify_all();
    }
    jobs_.clear();
    running_ = 0;
    done_.notify_all();
  }

  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job> jobs_;
  int running_ = 0;
  bool stopping_ = false;
  bool release_connections_ = false;
  std::thread thread_;
  // The builder's own read-only connections, one per database file; used by its thread only.
  std::unordered_map<std::string, db::Connection> connections_;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

// HeldRenewed is Held once its caller's transaction was begun anew: it is not begun again.
enum class Mode { Held, HeldRenewed, Current, Renew, Build };

bool held_only(Mode mode) { return mode == Mode::Held || mode == Mode::HeldRenewed; }

// Whether the journal shows no change of the project after `after` (up to the reader's state).
Result<bool> unchanged_since(db::Connection& conn, std::string_view project_id, int64_t after) {
  auto complete = journal::complete_since(conn, after);
  if (!complete) return fail(complete.error());
  if (!*complete) return false;
  auto changes = journal::changes_since(conn, project_id, after, 1);
  if (!changes) return fail(changes.error());
  return changes->empty();
}

// Whether the state `conn` reads is the one `prepared` was made for: the journal holds every
// change since the state it was brought up from, and the project's are exactly those it applied
// (so the writer's commit has landed, and nothing of the project followed it). Comparing the
// rows, not only the positions, keeps a copy whose transaction did not commit from answering a
// state whose journal reused its positions.
bool describes(db::Connection& conn, const Prepared& prepared, std::string_view project_id) {
  auto complete = journal::complete_since(conn, prepared.since);
  if (!complete || !*complete) return false;
  auto changes = journal::changes_since(conn, project_id, prepared.since, prepared.changes.size() + 1);
  if (!changes) return false;
  return std::equal(changes->begin(), changes->end(), prepared.changes.begin(), prepared.changes.end(),
                    [](const journal::Change& a, const journal::Change& b) {
                      return a.seq == b.seq && a.kind == b.kind && a.row_id == b.row_id;
                    });
}

// How many changes a lookup applies to `held` itself rather than leave the caller to the
// database while the graph is read anew. Applying a change costs a few times what reading its
// row in a whole read does, and the database's answer for a large project costs more than that
// read (its file matcher is stale after every change of its mappings): so a copy takes as many
// changes as it holds rows, and never fewer than kMaxInlineChanges. A project written in bulk
// (an import, a project update, a scan) would otherwise move past the copy by more than a few
// commits while each read anew ran, and every hook meanwhile waited for the database.
std::size_t inline_changes(const GraphSnapshot& held) { return std::max(kMaxInlineChanges, held.rows()); }

// Whether `conn` is inside a transaction that has read and written nothing but reads.
bool in_read_transaction(db::Connection& conn) {
  return !conn.autocommit() && sqlite3_txn_state(conn.get(), nullptr) == SQLITE_TXN_READ;
}

std::shared_ptr<const GraphSnapshot> lookup(db::Connection& conn, std::string_view project_id, Mode mode) {
  auto position = journal::position(conn);
  if (!position || !*position) return nullptr;
  const int64_t at = **position;
  const std::string file = db::database_file(conn);
  const std::string key = file + '\0' + std::string(project_id);
  Cache& c = cache();

  std::shared_ptr<const GraphSnapshot> held;
  std::shared_ptr<const Prepared> prepared;
  std::optional<int64_t> empty_at;
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard guard(c.mutex_);
    auto& entry = c.touch(key, file, project_id);
    held = entry.latest;
    prepared = entry.prepared;
    empty_at = entry.empty_at;
    gate = entry.updating;
  }

  // Reads the snapshot on `conn` itself, for a database without a second connection or a
  // caller that waits.
  auto build_here = [&]() -> std::shared_ptr<const GraphSnapshot> {
    auto read = GraphSnapshot::read(conn, project_id, held.get());
    std::lock_guard guard(c.mutex_);
    auto& entry = c.touch(key, file, project_id);
    if (read && *read) {
      c.publish(entry, *read);
      return *read;
    }
    if (!read) {
      logging::debug("context graph snapshot not built",
                     {{"project_id", std::string(project_id)}, {"error", read.error().display()}});
    }
    entry.empty_at = at;
    return nullptr;
  };
  auto elsewhere = [&]() -> std::shared_ptr<const GraphSnapshot> {
    if (held_only(mode)) return nullptr;
    if (mode == Mode::Build || file.empty()) return build_here();
    std::lock_guard guard(c.mutex_);
    c.schedule(key, c.touch(key, file, project_id));
    return nullptr;
  };

  if (!held) {
    if (empty_at && *empty_at <= at) {
      auto unchanged = unchanged_since(conn, project_id, *empty_at);
      if (unchanged && *unchanged) return nullptr;  // still nothing to hold
    }
    return elsewhere();
  }

  // One lookup at a time brings the copy up to date: the others wait for it, then take its
  // result when it describes their state, instead of each applying the same changes.
  std::unique_lock<std::mutex> updating;
  while (true) {
    auto& verified = Access::verified(*held);
    if (Access::valid_from(*held) <= at && at <= verified.load()) return held;
    if (at < Access::valid_from(*held)) {
      // The reader's state is older than the copy. A reader that has kept nothing of its state
      // moves on to the newest one, which includes everything the copy does.
      // So does a network thread's, which a writer's copy published just after its transaction
      // began would otherwise send to a worker; beginning anew costs it no wait.
      if ((mode != Mode::Renew && mode != Mode::Held) || !in_read_transaction(conn)) return nullptr;
      if (updating.owns_lock()) updating.unlock();
      if (!db::read_transaction::renew(conn)) return nullptr;
      return lookup(conn, project_id, mode == Mode::Held ? Mode::HeldRenewed : Mode::Current);
    }

    // Behind: a writer's commit may have landed, its copy not yet published.
    if (prepared) {
      if (describes(conn, *prepared, project_id)) return prepared->snapshot;
      prepared.reset();
    }

    auto complete = journal::complete_since(conn, verified.load());
    if (!complete) return nullptr;
    const std::size_t inline_limit = inline_changes(*held);
    const std::size_t limit = held_only(mode) ? 1 : inline_limit + 1;
    auto changes = *complete ? journal::changes_since(conn, project_id, verified.load(), limit)
                             : Result<std::vector<journal::Change>>(std::vector<journal::Change>{});
    if (!changes) return nullptr;
    if (*complete && changes->empty()) {
      int64_t seen = verified.load();
      while (seen < at && !verified.compare_exchange_weak(seen, at)) {
      }
      return held;
    }
    if (!*complete || changes->size() > inline_limit || held_only(mode)) return elsewhere();

    if (!updating.owns_lock()) {
      updating = std::unique_lock(*gate);
      std::shared_ptr<const GraphSnapshot> latest;
      {
        std::lock_guard guard(c.mutex_);
        latest = c.touch(key, file, project_id).latest;
      }
      if (!latest) return elsewhere();  // dropped meanwhile
      held = std::move(latest);  // perhaps brought up to date while this lookup waited
      continue;
    }

    auto updated = Access::with_changes(conn, *held, project_id, *changes, at);
    if (!updated) {
      logging::debug("context graph changes not applied",
                     {{"project_id", std::string(project_id)}, {"error", updated.error().display()}});
      return elsewhere();
    }
    std::lock_guard guard(c.mutex_);
    auto& entry = c.touch(key, file, project_id);
    c.publish(entry, *updated);
    if ((*updated)->overlay_size() > kFoldChanges && !file.empty()) c.schedule(key, entry);
    return *updated;
  }
}

}  // namespace

namespace {

// The held copy of the project brought up to the state `conn` reads (committed, or a writer's
// own transaction), as a lookup would, with the position it was brought up from and the changes
// it took; no snapshot when no copy is held, it is already there, or more changes followed than
// a lookup applies. Called with the entry's `updating` gate held.
Prepared brought_up(db::Connection& conn, const std::string& key, std::string_view project_id) {
  Cache& c = cache();
  std::shared_ptr<const GraphSnapshot> held;
  {
    std::lock_guard guard(c.mutex_);
    auto found = c.entries_.find(key);
    if (found == c.entries_.end() || !found->second.latest) return {};
    held = found->second.latest;
  }
  ReadTransaction transaction(conn);
  if (!transaction.begin()) return {};
  auto position = journal::position(conn);
  if (!position || !*position) return {};
  const int64_t at = **position;
  auto& verified = Access::verified(*held);
  const int64_t since = verified.load();
  if (at <= since || at < Access::valid_from(*held)) return {};
  auto complete = journal::complete_since(conn, since);
  if (!complete || !*complete) return {};
  // As many as a lookup would apply: a writer of many rows pays for them here, under its own
  // lock, rather than the first hook after its commit under the gate the others wait on.
  const std::size_t limit = inline_changes(*held);
  auto changes = journal::changes_since(conn, project_id, since, limit + 1);
  if (!changes || changes->size() > limit) return {};  // left to the lookups
  if (changes->empty()) {
    if (!conn.autocommit()) return {};  // a writer's state is not vouched for before it lands
    int64_t seen = since;
    while (seen < at && !verified.compare_exchange_weak(seen, at)) {
    }
    return {};
  }
  auto updated = Access::with_changes(conn, *held, project_id, *changes, at);
  if (!updated) return {};
  return Prepared{std::move(*updated), since, std::move(*changes)};
}

// The gate of the project's held copy; none when no copy is held.
std::shared_ptr<std::mutex> held_gate(const std::string& key) {
  Cache& c = cache();
  std::lock_guard guard(c.mutex_);
  auto found = c.entries_.find(key);
  if (found == c.entries_.end() || !found->second.latest) return nullptr;
  return found->second.updating;
}

// Publishes `updated`. When it is the entry's prepared copy, that stops answering as such in the
// same moment.
void publish_held(const std::string& key, std::shared_ptr<const GraphSnapshot> updated) {
  Cache& c = cache();
  std::lock_guard guard(c.mutex_);
  auto found = c.entries_.find(key);
  if (found == c.entries_.end()) return;  // dropped meanwhile
  if (found->second.prepared && found->second.prepared->snapshot == updated) found->second.prepared.reset();
  const bool fold = updated->overlay_size() > kFoldChanges;
  c.publish(found->second, std::move(updated));
  if (fold) c.schedule(key, found->second);
}

}  // namespace

void refresh_held(db::Connection& conn, std::string_view project_id) {
  if (!conn.autocommit()) return;  // a state not committed yet is never published
  const std::string file = db::database_file(conn);
  if (file.empty()) return;
  const std::string key = file + '\0' + std::string(project_id);
  auto gate = held_gate(key);
  if (!gate) return;
  std::lock_guard updating(*gate);
  if (auto updated = brought_up(conn, key, project_id); updated.snapshot) publish_held(key, std::move(updated.snapshot));
}

PreparedCopy prepare_held(db::Connection& conn, std::string_view project_id) {
  if (conn.autocommit() || sqlite3_txn_state(conn.get(), nullptr) != SQLITE_TXN_WRITE) return {};
  const std::string file = db::database_file(conn);
  if (file.empty()) return {};
  std::string key = file + '\0' + std::string(project_id);
  auto gate = held_gate(key);
  if (!gate) return {};
  std::unique_lock updating(*gate);
  auto updated = brought_up(conn, key, project_id);
  if (!updated.snapshot) return {};
  auto snapshot = updated.snapshot;
  std::shared_ptr<const Prepared> offered;
  if (updated.changes.size() <= kPreparedAnswerChanges) {
    offered = std::make_shared<const Prepared>(std::move(updated));
    Cache& c = cache();
    std::lock_guard guard(c.mutex_);
    if (auto found = c.entries_.find(key); found != c.entries_.end()) found->second.prepared = offered;
  }
  // Kept until the copy is published or dropped (see PreparedCopy). A copy dropped unpublished
  // stops answering readers before the gate goes, and so before the writer's transaction ends:
  // the writer drops it, or publishes it, before it lets go of the database.
  updating.release();
  std::shared_ptr<void> holding(gate.get(), [gate, key, offered](void*) {
    if (offered) {
      Cache& c = cache();
      std::lock_guard guard(c.mutex_);
      auto found = c.entries_.find(key);
      if (found != c.entries_.end() && found->second.prepared == offered) found->second.prepared.reset();
    }
    gate->unlock();
  });
  return PreparedCopy{std::move(key), std::move(snapshot), std::move(holding)};
}

void publish_prepared(PreparedCopy prepared) {
  // Published before the gate is let go, so a lookup waiting on it finds the copy current.
  if (prepared.snapshot) publish_held(prepared.key, std::move(prepared.snapshot));
}

std::shared_ptr<const GraphSnapshot> current_snapshot(db::Connection& conn, std::string_view project_id) {
  return lookup(conn, project_id, Mode::Current);
}

std::shared_ptr<const GraphSnapshot> renewed_snapshot(db::Connection& conn, std::string_view project_id) {
  return lookup(conn, project_id, Mode::Renew);
}

std::shared_ptr<const GraphSnapshot> held_snapshot(db::Connection& conn, std::string_view project_id) {
  return lookup(conn, project_id, Mode::Held);
}

std::shared_ptr<const GraphSnapshot> snapshot_for(db::Connection& conn, std::string_view project_id) {
  return lookup(conn, project_id, Mode::Build);
}

void build_ahead(db::Connection& conn, std::string_view project_id) {
  if (!conn.autocommit()) return;
  ReadTransaction transaction(conn);
  if (!transaction.begin()) return;
  // What a first hook would do, but the copy it may bring about is not kept here.
  (void)lookup(conn, project_id, Mode::Current);
}

bool release_idle(std::chrono::steady_clock::time_point now, bool everything) {
  const bool dropped = cache().release(now, everything);
  if (everything) mapping_matcher::release_cached();
  return dropped;
}

void wait_for_builds() { cache().wait_for_builds(); }

void set_read_seam(std::function<void()> seam) { g_read_seam.set(std::move(seam)); }

}  // namespace quorvane::context_engine::graph_snapshot
