#include "app/state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "db/topology.h"
#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::app::state {
namespace {

using quorvane::testing::LogCapture;

AppStateInit init_in_memory(bool with_auth_db) {
  AppStateInit init;
  init.db = *db::Connection::open_read_write(":memory:");
  init.version_db = *db::Connection::open_read_write(":memory:");
  if (with_auth_db) init.auth_db = *db::Connection::open_read_write(":memory:");
  init.local_api_token = std::string(64, 'a');
  init.data_dir = "/tmp/data";
  init.mcp_port = 4567;
  return init;
}

TEST(AppStateTest, FreshStateHoldsWhatTheAssemblyGaveAndNothingElse) {
  auto assembled = make_state(init_in_memory(false));
  const auto& state = *assembled.state;
  EXPECT_EQ(state.local_api_token, std::string(64, 'a'));
  EXPECT_EQ(state.data_dir, "/tmp/data");
  EXPECT_EQ(state.mcp_port, 4567);
  EXPECT_FALSE(state.registry_db.has_value());
  EXPECT_FALSE(state.auth_db.has_value());
  EXPECT_FALSE(state.gateway.has_value());
  EXPECT_FALSE(state.quit_requested.load());
  EXPECT_FALSE(state.api_address.get().has_value());  // not yet bound
  EXPECT_FALSE(state.watcher_manager->active_project_id().has_value());
  EXPECT_TRUE(assembled.state->sessions.list_sessions().empty());
  // Each connection is its own database.
  ASSERT_TRUE(assembled.state->db->lock()->exec("CREATE TABLE only_main (x)"));
  EXPECT_TRUE(
      assembled.state->db->lock()->query_exists("SELECT 1 FROM sqlite_master WHERE name = 'only_main'").value());
  EXPECT_FALSE(
      assembled.state->version_db.lock()->query_exists("SELECT 1 FROM sqlite_master WHERE name = 'only_main'").value());
}

// The main and version databases' commits leave their checkpoints to threads of the state's
// own while it lives; databases in memory have no log to leave.
TEST(AppStateTest, TheDatabasesCommitsLeaveTheirCheckpointsToTheStatesThreads) {
  using db::topology::CheckpointsBeside;
  sqlite3* main_handle = nullptr;
  sqlite3* version_handle = nullptr;
  {
    testing::TestState t;
    main_handle = t.state->db->lock()->get();
    version_handle = t.state->version_db.lock()->get();
    EXPECT_TRUE(CheckpointsBeside::handed_over(main_handle));
    EXPECT_TRUE(CheckpointsBeside::handed_over(version_handle));
  }
  EXPECT_FALSE(CheckpointsBeside::handed_over(main_handle));
  EXPECT_FALSE(CheckpointsBeside::handed_over(version_handle));
  auto state = make_state(init_in_memory(false)).state;
  EXPECT_FALSE(CheckpointsBeside::handed_over(state->db->lock()->get()));
}

TEST(AppStateTest, ApiAddressIsSetOnceBound) {
  auto state = make_state(init_in_memory(false)).state;
  state->api_address.set({"127.0.0.1", 51234});
  EXPECT_EQ(state->api_address.get(), (SocketAddress{"127.0.0.1", 51234}));
}

TEST(AppStateTest, QueuesHaveTheirCapacitiesAndReachTheirReceivers) {
  auto assembled = make_state(init_in_memory(false));
  auto& state = *assembled.state;
  for (std::size_t i = 0; i < kChangeQueueCapacity; ++i) ASSERT_TRUE(state.change_tx.try_send({})) << i;
  EXPECT_FALSE(state.change_tx.try_send({}));
  EXPECT_TRUE(assembled.receivers.change_rx.try_recv().has_value());
  EXPECT_TRUE(state.change_tx.try_send({}));

  for (std::size_t i = 0; i < kDeriveQueueCapacity; ++i) ASSERT_TRUE(state.derive_tx.try_send({})) << i;
  EXPECT_FALSE(state.derive_tx.try_send({}));
  EXPECT_TRUE(assembled.receivers.derive_rx.try_recv().has_value());

  // No receiver is kept for the topology broadcast: only later subscribers get events.
  EXPECT_EQ(state.topology_tx.send({}), 0u);
  auto subscriber = state.topology_tx.subscribe();
  EXPECT_EQ(state.topology_tx.send({}), 1u);
  EXPECT_TRUE(subscriber.try_recv().has_value());
  EXPECT_FALSE(subscriber.try_recv().has_value());
}

TEST(AppStateTest, WatcherManagerStopIsIdempotentWhileInactive) {
  auto state = make_state(init_in_memory(false)).state;
  LogCapture logs;
  state->watcher_manager->stop();
  state->watcher_manager->stop();
  auto events = logs.find("stop called on inactive watcher manager (idempotent)");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, logging::Level::Debug);
  EXPECT_FALSE(state->watcher_manager->active_project_id().has_value());
}

}  // namespace
}  // namespace quorvane::app::state

namespace quorvane::app::state {
namespace {

TEST(IdleMemoryTest, CachesThatWaitedUnusedGoBackAndBusyOnesStay) {
  testing::TestState t;
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec(
        "INSERT INTO project (id, name, goal_statement) VALUES ('p', 'P', 'g');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
        "SELECT 'n' || i, 'p', 'N', 'rule', 'project', hex(randomblob(400)) FROM n"));
  }
  ASSERT_TRUE(t.state->read_db);
  auto read_everything = [&] {
    auto count = read_committed(*t.state, [](db::Connection& conn) {
      return conn.query_int64("SELECT COUNT(*) FROM context_node WHERE length(content) > 0");
    });
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2000);
  };
  // The prepared statements an idle read connection keeps.
  auto kept_statements = [&] {
    auto lease = t.state->read_db->acquire();
    EXPECT_TRUE(lease);
    return lease ? (*lease)->cached_statements() : std::size_t{0};
  };
  read_everything();
  const std::size_t warm = t.state->read_db->cached_bytes();
  EXPECT_GT(warm, std::size_t{1} << 20);
  // Used just now: kept.
  release_idle_memory(*t.state, std::chrono::steady_clock::now());
  EXPECT_EQ(t.state->read_db->cached_bytes(), warm);
  EXPECT_GT(kept_statements(), 0u);
  // Unused past the delay: given back.
  release_idle_memory(*t.state, std::chrono::steady_clock::now() + kIdleCacheRelease + std::chrono::seconds(1));
  EXPECT_LT(t.state->read_db->cached_bytes(), warm / 10);
  EXPECT_EQ(kept_statements(), 0u);
  read_everything();  // and the next read simply warms it again
}

// A pool none of whose connections was lent past the delay closes them all (their schemas and
// statements go with their caches) and opens one again at the next need, which reads what was
// committed meanwhile; a pool with a connection lent, or used within the delay, closes nothing.
TEST(IdleMemoryTest, APoolUnusedPastTheDelayClosesItsConnectionsAndOpensOneAgainOnNeed) {
  testing::TestState t;
  auto insert_nodes = [&](int from, int to) {
    ASSERT_TRUE(t.state->db->lock()->exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
        "SELECT 'n' || i, 'p', 'N', 'rule', 'project', hex(randomblob(400)) FROM n;",
        from, to)));
  };
  ASSERT_TRUE(t.state->db->lock()->exec("INSERT INTO project (id, name, goal_statement) VALUES ('p', 'P', 'g');"));
  insert_nodes(1, 300);
  ASSERT_TRUE(t.state->hook_db);
  ReadPool& pool = *t.state->hook_db;
  auto count_nodes = [](ReadPool::Lease& lease) {
    return lease->query_int64("SELECT COUNT(*) FROM context_node WHERE length(content) > 0").value_or(-1);
  };
  {
    auto first = pool.acquire();
    auto second = pool.acquire();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(count_nodes(*first), 300);
    EXPECT_EQ(count_nodes(*second), 300);
  }
  ASSERT_EQ(pool.open_connections(), 2u);
  const auto later = [] { return std::chrono::steady_clock::now() + kIdleCacheRelease + std::chrono::seconds(1); };

  release_idle_memory(*t.state, std::chrono::steady_clock::now());
  EXPECT_EQ(pool.open_connections(), 2u);
  {
    auto lent = pool.acquire();
    ASSERT_TRUE(lent);
    EXPECT_TRUE(pool.release_memory_if_idle(later()));  // the idle one's cache only
    EXPECT_EQ(pool.open_connections(), 2u);
  }
  release_idle_memory(*t.state, later());
  EXPECT_EQ(pool.open_connections(), 0u);
  EXPECT_EQ(pool.cached_bytes(), 0u);
  EXPECT_FALSE(pool.release_memory_if_idle(later()));

  insert_nodes(301, 400);
  auto again = pool.acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(count_nodes(*again), 400);
  EXPECT_EQ(pool.open_connections(), 1u);
}

// The page cache `conn` holds now, in bytes.
int64_t cache_bytes_of(db::Connection& conn) {
  int current = 0, highest = 0;
  if (sqlite3_db_status(conn.get(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK) return -1;
  return current;
}

TEST(IdleMemoryTest, EachWritersCacheGoesBackOnceWhenItWaitedUnused) {
  testing::TestState t;
  ASSERT_TRUE(t.state->registry_db);
  struct Case {
    const char* name;
    SharedConnection* shared;
  };
  const Case cases[] = {{"main", t.state->db.get()},
                        {"version", &t.state->version_db},
                        {"registry", &*t.state->registry_db}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // About 1 MB read into the connection's cache; each look at the cache is a use.
    auto warm_up = [&] {
      auto conn = c.shared->lock();
      EXPECT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS idle_pages (body BLOB);"
                             "DELETE FROM idle_pages;"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                             "INSERT INTO idle_pages SELECT randomblob(1000) FROM n;"));
      EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM idle_pages WHERE length(body) > 0").value_or(-1), 1000);
      return cache_bytes_of(*conn);
    };
    const int64_t warm = warm_up();
    EXPECT_GT(warm, int64_t{512} << 10);
    const auto later = [] { return std::chrono::steady_clock::now() + kIdleCacheRelease + std::chrono::seconds(1); };

    // Used just now: kept.
    release_idle_memory(*t.state, std::chrono::steady_clock::now());
    EXPECT_GE(cache_bytes_of(*c.shared->lock()), warm);
    // Unused past the delay: given back, and only once while it stays unused.
    EXPECT_TRUE(c.shared->release_memory_if_idle(later()));
    EXPECT_FALSE(c.shared->release_memory_if_idle(later()));
    EXPECT_LT(cache_bytes_of(*c.shared->lock()), warm / 10);
    // Used again (the look above), then idle: given back again by the state's sweep.
    warm_up();
    release_idle_memory(*t.state, later());
    EXPECT_LT(cache_bytes_of(*c.shared->lock()), warm / 10);
  }
}

// How many mappings of `file` the process holds.
int mappings_of(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) ++count;
  }
  return count;
}

TEST(IdleMemoryTest, HookConnectionsMapNothingAndReadEachCommitOfAnotherConnection) {
  testing::TestState t;
  std::string file;
  {
    auto conn = t.state->db->lock();
    file = sqlite3_db_filename(conn->get(), "main");
    ASSERT_TRUE(conn->exec(
        "INSERT INTO project (id, name, goal_statement) VALUES ('p', 'P', 'g');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
        "SELECT 'n' || i, 'p', 'N', 'rule', 'project', hex(randomblob(400)) FROM n;"
        "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  ASSERT_FALSE(file.empty());
  const int before = mappings_of(file);
  auto count_nodes = [&](ReadPool& pool) {
    auto lease = pool.acquire();
    EXPECT_TRUE(lease);
    if (!lease) return int64_t{-1};
    EXPECT_EQ((*lease)->query_int64("PRAGMA mmap_size").value_or(-1), 0);
    return (*lease)->query_int64("SELECT COUNT(*) FROM context_node WHERE length(content) > 0").value_or(-1);
  };
  ASSERT_TRUE(t.state->hook_db && t.state->read_db);
  EXPECT_EQ(count_nodes(*t.state->hook_db), 500);
  EXPECT_EQ(count_nodes(*t.state->read_db), 500);

  // Another connection's commits, one checkpointed into the grown file and one still in the WAL:
  // the same idle reader sees each at its next read.
  ASSERT_TRUE(t.state->db->lock()->exec(
      "WITH RECURSIVE n(i) AS (SELECT 501 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
      "SELECT 'n' || i, 'p', 'N', 'rule', 'project', hex(randomblob(400)) FROM n;"
      "PRAGMA wal_checkpoint(TRUNCATE);"));
  EXPECT_EQ(count_nodes(*t.state->hook_db), 1000);
  ASSERT_TRUE(t.state->db->lock()->exec(
      "INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
      "VALUES ('n1001', 'p', 'N', 'rule', 'project', 'late');"));
  EXPECT_EQ(count_nodes(*t.state->hook_db), 1001);

  // Idle past the delay and lent again: the same answers.
  release_idle_memory(*t.state, std::chrono::steady_clock::now() + kIdleCacheRelease + std::chrono::seconds(1));
  EXPECT_EQ(count_nodes(*t.state->hook_db), 1001);
  EXPECT_EQ(mappings_of(file), before);
}

}  // namespace
}  // namespace quorvane::app::state
