#include "app/state.h"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "context_engine/graph_snapshot.h"
#include "db/open.h"

namespace quorvane::api::state {

namespace {

// The file behind a connection's main database; empty for one in memory or temporary.
std::string database_file(const db::Connection& conn) {
  if (!conn) return {};
  const char* name = sqlite3_db_filename(conn.get(), "main");
  return name ? std::string(name) : std::string();
}

// Maps up to `bytes` of the connection's database file (0 unmaps it). SQLite reads through the
// mapping where it can and falls back to reading the file, so a refused mapping loses nothing.
void map_file(db::Connection& conn, std::size_t bytes) {
  (void)conn.exec(fmt::format("PRAGMA mmap_size = {};", bytes));
}

}  // namespace

ReadPool::ReadPool(std::string path, std::size_t max, std::size_t cache_bytes, std::size_t map_bytes)
    : path_(std::move(path)), max_(std::max<std::size_t>(1, max)), cache_bytes_(cache_bytes), map_bytes_(map_bytes) {}

ReadPool::Lease::~Lease() {
  if (pool_) pool_->give_back(std::move(conn_));
}

Result<ReadPool::Lease> ReadPool::acquire() {
  {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return !idle_.empty() || opened_ < max_; });
    if (!idle_.empty()) return Lease(this, take_idle());
    ++opened_;  // this caller opens one; the slot is taken while it does
  }
  auto conn = db::Connection::open(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (conn) {
    if (int rc = sqlite3_busy_timeout(conn->get(), kReadBusyTimeoutMs); rc != SQLITE_OK) conn->close();
  }
  if (conn && *conn && cache_bytes_ > 0) (void)db::size_page_cache(*conn, cache_bytes_);
  if (conn && *conn && map_bytes_ > 0) map_file(*conn, map_bytes_);
  if (!conn || !*conn) {
    {
      std::lock_guard lock(mutex_);
      --opened_;
    }
    returned_.notify_one();
    if (!conn) return fail(conn.error());
    return fail(QuorvaneError::database("could not set the busy timeout of a read-only connection"));
  }
  return Lease(this, std::move(*conn));
}

std::optional<ReadPool::Lease> ReadPool::try_acquire() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return std::nullopt;
  return Lease(this, take_idle());
}

db::Connection ReadPool::take_idle() {
  Idle idle = std::move(idle_.back());
  idle_.pop_back();
  if (!idle.mapped) map_file(idle.conn, map_bytes_);
  return std::move(idle.conn);
}

void ReadPool::release_memory_if_idle(std::chrono::steady_clock::time_point idle_since) {
  std::lock_guard lock(mutex_);
  for (auto& idle : idle_) {
    if (idle.since < idle_since) {
      idle.conn.clear_statement_cache();
      sqlite3_db_release_memory(idle.conn.get());
      if (idle.mapped && map_bytes_ > 0) {
        map_file(idle.conn, 0);
        idle.mapped = false;
      }
    }
  }
}

std::size_t ReadPool::cached_bytes() {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (auto& idle : idle_) {
    int current = 0, highest = 0;
    if (sqlite3_db_status(idle.conn.get(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) == SQLITE_OK) {
      bytes += static_cast<std::size_t>(current);
    }
  }
  return bytes;
}

void release_idle_memory(AppState& state, std::chrono::steady_clock::time_point now) {
  const auto idle_since = now - kIdleCacheRelease;
  state.db->release_memory_if_idle(idle_since);
  for (const auto& pool : {state.hook_db, state.read_db}) {
    if (pool) pool->release_memory_if_idle(idle_since);
  }
  context_engine::graph_snapshot::release_idle(now);
}

void ReadPool::give_back(db::Connection conn) {
  {
    std::lock_guard lock(mutex_);
    if (conn) {
      idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
    } else {
      --opened_;  // closed by its borrower: the slot opens a fresh one on the next need
    }
  }
  returned_.notify_one();
}

AppState::AppState(AppStateInit init, services::channel::Sender<RawChange> change_tx_in,
                   services::channel::BroadcastSender<TopologyEvent> topology_tx_in,
                   services::channel::Sender<DeriveRequest> derive_tx_in)
    : db(std::make_shared<SharedConnection>(std::move(init.db))),
      version_db(std::move(init.version_db)),
      watcher_manager(std::make_shared<services::watcher_manager::WatcherManager>()),
      change_tx(std::move(change_tx_in)),
      topology_tx(std::move(topology_tx_in)),
      derive_tx(std::move(derive_tx_in)),
      local_api_token(std::move(init.local_api_token)),
      data_dir(std::move(init.data_dir)),
      mcp_port(init.mcp_port) {
  if (init.registry_db) registry_db.emplace(std::move(*init.registry_db));
  {
    auto conn = db->lock();
    if (std::string file = database_file(*conn); !file.empty()) {
      hook_db = std::make_shared<ReadPool>(file, kHookReadConnections, 0, kHookMapBytes);
      read_db = std::make_shared<ReadPool>(std::move(file), kReadConnections, kReadCacheBytes);
    }
  }
  if (init.auth_db) auth_db.emplace(std::move(*init.auth_db));
  snapshots = std::make_unique<services::snapshot_taker::SnapshotTaker>(*this);
  sweeper_ = std::thread([this] {
    std::unique_lock lock(sweep_mutex_);
    while (!sweep_stopping_) {
      if (sweep_wake_.wait_for(lock, kIdleSweep) != std::cv_status::timeout || sweep_stopping_) continue;
      lock.unlock();
      release_idle_memory(*this, std::chrono::steady_clock::now());
      lock.lock();
    }
  });
}

AppState::~AppState() {
  // Queued snapshots are taken while the connections they read are still open.
  snapshots.reset();
  {
    std::lock_guard lock(sweep_mutex_);
    sweep_stopping_ = true;
  }
  sweep_wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

AssembledState make_state(AppStateInit init) {
  auto [change_tx, change_rx] = services::channel::bounded<RawChange>(kChangeQueueCapacity);
  auto [derive_tx, derive_rx] = services::channel::bounded<DeriveRequest>(kDeriveQueueCapacity);
  // Only receivers that subscribe later get topology events; none is kept here.
  auto topology_tx = services::channel::broadcast<TopologyEvent>(kTopologyBroadcastCapacity);
  auto state =
      std::make_shared<AppState>(std::move(init), std::move(change_tx), std::move(topology_tx), std::move(derive_tx));
  return {std::move(state), StateReceivers{std::move(change_rx), std::move(derive_rx)}};
}

}  // namespace quorvane::api::state
