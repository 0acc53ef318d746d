// The one application state: the composition of the database connections with their locks, the
// managers and the configuration that services, desktop commands, the manifest and the API's
// handlers share through a reference-counted handle. It sits below the API and above the services
// it holds; it knows nothing of HTTP (the API maps the state's errors to answers).
//
// Database connections sit behind plain mutexes: lock(), use the connection, let the guard go.
// A handler that needs the main and the version database locks the main one first. Fields that
// change after assembly change only behind their own lock or atomic: api_address (set once the
// listener is bound), quit_requested, the session registry, the page's sessions and the watcher
// manager. make_state opens the three background channels with their capacities and hands the
// receiving ends of the two queues to the caller; the state keeps only the sending ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/page_sessions.h"
#include "app/state_handle.h"
#include "context_engine/topology/derive_request.h"
#include "context_engine/topology/topology_event.h"
#include "db/read_pool.h"
#include "db/shared_connection.h"
#include "db/sqlite.h"
#include "core/error.h"
#include "core/channel.h"
#include "gateway/gateway_client.h"
#include "db/raw_change.h"
#include "change_tracking/watcher_manager.h"
#include "session/session.h"
#include "snapshot/snapshot_taker.h"

namespace quorvane::db::topology {
class CheckpointsBeside;
}  // namespace quorvane::db::topology

namespace quorvane::workflows::followups {
struct Steps;
}  // namespace quorvane::workflows::followups

namespace quorvane::app::state {

// One database connection behind one mutex.
using SharedConnection = db::SharedConnection;

using ReadPool = db::ReadPool;

inline constexpr std::size_t kHookReadConnections = 8;
inline constexpr std::size_t kReadConnections = 4;
inline constexpr std::size_t kVersionReadConnections = 2;
// The read routes' page caches are sized for the data up to this (they scan lists and the
// full-text index; the hooks read a few rows by key and keep SQLite's default).
inline constexpr std::size_t kReadCacheBytes = std::size_t{32} << 20;
// Memory that waits unused this long goes back: page caches, and the graph copies (after their
// own, longer, delay); the state looks every kIdleSweep. All of it is back within a minute of
// the last use (the graph copies' delay plus one sweep). A page cache warms again from the
// kernel's file cache in milliseconds, so it goes sooner than the copies, whose rebuild on a
// large project costs the next hooks their database reads for a few hundred ms.
inline constexpr std::chrono::seconds kIdleCacheRelease{30};
inline constexpr std::chrono::seconds kIdleSweep{10};
inline constexpr int kReadBusyTimeoutMs = db::kReadBusyTimeoutMs;

// The loopback address the HTTP API listens on.
struct SocketAddress {
  std::string host;
  uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// Absent until the listener is bound; readers treat absence as "not yet bound".
class ApiAddress {
 public:
  std::optional<SocketAddress> get() const {
    std::lock_guard lock(mutex_);
    return address_;
  }
  // The port alone, without the lock: every request reads it (the Host check).
  std::optional<uint16_t> port() const {
    const uint32_t port = port_.load(std::memory_order_acquire);
    if (port == kUnbound) return std::nullopt;
    return static_cast<uint16_t>(port);
  }
  void set(SocketAddress address) {
    std::lock_guard lock(mutex_);
    port_.store(address.port, std::memory_order_release);
    address_ = std::move(address);
  }

 private:
  static constexpr uint32_t kUnbound = 1u << 16;
  mutable std::mutex mutex_;
  std::optional<SocketAddress> address_;
  std::atomic<uint32_t> port_{kUnbound};
};

using GatewayClient = gateway::GatewayClient;

inline constexpr std::size_t kChangeQueueCapacity = 512;
inline constexpr std::size_t kTopologyBroadcastCapacity = 64;
inline constexpr std::size_t kDeriveQueueCapacity = 256;

using RawChange = db::RawChange;
using DeriveRequest = context_engine::topology::sink::DeriveRequest;
using TopologyEvent = context_engine::topology::events::TopologyEvent;

// What the assembly has opened and resolved before the state exists.
struct AppStateInit {
  db::Connection db;
  db::Connection version_db;
  std::optional<db::Connection> registry_db;
  std::optional<db::Connection> auth_db;
  std::string local_api_token;
  // The user's hook secret (api/hook_secret); empty admits no hook call.
  std::string hook_secret;
  std::filesystem::path data_dir;
  uint16_t mcp_port = 0;
};

struct AppState {
  AppState(AppStateInit init, core::channel::Sender<RawChange> change_tx,
           core::channel::BroadcastSender<TopologyEvent> topology_tx,
           core::channel::Sender<DeriveRequest> derive_tx);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::shared_ptr<SharedConnection> db;
  // Readers of the main database's file for the hook routes; absent for a database without a
  // file (in memory), where the hooks read through `db`.
  std::shared_ptr<ReadPool> hook_db;
  // Readers of the same file for the read routes (search, context resolution, lists), so a slow
  // read never queues behind the main database's lock, nor a short route behind a slow read;
  // absent where `hook_db` is.
  std::shared_ptr<ReadPool> read_db;
  SharedConnection version_db;
  // Readers of the version database's file for its read routes (events, snapshot lists), so a
  // restore or a snapshot holding `version_db` holds none of them up; absent for one in memory.
  std::shared_ptr<ReadPool> version_reads;
  std::optional<SharedConnection> registry_db;
  std::optional<SharedConnection> auth_db;
  // The cloud gateway's client, set once at start-up; absent when none is configured (offline).
  std::optional<GatewayClient> gateway;
  std::shared_ptr<change_tracking::watcher_manager::WatcherManager> watcher_manager;
  core::channel::Sender<RawChange> change_tx;
  core::channel::BroadcastSender<TopologyEvent> topology_tx;
  core::channel::Sender<DeriveRequest> derive_tx;
  session::SessionManager sessions;
  ApiAddress api_address;
  const std::string local_api_token;
  const std::string hook_secret;
  // The page's sessions for this run (page_sessions): admitted beside the local token.
  page_sessions::PageSessions page_sessions;
  const std::filesystem::path data_dir;
  // Replaced when the MCP server had to move to another port.
  std::atomic<uint16_t> mcp_port;
  std::atomic<bool> quit_requested{false};
  // Takes the snapshots that writes bring about, off their path.
  std::unique_ptr<snapshot::SnapshotTaker> snapshots;
  // Replacements for the follow-up steps of writes (workflows/followups.h), for tests and
  // benchmarks: none, or an empty member, runs the real step.
  std::atomic<std::shared_ptr<const workflows::followups::Steps>> followup_steps;

  // The start-up back-fill runs `work` on a thread of its own, given a token that asks it to
  // stop. stop_backfill asks and waits for the thread to end (the work looks at the token between
  // its steps); the state does both when it goes, and the application at its exit, so no
  // back-fill is left running while the process tears its libraries down. A second start
  // first stops the one running.
  void start_backfill(std::function<void(std::stop_token)> work);
  void stop_backfill();
  // The running (or last) back-fill's token, to see whether it was asked to stop.
  std::stop_token backfill_stop_token();

  ~AppState();

 private:
  // The main and version databases' commits leave their checkpoints to threads of these. They
  // are declared after the connections, so they go first, while the connections are open.
  std::unique_ptr<db::topology::CheckpointsBeside> main_checkpoints_;
  std::unique_ptr<db::topology::CheckpointsBeside> version_checkpoints_;

  std::mutex backfill_mutex_;
  std::jthread backfill_;

  // Runs release_idle_memory every kIdleSweep until the state goes.
  std::mutex sweep_mutex_;
  std::condition_variable sweep_wake_;
  bool sweep_stopping_ = false;
  std::thread sweeper_;
};

// Hands back what has waited unused: the page caches of connections idle since before
// `now - kIdleCacheRelease`, the graph copies idle for their own delay, and the freed memory
// itself to the system.
void release_idle_memory(AppState& state, std::chrono::steady_clock::time_point now);

// One committed state of the main database for a read route, held while it lives: a connection
// of `read_db` inside a read transaction, so neither a writer holding the main lock (a restore,
// a derivation's write step, a snapshot, a bulk write) nor another reader holds the read up;
// without the pool, or when no connection can be opened, the main connection under its lock.
// The read sees every write committed before it began. Nothing may be written through it, and
// the main lock must not be taken while it lives: a snapshot holds that lock while it waits for
// a connection of the pool.
class CommittedRead {
 public:
  explicit CommittedRead(AppState& state) : CommittedRead(state.read_db.get(), *state.db) {}
  // The same for any database: a connection of `pool` when there is one, else `writer` locked.
  CommittedRead(ReadPool* pool, SharedConnection& writer);
  CommittedRead(const CommittedRead&) = delete;
  CommittedRead& operator=(const CommittedRead&) = delete;
  ~CommittedRead();
  db::Connection& operator*() const { return *conn_; }
  db::Connection* operator->() const { return conn_; }

 private:
  std::optional<ReadPool::Lease> lease_;
  std::optional<SharedConnection::Guard> guard_;
  db::Connection* conn_ = nullptr;
};

// One committed state of the version database, as CommittedRead is of the main one.
inline CommittedRead committed_version_read(AppState& state) {
  return CommittedRead(state.version_reads.get(), state.version_db);
}

// Runs `read(conn)` on one committed state of the main database (see CommittedRead).
template <typename F>
auto read_committed(AppState& state, F&& read) -> std::invoke_result_t<F&, db::Connection&> {
  CommittedRead conn(state);
  return read(*conn);
}

// The receiving ends of the two queues, for the change consumer and the topology sink.
struct StateReceivers {
  core::channel::Receiver<RawChange> change_rx;
  core::channel::Receiver<DeriveRequest> derive_rx;
};

struct AssembledState {
  StateHandle state;
  StateReceivers receivers;
};

// Builds the state with an inactive watcher manager, an empty session registry, no API address
// and fresh channels (change queue 512, topology broadcast 64, derive queue 256).
AssembledState make_state(AppStateInit init);

}  // namespace quorvane::app::state
