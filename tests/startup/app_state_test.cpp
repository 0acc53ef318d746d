/*
 * Exercises the assembly of the application state from the stores on disk, including the work that
 * goes on in a background thread after the call returns. The main database comes first and its
 * failure ends the start, while a broken registry or token store is left out and logged. A start
 * also narrows file permissions, registers projects missing from the registry and launches the
 * back-fill, which takes the main database lock. Tests steer that thread through process-wide
 * hooks and use promises or a condition variable to fix the order of events. Many build the state
 * twice on one folder to see what a restart keeps or repairs.
 */
#include "startup/app_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "context_engine/graph_snapshot_cache.h"
#include "db/backfill_stamp.h"
#include "db/context_node.h"
#include "db/health.h"
#include "db/open.h"
#include "db/project.h"
#include "db/registry.h"
#include "db/search.h"
#include "db/sqlite.h"
#include "db/corrupt_helpers.h"
#include "db/file_mapping.h"
#include "workflows/spec_node_sync.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace quorvane::startup {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::LogCapture;

// Keeps the permission, set-id and sticky bits and drops the file type. A file that cannot be
// examined gives 0, which matches none of the expected modes, so a missing file fails the check.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Opens a database directly, apart from the assembled state, to see what is really on disk. The
// check is the non-fatal kind because the fatal macros cannot be used in a function returning a
// value; a failure is recorded and an empty connection returned.
db::Connection open_plain(const fs::path& path) {
  auto conn = db::Connection::open_read_write(path.native());
  EXPECT_TRUE(conn) << conn.error();
  return conn ? std::move(*conn) : db::Connection();
}

// The hooks and the pending alerts belong to the process, not to a state, so they are cleared
// around a test to keep it from affecting the next.
class BuildAppStateTest : public ::testing::Test {
 protected:
  // Alerts left by earlier code would otherwise be counted by a test that expects exactly one.
  void SetUp() override { (void)db::health::take_pending_alerts(); }
  void TearDown() override {
    // Hooks installed by tests may capture their local variables by reference, so they must not
    // outlive the test.
    set_backfill_hook({});
    workflows::spec_node_sync::set_backfill_pause_hook({});
    (void)db::health::take_pending_alerts();
  }

  fs::path home_folder() const { return isolated.home / ".quorvane"; }

  // As a member it is built before SetUp and destroyed after TearDown, so the folders outlast the
  // states created in a test body.
  IsolatedHome isolated;
};

TEST_F(BuildAppStateTest, FreshInstallationCreatesEveryStoreAndRunsOffline) {
  // An empty optional removes the variable, so a gateway address set on the developer's machine
  // cannot turn this into an online start.
  testing::ScopedEnv no_gateway("QUORVANE_GATEWAY_URL", std::nullopt);
  LogCapture logs;
  auto assembled = build_app_state(isolated.app_data(), 43210);
  ASSERT_TRUE(assembled) << assembled.error();
  const auto& state = *assembled->state;

  EXPECT_TRUE(fs::is_regular_file(isolated.app_data() / ".quorvane" / "quorvane.db"));
  EXPECT_TRUE(fs::is_regular_file(isolated.app_data() / ".quorvane" / "quorvane.version.db"));
  EXPECT_TRUE(fs::is_regular_file(home_folder() / "registry.db"));
  EXPECT_TRUE(fs::is_regular_file(home_folder() / "local-api.token"));
  EXPECT_TRUE(state.registry_db.has_value());
  ASSERT_TRUE(state.auth_db.has_value());
  EXPECT_FALSE(state.gateway.has_value());
  EXPECT_EQ(state.mcp_port, 43210);
  EXPECT_EQ(state.data_dir, isolated.app_data());
  EXPECT_EQ(state.local_api_token.size(), 64u);
  // Assembly receives a port number but does not publish an address; that slot stays empty until
  // the API server has been started.
  EXPECT_FALSE(state.api_address.get().has_value());
  EXPECT_FALSE(state.quit_requested.load());

  auto auth = open_plain(home_folder() / "auth.db");
  EXPECT_EQ(auth.query_int64("PRAGMA user_version"), 1);
  // The query gives an optional inside a result. Falling back to an empty optional turns a failed
  // query into a plain mismatch with "wal".
  EXPECT_EQ(auth.query_optional_text("PRAGMA journal_mode").value_or(std::nullopt), std::optional<std::string>("wal"));
  ASSERT_TRUE(auth.execute("INSERT INTO auth_token (token_type, encrypted_token, nonce) VALUES ('access', x'00', x'01')"));
  // The insert above names no id, so the 16 characters read here come from the schema's own
  // default.
  auto row_id = auth.query_optional_text("SELECT id FROM auth_token");
  ASSERT_TRUE(row_id && *row_id);
  EXPECT_EQ((*row_id)->size(), 16u);
  EXPECT_FALSE(auth.execute("INSERT INTO auth_token (token_type, encrypted_token, nonce) VALUES ('other', x'00', x'01')"))
      << "token_type is checked";

  auto assembled_log = logs.find("app state assembled");
  ASSERT_EQ(assembled_log.size(), 1u);
  EXPECT_EQ(assembled_log[0].field("databases_open"), "true");
  EXPECT_EQ(assembled_log[0].field("gateway_configured"), "false");
  auto offline = logs.find("gateway client not configured");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].field("mode"), "offline");
  EXPECT_EQ(offline[0].field("error"), "gateway not configured: QUORVANE_GATEWAY_URL is not configured");
  EXPECT_EQ(offline[0].level, logging::Level::Info);
  // The token must not reach the log. Each field is searched in its serialised form, which also
  // finds the token inside nested values.
  for (const auto& record : logs.records()) {
    for (const auto& field : record.fields) {
      EXPECT_EQ(field.value.dump().find(state.local_api_token), std::string::npos) << record.message;
    }
  }
}

TEST_F(BuildAppStateTest, AConfiguredGatewayAddressBuildsTheClient) {
  testing::ScopedEnv url("QUORVANE_GATEWAY_URL", std::string("http://gw.example.test:8080/base"));
  testing::ScopedEnv token("QUORVANE_AUTH_TOKEN", std::string("static-9b2f-token"));
  LogCapture logs;
  auto assembled = build_app_state(isolated.app_data(), 1);
  ASSERT_TRUE(assembled) << assembled.error();
  const auto& gateway = assembled->state->gateway;
  ASSERT_TRUE(gateway.has_value());
  EXPECT_EQ(gateway->base_url(), "http://gw.example.test:8080/base");
  EXPECT_EQ(gateway->static_auth_token(), "static-9b2f-token");
  EXPECT_FALSE(logs.contains("gateway client not configured"));
  auto assembled_log = logs.find("app state assembled");
  ASSERT_EQ(assembled_log.size(), 1u);
  EXPECT_EQ(assembled_log[0].field("gateway_configured"), "true");
  for (const auto& record : logs.records()) {
    for (const auto& field : record.fields) {
      EXPECT_EQ(field.value.dump().find("static-9b2f-token"), std::string::npos) << record.message;
    }
  }
}

TEST_F(BuildAppStateTest, TokenStoreIsPrivateOnEveryStart) {
  {
    auto first = build_app_state(isolated.app_data(), 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(mode_of(home_folder() / "auth.db"), 0600u);
    // The write-ahead file can be examined because the first state is still alive in this block;
    // SQLite normally removes it when the last connection closes.
    EXPECT_EQ(mode_of(home_folder() / "auth.db-wal"), 0600u);
  }
  ::chmod((home_folder() / "auth.db").c_str(), 0644);
  // The mode was widened while no state was open, so this start must narrow an existing file and
  // not just create new ones privately.
  auto second = build_app_state(isolated.app_data(), 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(mode_of(home_folder() / "auth.db"), 0600u);
  EXPECT_EQ(mode_of(home_folder()), 0700u);
}

// The main database holds every project's bearer token. Under a permissive umask, and after an
// older release left everything wide, a start leaves the data folder and every database file
// readable by the owner alone.
TEST_F(BuildAppStateTest, DataFolderAndDatabasesArePrivateOnEveryStart) {
  const fs::path data_folder = isolated.app_data() / ".quorvane";
  // With this mask new files would come out as 0644 and folders as 0755, so the private modes
  // below must be set by the start itself.
  const mode_t old_umask = ::umask(0022);
  {
    auto first = build_app_state(isolated.app_data(), 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(mode_of(isolated.app_data()), 0700u);
    EXPECT_EQ(mode_of(data_folder), 0700u);
  }
  // The first state has closed by now. Widening the folder and the databases imitates an
  // installation that was left readable by others.
  ASSERT_EQ(::chmod(data_folder.c_str(), 0755), 0);
  for (const char* name : {"quorvane.db", "quorvane.version.db"}) ASSERT_EQ(::chmod((data_folder / name).c_str(), 0644), 0);
  ASSERT_EQ(::chmod((home_folder() / "registry.db").c_str(), 0644), 0);

  auto second = build_app_state(isolated.app_data(), 1);
  ::umask(old_umask);
  ASSERT_TRUE(second);
  EXPECT_EQ(mode_of(data_folder), 0700u);
  const fs::path databases[] = {data_folder / "quorvane.db", data_folder / "quorvane.version.db",
                                home_folder() / "registry.db"};
  // The second state stays in scope through this loop, which keeps the connections open and the
  // side files on disk. Those files hold database content too, so their modes matter as much as
  // the main file's.
  for (const auto& path : databases) {
    EXPECT_EQ(mode_of(path), 0600u) << path;
    for (const char* suffix : {"-wal", "-shm"}) {
      const fs::path side = path.string() + suffix;
      ASSERT_TRUE(fs::exists(side)) << side << " (the connection is open)";
      EXPECT_EQ(mode_of(side), 0600u) << side;
    }
  }
}

TEST_F(BuildAppStateTest, ExistingTokenStoreKeepsItsRowsAcrossStarts) {
  {
    auto first = build_app_state(isolated.app_data(), 1);
    ASSERT_TRUE(first);
    // This lock is declared after the state and so is released before it at the end of the block;
    // the next start then finds the store closed.
    auto auth = first->state->auth_db->lock();
    ASSERT_TRUE(auth->execute(
        "INSERT INTO auth_token (token_type, encrypted_token, nonce) VALUES ('refresh', x'0102', x'03')"));
    ASSERT_TRUE(auth->exec("PRAGMA user_version = 5;"));
  }
  auto second = build_app_state(isolated.app_data(), 1);
  ASSERT_TRUE(second);
  auto auth = second->state->auth_db->lock();
  EXPECT_EQ(auth->query_int64("SELECT count(*) FROM auth_token WHERE token_type = 'refresh'"), 1);
  // The start writes its own schema number over the 5 stored above, and the row inserted earlier
  // survives it.
  EXPECT_EQ(auth->query_int64("PRAGMA user_version"), 1);
}

TEST_F(BuildAppStateTest, TokenStoreThatIsNotADatabaseOnlyLogs) {
  fs::create_directories(home_folder());
  // SQLite opens a file lazily, so this content is noticed at the first statement. That is why the
  // failure is reported under the schema phase, and the state is still built without the token
  // store.
  std::ofstream(home_folder() / "auth.db") << std::string(4096, 'x');
  LogCapture logs;
  auto assembled = build_app_state(isolated.app_data(), 1);
  ASSERT_TRUE(assembled) << assembled.error();
  EXPECT_FALSE(assembled->state->auth_db.has_value());
  auto failed = logs.find("auth.db schema init failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("phase"), "schema_init");
  EXPECT_EQ(failed[0].field("database"), "auth.db");
  EXPECT_EQ(failed[0].level, logging::Level::Error);
}

TEST_F(BuildAppStateTest, DamagedRegistryIsLeftOutAndItsAlertWaits) {
  fs::create_directories(home_folder());
  ASSERT_TRUE(testing::make_notes_database(home_folder() / "registry.db", 3));
  ASSERT_TRUE(testing::damage_table(home_folder() / "registry.db", "notes"));
  LogCapture logs;
  auto assembled = build_app_state(isolated.app_data(), 1);
  ASSERT_TRUE(assembled) << assembled.error();
  EXPECT_FALSE(assembled->state->registry_db.has_value());
  auto warned = logs.find("registry.db unavailable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("database"), "registry.db");
  // The alert is kept until someone takes it. SetUp emptied the list, so the single entry belongs
  // to this start.
  auto alerts = db::health::take_pending_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].database, "registry.db");
}

// Projects stored before the registry was kept in step get their entries at start-up; an entry
// that exists keeps its folder and account, and a second start adds nothing.
TEST_F(BuildAppStateTest, ProjectsWithoutARegistryEntryAreRegisteredAtStartUp) {
  set_backfill_hook([](db::Connection&) {});
  fs::create_directories(isolated.app_data() / ".quorvane");
  std::vector<std::string> ids;
  {
    // Projects are written straight to the main database, and the connection closes with the
    // block, before the first start opens the same file.
    auto main = db::open(isolated.app_data() / ".quorvane" / "quorvane.db");
    ASSERT_TRUE(main) << main.error();
    for (const char* name : {"One", "Two"}) {
      auto project = db::project::create_project(*main, name, "goal");
      ASSERT_TRUE(project) << project.error();
      ids.push_back(project->id);
    }
  }
  {
    auto path = db::registry::registry_db_path();
    ASSERT_TRUE(path) << path.error();
    auto registry = db::open_registry(*path);
    ASSERT_TRUE(registry) << registry.error();
    ASSERT_TRUE(registry->exec("INSERT INTO account (id, email) VALUES ('acct', 'a@example.com')"));
    // Gives the second project an entry with a stale name, a folder and an account. The first
    // project has none, so the starts below meet both cases.
    ASSERT_TRUE(registry->execute(
        "INSERT INTO project_registry (id, name, path, account_id) VALUES (?1, 'Old name', '/repos/two', 'acct')",
        ids[1]));
  }

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    LogCapture logs;
    auto assembled = build_app_state(isolated.app_data(), 1);
    ASSERT_TRUE(assembled) << assembled.error();
    auto registry = assembled->state->registry_db->lock();
    auto one = db::registry::get_registry_entry(*registry, ids[0]);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->name, "One");
    EXPECT_EQ(one->path, "");
    EXPECT_EQ(one->account_id, db::registry::kLocalAccountId);
    EXPECT_TRUE(one->workspace_id);
    auto two = db::registry::get_registry_entry(*registry, ids[1]);
    ASSERT_TRUE(two) << two.error();
    // The name is refreshed from the main database, while the folder and account exist only in the
    // registry and must be kept.
    EXPECT_EQ(two->name, "Two");
    EXPECT_EQ(two->path, "/repos/two");
    EXPECT_EQ(two->account_id, "acct");
    EXPECT_EQ(*registry->query_int64("SELECT COUNT(*) FROM project_registry"), 2);
    auto registered = logs.find("registered projects in the registry");
    // The first start reports one registration, for the project without an entry; renaming the
    // other does not count. The second start has nothing to add and logs nothing.
    if (start == 0) {
      ASSERT_EQ(registered.size(), 1u);
      EXPECT_EQ(registered[0].field("count"), "1");
    } else {
      EXPECT_TRUE(registered.empty());
    }
  }
}

TEST_F(BuildAppStateTest, DamagedMainDatabaseFailsBeforeTheOptionalStoresAndTheToken) {
  fs::create_directories(isolated.app_data() / ".quorvane");
  ASSERT_TRUE(testing::make_notes_database(isolated.app_data() / ".quorvane" / "quorvane.db", 0));
  ASSERT_TRUE(testing::damage_table(isolated.app_data() / ".quorvane" / "quorvane.db", "notes"));
  auto assembled = build_app_state(isolated.app_data(), 1);
  ASSERT_FALSE(assembled);
  EXPECT_NE(assembled.error().message().find("corruption"), std::string::npos) << assembled.error();
  // The absence of these files proves the order: the main database is checked before the other
  // stores and the token are created, so a failed start leaves none of them behind.
  EXPECT_FALSE(fs::exists(home_folder() / "registry.db"));
  EXPECT_FALSE(fs::exists(home_folder() / "auth.db"));
  EXPECT_FALSE(fs::exists(home_folder() / "local-api.token"));
  EXPECT_FALSE(fs::exists(isolated.app_data() / ".quorvane" / "quorvane.version.db"));
}

TEST_F(BuildAppStateTest, DataFolderThatCannotBeCreatedIsAnIoError) {
  // Creates the parent only, so that the next line can put a regular file where the application
  // folder should be.
  fs::create_directories(isolated.data);
  std::ofstream(isolated.app_data()) << "a file where the folder belongs";
  auto assembled = build_app_state(isolated.app_data(), 1);
  ASSERT_FALSE(assembled);
  EXPECT_EQ(assembled.error().kind(), ErrorKind::Io);
}

TEST_F(BuildAppStateTest, BackfillRunsOnItsOwnThreadHoldingTheMainDatabase) {
  std::promise<std::pair<std::thread::id, int64_t>> ran;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The shared future is captured by value and the promise by reference. The hook reports its
  // thread and the project count, then waits, which keeps the main database locked for as long as
  // the test wants. A failed query reports -1, distinct from the expected 0.
  set_backfill_hook([&ran, released](db::Connection& main) {
    ran.set_value({std::this_thread::get_id(), main.query_int64("SELECT count(*) FROM project").value_or(-1)});
    released.wait();
  });
  auto assembled = build_app_state(isolated.app_data(), 1);
  ASSERT_TRUE(assembled);
  // Returns once the hook is running, so the lock attempt below is sure to meet a back-fill in
  // progress.
  auto [thread, projects] = ran.get_future().get();
  EXPECT_TRUE(thread != std::this_thread::get_id()) << "the back-fill ran on the caller's thread";
  EXPECT_EQ(projects, 0);

  // While the back-fill runs, the main database stays locked.
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    auto db = assembled->state->db->lock();
    locked = true;
  });
  // The pause gives the waiter a chance to take the lock wrongly. A slow waiter cannot cause a
  // false failure, since the flag just stays false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A non-fatal check, because returning here would destroy a joinable thread and terminate the
  // process before the hook is released.
  EXPECT_FALSE(locked.load());
  release.set_value();
  waiter.join();
  EXPECT_TRUE(locked.load());
}

TEST_F(BuildAppStateTest, DefaultBackfillGivesEveryExistingProjectItsSpecNodes) {
  // Projects stored by an earlier version, before their spec nodes existed.
  fs::create_directories(isolated.app_data() / ".quorvane");
  std::vector<std::string> ids;
  {
    auto main = db::open(isolated.app_data() / ".quorvane" / "quorvane.db");
    ASSERT_TRUE(main) << main.error();
    for (const char* name : {"One", "Two"}) {
      auto project = db::project::create_project(*main, name, fmt::format("goal of {}", name));
      ASSERT_TRUE(project) << project.error();
      ids.push_back(project->id);
    }
  }
  auto assembled = build_app_state(isolated.app_data(), 1);
  ASSERT_TRUE(assembled) << assembled.error();

  // The back-fill writes a project's spec nodes first and indexes it after, letting go of the
  // main database in between; it is done once it has marked every project. The test waits for
  // that rather than for the nodes: a back-fill thread left running while the process exits
  // finds the libraries it uses already torn down.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The lock lives in the inner block and the sleep lies outside it, so the back-fill can take the
  // database between looks. An error reading a mark counts as not done, and the deadline ends the
  // wait without hanging.
  for (bool done = false; !done && std::chrono::steady_clock::now() < give_up;) {
    {
      auto db = assembled->state->db->lock();
      done = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        auto current = db::backfill_stamp::backfill_current(*db, id);
        return current && *current;
      });
    }
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto db = assembled->state->db->lock();
  for (const auto& id : ids) {
    auto nodes = db::context_node::list_context_nodes(*db, id);
    ASSERT_TRUE(nodes) << nodes.error();
    // Nothing but the projects was stored beforehand, so the one node found must have come from
    // the back-fill.
    ASSERT_EQ(nodes->size(), 1u) << id;
    EXPECT_EQ((*nodes)[0].name, "Project Goal");
  }
}

// Waits up to 90 s for `ready`, looking every few milliseconds; answers whether it came.
template <typename Ready>
bool wait_for(Ready&& ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The condition is tested before the clock, so one that already holds succeeds without a sleep,
  // and a slow final look still counts if it succeeds.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The state going while the back-fill runs asks it to stop and waits for its current step: the
// back-fill ends there, the project it was in stays unmarked, and the next start completes it.
TEST_F(BuildAppStateTest, TheStateGoingStopsTheBackfillBetweenStepsAndTheNextStartCompletesIt) {
  const fs::path main_path = isolated.app_data() / ".quorvane" / "quorvane.db";
  fs::create_directories(main_path.parent_path());
  std::string big;
  {
    // Written behind the index's back, as an older release or an import from outside might.
    auto main = db::open(main_path);
    ASSERT_TRUE(main) << main.error();
    auto project = db::project::create_project(*main, "Big", "goal");
    ASSERT_TRUE(project) << project.error();
    big = project->id;
    // One transaction spares a commit to disk for each of the 3000 rows.
    ASSERT_TRUE(main->exec("BEGIN"));
    // Names run from bulk0000 to bulk2999, and the same text serves as id and name. The raw
    // inserts give the back-fill enough unindexed rows to be caught part way.
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(main->execute("INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
                                "VALUES (?1, ?2, ?1, 'rule', 'project', 'body of a node')",
                                fmt::format("bulk{:04}", i), big));
    }
    ASSERT_TRUE(main->exec("COMMIT"));
  }
  // A mark that cannot be read counts as absent, so an error cannot pass for a finished back-fill.
  auto marked = [&](db::Connection& conn) {
    auto current = db::backfill_stamp::backfill_current(conn, big);
    return current && *current;
  };
  // Asks what a reindex would alter without doing it; the index is current when the answer is
  // nothing.
  auto index_current = [&](db::Connection& conn) {
    auto would = db::search::reindex_would_change(conn, big);
    EXPECT_TRUE(would) << would.error();
    return would && !*would;
  };

  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  // Runs on the back-fill thread and stops it at its first step only: once held is set, later
  // steps return at once. Waiting on the condition variable gives up the mutex, which lets the
  // test thread see held and later set released.
  workflows::spec_node_sync::set_backfill_pause_hook([&](std::string_view phase) {
    if (phase != "step") return;
    std::unique_lock lock(mutex);
    if (held) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  auto assembled = build_app_state(isolated.app_data(), 1);
  ASSERT_TRUE(assembled) << assembled.error();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(90), [&] { return held; }));
  }
  // The last holder lets the state go on a thread of its own: it waits there for the back-fill,
  // which this thread lets go once the stop was asked for.
  const std::stop_token stop = assembled->state->backfill_stop_token();
  std::thread going([state = std::move(assembled->state)]() mutable { state.reset(); });
  // The outcome is kept and asserted only after the join: a fatal check here would leave with the
  // back-fill still paused and the thread joinable.
  const bool asked = wait_for([&] { return stop.stop_requested(); });
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  // The flag was set under the mutex, so the back-fill cannot miss the change between testing it
  // and going to sleep.
  changed.notify_all();
  going.join();
  workflows::spec_node_sync::set_backfill_pause_hook({});
  ASSERT_TRUE(asked);
  {
    // Opens the file afresh once the state is gone. The missing mark makes the next start redo
    // this project, and automatic merging must be back on even though the work was cut short.
    auto main = db::open(main_path);
    ASSERT_TRUE(main) << main.error();
    EXPECT_FALSE(marked(*main));
    EXPECT_FALSE(index_current(*main)) << "the back-fill went on after the state went";
    EXPECT_FALSE(*db::search::automerge_off(*main)) << "the index's merging was left off";
  }

  auto second = build_app_state(isolated.app_data(), 1);
  ASSERT_TRUE(second) << second.error();
  // Takes the lock anew on each look, so the second back-fill can make progress in between.
  EXPECT_TRUE(wait_for([&] {
    auto db = second->state->db->lock();
    return marked(*db);
  }));
  auto db = second->state->db->lock();
  EXPECT_TRUE(index_current(*db));
  // The 3000 bulk rows plus the goal node written by the back-fill make 3001. Duplicates from the
  // interrupted pass would raise the count and lost rows would lower it.
  EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'context_node'").value_or(-1), 3001);
}

// A project made active while the back-fill runs has the hooks' copy of its graph read once the
// back-fill ends, without a hook asking; a project that is not active gets none.
TEST_F(BuildAppStateTest, TheProjectActiveWhenTheBackfillEndsHasItsGraphHeld) {
  namespace snapshots = context_engine::graph_snapshot;
  // The held graph copies belong to the process and outlive a state, so the test starts by
  // dropping those left by others.
  snapshots::release_idle(std::chrono::steady_clock::now(), true);
  fs::create_directories(isolated.app_data() / ".quorvane");
  std::vector<std::string> ids;
  {
    auto main = db::open(isolated.app_data() / ".quorvane" / "quorvane.db");
    ASSERT_TRUE(main) << main.error();
    for (const char* name : {"Active", "Idle"}) {
      auto project = db::project::create_project(*main, name, "goal");
      ASSERT_TRUE(project) << project.error();
      // Both projects get the same node and file mapping, so being active is the one difference
      // that can explain a copy being held.
      auto node = db::context_node::create_context_node(
          *main, {.project_id = project->id, .name = "Auth", .type = "rule", .scope_level = "feature",
                  .scope_name = "auth", .content = "body"});
      ASSERT_TRUE(node) << node.error();
      ASSERT_TRUE(db::file_mapping::create_file_mapping(*main, project->id, "src/auth/**", node->id));
      ids.push_back(project->id);
    }
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Keeps the back-fill from ending until the test lets go, which guarantees that the project
  // below becomes active while it is still running.
  set_backfill_hook([released](db::Connection&) { released.wait(); });
  auto assembled = build_app_state(isolated.app_data(), 1);
  ASSERT_TRUE(assembled) << assembled.error();
  app::state::AppState& state = *assembled->state;
  const fs::path root = isolated.home / "active-root";
  fs::create_directories(root);
  // Starting the watcher is what makes the first project active; the second is left without one.
  ASSERT_TRUE(state.watcher_manager->start(ids[0], root, state.change_tx));
  release.set_value();

  // Whether a copy current at the committed state is held, looked at without bringing one about.
  auto held = [&](const std::string& id) {
    auto lease = state.hook_db->acquire();
    // The lease is checked before it is followed. A null snapshot means that no current copy is
    // held, and looking does not start a build.
    return lease && snapshots::held_snapshot(**lease, id) != nullptr;
  };
  EXPECT_TRUE(wait_for([&] {
    // The build may not have been requested yet when this is first reached, so waiting for builds
    // alone is not enough and the whole look is repeated.
    snapshots::wait_for_builds();
    return held(ids[0]);
  }));
  // Checked after the active project's copy has arrived, when the step that follows the back-fill
  // has had its effect.
  EXPECT_FALSE(held(ids[1]));
  state.watcher_manager->stop();
  // The watcher and the back-fill are stopped before the copies are dropped, so they do not go on
  // working while the cache is being emptied.
  state.stop_backfill();
  snapshots::release_idle(std::chrono::steady_clock::now(), true);
}

}  // namespace
}  // namespace quorvane::startup
