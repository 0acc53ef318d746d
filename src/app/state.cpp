#include "app/state.h"

#include "context_engine/graph_snapshot.h"
#include "core/free_memory.h"
#include "db/read_transaction.h"
#include "db/topology.h"
#include "logging/log.h"

namespace quorvane::app::state {

namespace {

// A failure leaves the commits checkpointing themselves, as they always may.
std::unique_ptr<db::topology::CheckpointsBeside> checkpoints_beside(SharedConnection& shared, const char* name) {
  auto installed = db::topology::CheckpointsBeside::install(shared);
  if (!installed) {
    logging::warn("WAL checkpoints left in the commits", {{"database", name}, {"error", installed.error().display()}});
    return nullptr;
  }
  return std::move(*installed);
}

}  // namespace

void release_idle_memory(AppState& state, std::chrono::steady_clock::time_point now) {
  const auto idle_since = now - kIdleCacheRelease;
  // The caches' pages were taken on the threads that read them: freed while the heaps' ends
  // are kept short, they go back from those threads' heaps too.
  give_back_free_memory([&] {
    bool released = false;
    for (SharedConnection* shared : {state.db.get(), &state.version_db,
                                     state.registry_db ? &*state.registry_db : nullptr,
                                     state.auth_db ? &*state.auth_db : nullptr}) {
      if (shared) released = shared->release_memory_if_idle(idle_since) || released;
    }
    for (const auto& pool : {state.hook_db, state.read_db, state.version_reads}) {
      if (pool) released = pool->release_memory_if_idle(idle_since) || released;
    }
    released = state.sessions.pack_idle(idle_since) || released;
    return context_engine::graph_snapshot::release_idle(now) || released;
  });
}

AppState::AppState(AppStateInit init, core::channel::Sender<RawChange> change_tx_in,
                   core::channel::BroadcastSender<TopologyEvent> topology_tx_in,
                   core::channel::Sender<DeriveRequest> derive_tx_in)
    : db(std::make_shared<SharedConnection>(std::move(init.db))),
      version_db(std::move(init.version_db)),
      watcher_manager(std::make_shared<change_tracking::watcher_manager::WatcherManager>()),
      change_tx(std::move(change_tx_in)),
      topology_tx(std::move(topology_tx_in)),
      derive_tx(std::move(derive_tx_in)),
      local_api_token(std::move(init.local_api_token)),
      hook_secret(std::move(init.hook_secret)),
      data_dir(std::move(init.data_dir)),
      mcp_port(init.mcp_port) {
  if (init.registry_db) registry_db.emplace(std::move(*init.registry_db));
  {
    auto conn = db->lock();
    if (std::string file = db::database_file(*conn); !file.empty()) {
      hook_db = std::make_shared<ReadPool>(file, kHookReadConnections);
      read_db = std::make_shared<ReadPool>(std::move(file), kReadConnections, kReadCacheBytes);
    }
  }
  {
    auto conn = version_db.lock();
    if (std::string file = db::database_file(*conn); !file.empty()) {
      version_reads = std::make_shared<ReadPool>(std::move(file), kVersionReadConnections);
    }
  }
  if (init.auth_db) auth_db.emplace(std::move(*init.auth_db));
  main_checkpoints_ = checkpoints_beside(*db, "quorvane.db");
  version_checkpoints_ = checkpoints_beside(version_db, "version.db");
  snapshots = std::make_unique<snapshot::SnapshotTaker>(
      snapshot::Databases{*db, read_db.get(), version_db});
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

CommittedRead::CommittedRead(ReadPool* pool, SharedConnection& writer) {
  if (pool) {
    if (auto lease = pool->acquire()) {
      if (db::read_transaction::begin(**lease)) {
        lease_.emplace(std::move(*lease));
        conn_ = &**lease_;
        return;
      }
      (**lease).close();
    }
  }
  guard_.emplace(writer.lock());
  conn_ = &**guard_;
}

CommittedRead::~CommittedRead() {
  if (!lease_) return;
  // Nothing was written; a connection that cannot end its transaction is not lent again.
  db::Connection& conn = **lease_;
  db::read_transaction::end(conn);
}

void AppState::start_backfill(std::function<void(std::stop_token)> work) {
  std::lock_guard lock(backfill_mutex_);
  if (backfill_.joinable()) {
    backfill_.request_stop();
    backfill_.join();
  }
  backfill_ = std::jthread(std::move(work));
}

void AppState::stop_backfill() {
  std::lock_guard lock(backfill_mutex_);
  if (!backfill_.joinable()) return;
  backfill_.request_stop();
  backfill_.join();
}

std::stop_token AppState::backfill_stop_token() {
  std::lock_guard lock(backfill_mutex_);
  return backfill_.get_stop_token();
}

AppState::~AppState() {
  // First: the back-fill uses the connections below.
  stop_backfill();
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
  auto [change_tx, change_rx] = core::channel::bounded<RawChange>(kChangeQueueCapacity);
  auto [derive_tx, derive_rx] = core::channel::bounded<DeriveRequest>(kDeriveQueueCapacity);
  // Only receivers that subscribe later get topology events; none is kept here.
  auto topology_tx = core::channel::broadcast<TopologyEvent>(kTopologyBroadcastCapacity);
  auto state =
      std::make_shared<AppState>(std::move(init), std::move(change_tx), std::move(topology_tx), std::move(derive_tx));
  return {std::move(state), StateReceivers{std::move(change_rx), std::move(derive_rx)}};
}

}  // namespace quorvane::app::state
