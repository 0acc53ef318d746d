#include "db/topology.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "db/graph_fixture.h"
#include "db/schema.h"
#include "db/topology_run.h"
#include "db/util.h"

namespace quorvane::db::topology {
namespace {

namespace fs = std::filesystem;
namespace runs = db::topology_run;

class TopologyStoreTest : public testing::GraphTest {
 protected:
  TopologyNode node(const std::string& kind, const std::string& name, std::optional<std::string> qualifier = {},
                    const std::string& project = "p1", std::optional<std::string> file = "a.rs") {
    auto stored = upsert_topology_node(conn, {project, kind, name, std::move(qualifier), std::move(file), 1, "{}"});
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : TopologyNode{};
  }
  // `count` modules of 200 bytes each from index `from`, in one transaction: enough to grow the log.
  void insert_modules(int from, int count) { insert_modules_on(conn, from, count); }
  static void insert_modules_on(Connection& on, int from, int count) {
    auto tx = Transaction::begin(on);
    ASSERT_TRUE(tx);
    for (int i = from; i < from + count; ++i) {
      ASSERT_TRUE(upsert_topology_node(on, {"p1", "rust_module", "src/m" + std::to_string(i) + ".rs", std::nullopt,
                                            std::string(200, 'x'), i, "{}"}));
    }
    ASSERT_TRUE(tx->commit());
  }
  TopologyEdge edge(const TopologyNode& from, const TopologyNode& to, const std::string& relation = "imports",
                    const std::string& extractor = "rust_use") {
    auto stored = upsert_topology_edge(conn, {"p1", from.id, to.id, relation, extractor, "a.rs", 3, "{}"});
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : TopologyEdge{};
  }
};

TEST_F(TopologyStoreTest, NodeUpsertKeepsIdentityAndOverwritesPlace) {
  TopologyNode first = node("rust_module", "src/a.rs");
  ASSERT_TRUE(conn.execute("UPDATE topology_node SET created_at = '2020-01-01T00:00:00.000Z', updated_at = "
                           "'2020-01-01T00:00:00.000Z' WHERE id = ?1",
                           first.id));
  auto again = upsert_topology_node(conn, {"p1", "rust_module", "src/a.rs", std::nullopt, std::nullopt, 7, R"({"x":1})"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first.id);
  EXPECT_EQ(again->created_at, "2020-01-01T00:00:00.000Z");
  EXPECT_GT(again->updated_at, "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(again->source_file, std::nullopt);  // an absent new value clears the stored one
  EXPECT_EQ(again->source_line, 7);
  EXPECT_EQ(again->attrs_json, R"({"x":1})");

  // Absent and empty qualifiers are different nodes; two absent ones are the same.
  TopologyNode absent = node("route", "/x");
  TopologyNode empty = node("route", "/x", "");
  TopologyNode get = node("route", "/x", "GET");
  EXPECT_EQ(node("route", "/x").id, absent.id);
  EXPECT_NE(absent.id, empty.id);
  EXPECT_NE(empty.id, get.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE project_id = 'p1'"), 4);
}

// A writer stamped with one time writes it where the tables' clock default would, in the same
// text form; without a stamp the default still decides.
TEST_F(TopologyStoreTest, AStampedWriterWritesItsTimeInTheClocksForm) {
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::string stamp = util::now_timestamp();
  ASSERT_TRUE(std::regex_match(stamp, form)) << stamp;

  TopologyWriter clock(conn);
  ASSERT_TRUE(clock.insert_node_as("00000000000000000000000000000001", "p1", "rust_module", "src/a.rs", std::nullopt,
                                   "src/a.rs", 1, "{}"));
  TopologyWriter stamped(conn);
  stamped.stamp_with("2031-02-03T04:05:06.789Z");
  ASSERT_TRUE(stamped.insert_node_as("00000000000000000000000000000002", "p1", "rust_module", "src/b.rs",
                                     std::nullopt, "src/b.rs", 2, "{}"));
  ASSERT_TRUE(stamped.insert_edge_as("00000000000000000000000000000003", "p1", "00000000000000000000000000000002",
                                     "00000000000000000000000000000001", "imports", "rust_use", "src/b.rs", 2, "{}"));

  auto by_clock = get_topology_node_by_id(conn, "p1", "00000000000000000000000000000001");
  ASSERT_TRUE(by_clock && *by_clock);
  EXPECT_TRUE(std::regex_match((*by_clock)->created_at, form)) << (*by_clock)->created_at;
  EXPECT_NE((*by_clock)->created_at, "2031-02-03T04:05:06.789Z");
  auto node = get_topology_node_by_id(conn, "p1", "00000000000000000000000000000002");
  ASSERT_TRUE(node && *node);
  EXPECT_EQ((*node)->created_at, "2031-02-03T04:05:06.789Z");
  EXPECT_EQ((*node)->updated_at, "2031-02-03T04:05:06.789Z");
  auto edges = list_topology_edges(conn, "p1");
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_EQ(edges->front().created_at, "2031-02-03T04:05:06.789Z");

  // An update moves updated_at to the stamp and leaves created_at alone.
  stamped.stamp_with("2032-01-01T00:00:00.000Z");
  ASSERT_TRUE(stamped.update_node("00000000000000000000000000000001", std::optional<std::string>("src/a.rs"), 9, "{}"));
  auto updated = get_topology_node_by_id(conn, "p1", "00000000000000000000000000000001");
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((*updated)->updated_at, "2032-01-01T00:00:00.000Z");
  EXPECT_EQ((*updated)->created_at, (*by_clock)->created_at);
  EXPECT_EQ((*updated)->source_line, 9);
}

TEST_F(TopologyStoreTest, EdgeIdentityIncludesRelationAndExtractor) {
  TopologyNode a = node("m", "a");
  TopologyNode b = node("m", "b");
  TopologyEdge first = edge(a, b);
  auto again = upsert_topology_edge(conn, {"p1", a.id, b.id, "imports", "rust_use", std::nullopt, 9, R"({"k":2})"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first.id);
  EXPECT_EQ(again->source_file, std::nullopt);
  EXPECT_EQ(again->source_line, 9);
  EXPECT_NE(edge(a, b, "calls").id, first.id);
  EXPECT_NE(edge(a, b, "imports", "ts_import").id, first.id);
  EXPECT_EQ(list_topology_edges(conn, "p1")->size(), 3u);

  // An edge whose endpoint names no node is refused by the foreign keys.
  auto dangling = upsert_topology_edge(conn, {"p1", a.id, "nope", "imports", "x", std::nullopt, std::nullopt, "{}"});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), ErrorKind::Database);
}

TEST_F(TopologyStoreTest, ListsOrdersNodeEdgesAndOrphanSweep) {
  TopologyNode b = node("table", "b");
  TopologyNode a = node("table", "a");
  TopologyNode m = node("module", "z");
  node("table", "lonely");
  node("module", "other", {}, "p2");
  edge(a, b);
  edge(a, a, "self");

  auto nodes = list_topology_nodes(conn, "p1");
  ASSERT_TRUE(nodes);
  std::vector<std::string> names;
  for (const auto& n : *nodes) names.push_back(n.kind + ":" + n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"module:z", "table:a", "table:b", "table:lonely"}));

  auto of_a = list_topology_edges_for_node(conn, "p1", a.id);
  ASSERT_TRUE(of_a);
  EXPECT_EQ(of_a->size(), 2u);  // the self edge is listed once

  EXPECT_TRUE(get_topology_node_by_id(conn, "p1", a.id)->has_value());
  EXPECT_FALSE(get_topology_node_by_id(conn, "p2", a.id)->has_value());

  auto deleted = delete_orphan_topology_nodes(conn, "p1");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 2);  // z and lonely; p2's node is left alone
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE project_id = 'p2'"), 1);
  EXPECT_EQ(*delete_orphan_topology_nodes(conn, "p1"), 0);

  // Deleting a node deletes its edges.
  ASSERT_TRUE(conn.execute("DELETE FROM topology_node WHERE id = ?1", b.id));
  EXPECT_EQ(list_topology_edges(conn, "p1")->size(), 1u);
  (void)m;
}

TEST_F(TopologyStoreTest, JsonFormsKeepFieldOrderAndNulls) {
  TopologyNode n = node("route", "/x", std::nullopt, "p1", std::nullopt);
  const auto json = nlohmann::ordered_json(n);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "kind", "name", "qualifier", "source_file",
                                            "source_line", "attrs_json", "created_at", "updated_at"}));
  EXPECT_TRUE(json["qualifier"].is_null());
  EXPECT_TRUE(json["source_file"].is_null());
  EXPECT_EQ(json["attrs_json"], "{}");

  auto run = runs::open_extraction_run(conn, {"p1", "manual", ""});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(nlohmann::ordered_json(*run).dump(),
            nlohmann::ordered_json({{"id", run->id},
                                    {"project_id", "p1"},
                                    {"started_at", run->started_at},
                                    {"finished_at", nullptr},
                                    {"trigger", "manual"},
                                    {"files_processed", 0},
                                    {"nodes_upserted", 0},
                                    {"edges_upserted", 0},
                                    {"nodes_deleted", 0},
                                    {"edges_deleted", 0},
                                    {"errors_json", "[]"}})
                .dump());
}

TEST_F(TopologyStoreTest, RunsCloseListAndLatest) {
  EXPECT_FALSE(runs::latest_extraction_run(conn, "p1")->has_value());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto run = runs::open_extraction_run(conn, {"p1", "watcher", ""});
    ASSERT_TRUE(run);
    ASSERT_TRUE(conn.execute("UPDATE topology_extraction_run SET started_at = ?1 WHERE id = ?2",
                             "2026-01-0" + std::to_string(i + 1) + "T00:00:00.000Z", run->id));
    ids.push_back(run->id);
  }
  ASSERT_TRUE(runs::close_extraction_run(conn, {ids[3], 5, 4, 3, 2, 1, R"(["x: y"])"}));
  auto closed = runs::get_extraction_run(conn, ids[3]);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->finished_at.has_value());
  EXPECT_EQ(closed->files_processed, 5);
  EXPECT_EQ(closed->edges_deleted, 1);
  EXPECT_EQ(closed->errors_json, R"(["x: y"])");
  EXPECT_TRUE(runs::close_extraction_run(conn, {"no-such-run", 0, 0, 0, 0, 0, "[]"}));
  EXPECT_FALSE(runs::get_extraction_run(conn, "no-such-run"));

  auto two = runs::list_extraction_runs(conn, "p1", 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, ids[3]);
  EXPECT_EQ((*two)[1].id, ids[2]);
  EXPECT_TRUE(runs::list_extraction_runs(conn, "p1", 0)->empty());
  EXPECT_EQ((*runs::latest_extraction_run(conn, "p1"))->id, ids[3]);
}

// Derived rows commit without waiting for the disk; the connection's own level comes back after,
// and inside a transaction (where SQLite refuses the change) nothing is touched.
TEST_F(TopologyStoreTest, DerivedRowsSyncLowersTheLevelOnlyWhileItLives) {
  ASSERT_TRUE(conn.exec("PRAGMA synchronous = FULL;"));
  {
    const DerivedRowsSync sync(conn);
    EXPECT_EQ(count("PRAGMA synchronous"), 1);  // NORMAL
    node("rust_module", "src/a.rs");
  }
  EXPECT_EQ(count("PRAGMA synchronous"), 2);  // FULL again
  ASSERT_TRUE(conn.exec("PRAGMA synchronous = EXTRA;"));
  {
    const DerivedRowsSync sync(conn);
    EXPECT_EQ(count("PRAGMA synchronous"), 1);
  }
  EXPECT_EQ(count("PRAGMA synchronous"), 3);
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    {
      const DerivedRowsSync sync(conn);
      EXPECT_EQ(count("PRAGMA synchronous"), 3);
    }
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count("PRAGMA synchronous"), 3);
}

// While a DeferredCheckpoint lives, commits leave the write-ahead log alone however long it
// grows (the database file keeps its size) and report its length; the automatic checkpoint comes
// back after, and a WalCheckpointer on a connection of its own copies the log into the file.
TEST_F(TopologyStoreTest, DeferredCommitsLeaveTheLogToTheCheckpointer) {
  const fs::path file = dir.path() / "quorvane.db";
  ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = 4; PRAGMA wal_checkpoint(TRUNCATE);"));
  const auto insert_many = [&](int from) { insert_modules(from, 400); };
  const auto size_before = fs::file_size(file);
  {
    const DeferredCheckpoint deferred(conn);
    EXPECT_EQ(deferred.threshold(), 4);
    insert_many(0);
    EXPECT_GT(deferred.wal_frames(), 4);
    EXPECT_EQ(fs::file_size(file), size_before) << "a deferred commit checkpointed the log";
  }
  EXPECT_EQ(count("PRAGMA wal_autocheckpoint"), 4);

  auto checkpointer = WalCheckpointer::beside(conn);
  ASSERT_TRUE(checkpointer) << checkpointer.error();
  ASSERT_NE(*checkpointer, nullptr);
  ASSERT_TRUE((*checkpointer)->checkpoint());
  const auto size_checkpointed = fs::file_size(file);
  EXPECT_GT(size_checkpointed, size_before);

  // Without the guard, the connection's own commit checkpoints again.
  insert_many(400);
  EXPECT_GT(fs::file_size(file), size_checkpointed);

  // An in-memory database has no log and gets no checkpointer.
  auto memory = Connection::open_read_write(":memory:");
  ASSERT_TRUE(memory);
  auto none = WalCheckpointer::beside(*memory);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// A requested checkpoint runs on the checkpointer's own thread: the log is copied into the file
// once it has run, requests made back to back all end, and a checkpointer dropped with a request
// still pending ends without waiting for it.
TEST_F(TopologyStoreTest, RequestedCheckpointsCopyTheLogOnTheCheckpointersThread) {
  const fs::path file = dir.path() / "quorvane.db";
  ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = 4; PRAGMA wal_checkpoint(TRUNCATE);"));
  const auto insert_many = [&](int from) {
    const DeferredCheckpoint deferred(conn);
    insert_modules(from, 400);
  };
  auto checkpointer = WalCheckpointer::beside(conn);
  ASSERT_TRUE(checkpointer && *checkpointer);
  const auto size_before = fs::file_size(file);
  insert_many(0);
  ASSERT_EQ(fs::file_size(file), size_before);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*checkpointer)->request());
  EXPECT_TRUE((*checkpointer)->drain());
  const auto size_checkpointed = fs::file_size(file);
  EXPECT_GT(size_checkpointed, size_before) << "the requested checkpoint did not copy the log";

  insert_many(400);
  EXPECT_TRUE((*checkpointer)->request());
  checkpointer->reset();
}

// While a CheckpointsBeside lives, the connection's commits do not checkpoint the log
// themselves (its automatic checkpoint reads as off), and one that leaves the log past the
// threshold has the checkpointer's thread copy it into the file. A DeferredCheckpoint meanwhile
// leaves that as it is. Once it goes, the automatic checkpoint is back with its threshold.
TEST_F(TopologyStoreTest, CheckpointsBesideTakeTheCheckpointOutOfTheCommits) {
  const fs::path file = dir.path() / "quorvane.db";
  ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = 4; PRAGMA wal_checkpoint(TRUNCATE);"));
  SharedConnection shared(std::move(conn));
  const auto autocheckpoint = [&] { return shared.lock()->query_int64("PRAGMA wal_autocheckpoint").value_or(-1); };
  const auto insert_many = [&](int from) {
    auto locked = shared.lock();
    auto tx = Transaction::begin(*locked);
    ASSERT_TRUE(tx);
    for (int i = from; i < from + 400; ++i) {
      ASSERT_TRUE(upsert_topology_node(*locked, {"p1", "rust_module", "src/m" + std::to_string(i) + ".rs",
                                                 std::nullopt, std::string(200, 'x'), i, "{}"}));
    }
    ASSERT_TRUE(tx->commit());
  };
  // Only a checkpoint writes the database file itself: it grows once the log is copied in.
  const auto grows_past = [&](std::uintmax_t size) {
    for (int i = 0; i < 1000 && fs::file_size(file) <= size; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::file_size(file) > size;
  };

  auto installed = CheckpointsBeside::install(shared);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_NE(*installed, nullptr);
  sqlite3* const handle = shared.lock()->get();
  EXPECT_TRUE(CheckpointsBeside::handed_over(handle));
  EXPECT_EQ(autocheckpoint(), 0);
  // Its checkpoints are made beside it already: no second checkpointer is opened for it.
  auto another = WalCheckpointer::beside(*shared.lock());
  ASSERT_TRUE(another);
  EXPECT_EQ(*another, nullptr);
  auto size = fs::file_size(file);
  insert_many(0);
  EXPECT_TRUE(grows_past(size)) << "no checkpoint followed a commit past the threshold";

  {
    auto locked = shared.lock();
    const DeferredCheckpoint deferred(*locked);
    EXPECT_EQ(deferred.threshold(), 0);
  }
  EXPECT_EQ(autocheckpoint(), 0);
  size = fs::file_size(file);
  insert_many(400);
  EXPECT_TRUE(grows_past(size)) << "a DeferredCheckpoint took the commits back";

  installed->reset();
  EXPECT_FALSE(CheckpointsBeside::handed_over(handle));
  EXPECT_EQ(autocheckpoint(), 4);
  size = fs::file_size(file);
  insert_many(800);
  EXPECT_GT(fs::file_size(file), size) << "the connection's own commit no longer checkpoints";

  // Nothing to take over: no log, or no automatic checkpoint.
  auto memory_conn = Connection::open_read_write(":memory:");
  ASSERT_TRUE(memory_conn);
  SharedConnection memory(std::move(*memory_conn));
  auto none = CheckpointsBeside::install(memory);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  ASSERT_TRUE(shared.lock()->exec("PRAGMA wal_autocheckpoint = 0;"));
  auto off = CheckpointsBeside::install(shared);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  EXPECT_FALSE(CheckpointsBeside::handed_over(handle));
}

// A state let go on a thread that outlives main ends its CheckpointsBeside while the process
// exits, maybe as the static destructors run: what it was handed over to must still be there
// then. The child looks from an exit handler registered before anything was handed over, so the
// handler runs after those destructors, and ends it there.
std::unique_ptr<CheckpointsBeside>* g_ended_at_exit = nullptr;
sqlite3* g_handed_at_exit = nullptr;

TEST_F(TopologyStoreTest, CheckpointsBesideOutliveTheStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          const bool still_handed_over = CheckpointsBeside::handed_over(g_handed_at_exit);
          g_ended_at_exit->reset();
          std::_Exit(still_handed_over && !CheckpointsBeside::handed_over(g_handed_at_exit) ? 0 : 3);
        });
        SharedConnection shared(std::move(conn));
        auto installed = CheckpointsBeside::install(shared);
        if (!installed || !*installed) std::_Exit(2);
        g_ended_at_exit = &*installed;
        g_handed_at_exit = shared.lock()->get();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Once a checkpoint beside the writers has copied the whole log, its thread begins the log again
// before any writer commits (the log's checkpoint sequence, bytes 12-15 of its header, goes up
// with no commit of the caller's), and the database reads as before. A log that a reader still
// needs is not copied whole and is left for the writers; once the reader ends, the next
// checkpoint begins it again.
TEST_F(TopologyStoreTest, CheckpointsBesideBeginAWhollyCopiedLogAgain) {
  const fs::path file = dir.path() / "quorvane.db";
  // The log holds frames no checkpoint has copied yet, so no writer's commit begins it again.
  ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = 0; PRAGMA user_version = 7; PRAGMA wal_autocheckpoint = 4;"));
  const auto sequence = [&] {
    std::ifstream in(file.string() + "-wal", std::ios::binary);
    unsigned char header[16] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    return (uint32_t{header[12]} << 24) | (uint32_t{header[13]} << 16) | (uint32_t{header[14]} << 8) | header[15];
  };
  SharedConnection shared(std::move(conn));
  auto installed = CheckpointsBeside::install(shared);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_NE(*installed, nullptr);
  sqlite3* const handle = shared.lock()->get();
  const auto modules = [&] { return shared.lock()->query_int64("SELECT COUNT(*) FROM topology_node").value_or(-1); };

  uint32_t before = sequence();
  insert_modules_on(*shared.lock(), 0, 400);
  CheckpointsBeside::wait_until_settled(handle);
  EXPECT_GT(sequence(), before) << "the wholly copied log was left for the next writer";
  EXPECT_EQ(shared.lock()->query_int64("PRAGMA user_version").value_or(-1), 7);
  EXPECT_EQ(modules(), 400);

  // The reader reads frames of the log (one commit too small to ask for a checkpoint).
  ASSERT_TRUE(shared.lock()->exec("PRAGMA user_version = 7;"));
  auto reader = Connection::open_read_write(file.string());
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->exec("BEGIN"));
  ASSERT_EQ(reader->query_int64("SELECT COUNT(*) FROM topology_node").value_or(-1), 400);
  before = sequence();
  insert_modules_on(*shared.lock(), 400, 400);
  CheckpointsBeside::wait_until_settled(handle);
  insert_modules_on(*shared.lock(), 800, 400);
  CheckpointsBeside::wait_until_settled(handle);
  EXPECT_EQ(sequence(), before) << "a log a reader needed was begun again";
  EXPECT_EQ(reader->query_int64("SELECT COUNT(*) FROM topology_node").value_or(-1), 400);

  ASSERT_TRUE(reader->exec("ROLLBACK"));
  insert_modules_on(*shared.lock(), 1200, 400);
  CheckpointsBeside::wait_until_settled(handle);
  EXPECT_GT(sequence(), before) << "the log was not begun again once the reader ended";
  EXPECT_EQ(modules(), 1600);
}

// The indexes that only repeated a leading part of a unique key, or that no read used, are gone
// from a database made before, and the ones reads and cascades need are kept.
TEST_F(TopologyStoreTest, UnusedIndexesOfAnOlderDatabaseAreDropped) {
  const std::vector<std::string> unused = {"idx_topology_node_project", "idx_topology_node_kind",
                                           "idx_topology_node_file", "idx_topology_edge_project",
                                           "idx_topology_edge_extractor"};
  ASSERT_TRUE(conn.exec(
      "CREATE INDEX idx_topology_node_project ON topology_node(project_id);"
      "CREATE INDEX idx_topology_node_kind ON topology_node(project_id, kind);"
      "CREATE INDEX idx_topology_node_file ON topology_node(project_id, source_file);"
      "CREATE INDEX idx_topology_edge_project ON topology_edge(project_id);"
      "CREATE INDEX idx_topology_edge_extractor ON topology_edge(project_id, extractor);"));
  TopologyNode a = node("rust_module", "src/a.rs");
  TopologyNode b = node("rust_module", "src/b.rs");
  edge(a, b);
  ASSERT_TRUE(schema::initialize_db(conn));
  for (const auto& name : unused) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'"), 0) << name;
  }
  for (const char* kept : {"idx_topology_edge_source", "idx_topology_edge_target"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + kept + "'"),
              1)
        << kept;
  }
  EXPECT_EQ(list_topology_edges(conn, "p1")->size(), 1u);
  // Deleting a node still finds its edges through the kept index on the edge's ends.
  ASSERT_TRUE(conn.execute("DELETE FROM topology_node WHERE id = ?1", b.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_edge"), 0);
}

}  // namespace
}  // namespace quorvane::db::topology
