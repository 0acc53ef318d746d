#include "snapshot/snapshot_taker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api/handlers/graph_routes_fixture.h"
#include "db/auto_snapshot.h"

namespace quorvane::snapshot {
namespace {

using nlohmann::json;

// Holds the taker at a phase until released: the test runs between the phases.
class PhaseGate {
 public:
  explicit PhaseGate(std::string phase) : phase_(std::move(phase)) {
    set_pause_hook([this](std::string_view phase) {
      if (phase != phase_) return;
      reached_.set_value();
      release_.get_future().wait();
    });
  }
  ~PhaseGate() {
    release();
    set_pause_hook({});
  }
  bool reached() { return reached_future_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
  void release() {
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }

 private:
  std::string phase_;
  std::promise<void> reached_;
  std::future<void> reached_future_ = reached_.get_future();
  std::promise<void> release_;
  bool released_ = false;
};

class SnapshotTakerTest : public testing::GraphRoutesTest {
 protected:
  std::vector<db::version::SpecSnapshot> snapshots() {
    t.state->snapshots->wait_idle();
    auto conn = t.state->version_db.lock();
    return *db::version::list_snapshots(*conn);
  }
  // The planning state now, as one document.
  std::string state_now() {
    auto conn = t.state->db->lock();
    return *db::auto_snapshot::collect_project_state(*conn);
  }
  // Nodes of distinct content, each with a mapping and an edge to the one before: some
  // megabytes of parts, more than the taker keeps in one step or one batch.
  void seed_large_state(const std::string& project_id, int nodes) {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("BEGIN"));
    for (int i = 0; i < nodes; ++i) {
      const std::string id = fmt::format("n{:05}", i);
      std::string content;
      for (int k = 0; content.size() < 3000; ++k) content += fmt::format("node {} line {} of its rules; ", i, k);
      ASSERT_TRUE(conn->execute("INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
                                "VALUES (?1, ?2, ?1, 'rule', 'project', ?3)",
                                id, project_id, content));
      ASSERT_TRUE(conn->execute("INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) "
                                "VALUES (?1, ?2, ?3, ?4)",
                                "m" + id, project_id, fmt::format("src/{}/**", i), id));
      if (i > 0) {
        ASSERT_TRUE(conn->execute("INSERT INTO context_edge (id, source_node_id, target_node_id, relationship) "
                                  "VALUES (?1, ?2, ?3, 'depends_on')",
                                  "e" + id, id, fmt::format("n{:05}", i - 1)));
      }
    }
    ASSERT_TRUE(conn->exec("COMMIT"));
  }
  void seed_events(int n) {
    // Events count toward the next automatic snapshot by their timestamps, which have millisecond
    // resolution: one logged in the very millisecond a snapshot was stored is not counted. Seeding
    // starts on a later millisecond so every seeded event counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto conn = t.state->version_db.lock();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(db::version::log_event(*conn, "task", "elsewhere", "create", std::nullopt, std::nullopt,
                                         std::nullopt, "user", std::nullopt, std::nullopt));
    }
  }
};

TEST_F(SnapshotTakerTest, AWriteToAnotherProjectIsAnsweredWhileASnapshotIsHeldBetweenItsPhases) {
  const std::string alpha = project("Alpha"), beta = project("Beta");
  node(alpha, "Auth");
  wait_for_snapshots = false;
  PhaseGate gate("collected");
  t.state->snapshots->request_milestone("milestone: phase 'Build' completed", "phase_id", "ph");
  ASSERT_TRUE(gate.reached());

  // The snapshot has read the state and not stored it yet: writes go on, both databases' locks
  // are free. Run on a thread of its own, so a write that waited would fail the test, not hang it.
  auto write = std::async(std::launch::async, [&] {
    return send("POST", "/api/v1/internal/context-nodes",
                json{{"project_id", beta}, {"name", "Later"}, {"type", "rule"}, {"scope_level", "project"},
                     {"scope_name", ""}, {"content", "written while the snapshot waits"}});
  });
  const bool answered = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate.release();
  ASSERT_TRUE(answered) << "the write waited on the snapshot";
  EXPECT_EQ(write.get().status, 201);

  // The snapshot holds the state it read: the write made meanwhile is not in it.
  auto taken = snapshots();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].trigger, "milestone");
  json document = json::parse(taken[0].project_state);
  ASSERT_EQ(document["context_nodes"].size(), 1u);
  EXPECT_EQ(document["context_nodes"][0]["name"], "Auth");
}

TEST_F(SnapshotTakerTest, WritesCommittedOnceTheSnapshotHasBegunReadingAreInNoneOfItsMembers) {
  const std::string alpha = project("Alpha");
  const std::string auth = node(alpha, "Auth")["id"];
  const std::string api = node(alpha, "Api")["id"];
  wait_for_snapshots = false;
  PhaseGate gate("begun");
  t.state->snapshots->request_milestone("milestone: phase 'Build' completed", "phase_id", "ph");
  ASSERT_TRUE(gate.reached());
  {
    // The nodes and the edges and mappings are read on separate connections: each must hold
    // the state the snapshot began with.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) "
                              "VALUES ('m-late', ?1, 'src/**', ?2)",
                              alpha, auth));
    ASSERT_TRUE(conn->execute("INSERT INTO context_edge (id, source_node_id, target_node_id, relationship) "
                              "VALUES ('e-late', ?1, ?2, 'depends_on')",
                              auth, api));
    ASSERT_TRUE(conn->execute("INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
                              "VALUES ('n-late', ?1, 'Late', 'rule', 'project', 'late')",
                              alpha));
  }
  gate.release();
  auto taken = snapshots();
  ASSERT_EQ(taken.size(), 1u);
  json document = json::parse(taken[0].project_state);
  EXPECT_EQ(document["context_nodes"].size(), 2u);
  EXPECT_TRUE(document["context_edges"].empty()) << document["context_edges"];
  EXPECT_TRUE(document["file_mappings"].empty()) << document["file_mappings"];
}

TEST_F(SnapshotTakerTest, AnAutomaticSnapshotStoresNothingWhenNothingChanged) {
  const std::string alpha = project("Alpha");
  seed_events(50);
  t.state->snapshots->request_auto();
  ASSERT_EQ(snapshots().size(), 1u);

  // Fifty more events, the state unchanged: nothing stored, and no new check until fifty more.
  seed_events(50);
  t.state->snapshots->request_auto();
  EXPECT_EQ(snapshots().size(), 1u);

  node(alpha, "Auth");  // a change, and one event
  seed_events(48);
  t.state->snapshots->request_auto();
  EXPECT_EQ(snapshots().size(), 1u);
  seed_events(1);
  t.state->snapshots->request_auto();
  auto taken = snapshots();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].trigger, "auto");
  EXPECT_EQ(json::parse(taken[0].project_state)["context_nodes"].size(), 1u);
}

TEST_F(SnapshotTakerTest, TheWriteThatBringsASnapshotAboutIsInIt) {
  const std::string alpha = project("Alpha");
  watch_snapshot_checks();
  json created = node(alpha, "Auth");
  Answer updated = send("PUT", "/api/v1/internal/context-nodes/" + created["id"].get<std::string>(),
                        json{{"name", "Auth renamed"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto taken = snapshots();
  ASSERT_FALSE(taken.empty());
  json document = json::parse(taken[0].project_state);
  ASSERT_EQ(document["context_nodes"].size(), 1u);
  EXPECT_EQ(document["context_nodes"][0]["name"], "Auth renamed");
}

TEST_F(SnapshotTakerTest, ALargeStateIsStoredWholeAndARollbackToItGivesBackTheSameRows) {
  const std::string alpha = project("Alpha");
  ASSERT_NO_FATAL_FAILURE(seed_large_state(alpha, 1500));
  const std::string before = state_now();
  ASSERT_GT(before.size(), std::size_t{4} << 20);
  t.state->snapshots->request_milestone("milestone: phase 'Build' completed", "phase_id", "ph");
  auto taken = snapshots();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].project_state == before) << "the stored snapshot differs from the state it was taken of";

  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("DELETE FROM context_node WHERE project_id = ?1 AND id > 'n00700'", alpha));
  }
  ASSERT_NE(state_now(), before);
  Answer rolled = send("POST", "/api/v1/internal/version/rollback", json{{"snapshot_id", taken[0].id}});
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_TRUE(state_now() == before) << "the rollback did not give back the rows the snapshot holds";
}

// A snapshot reads the whole state once. Read into a lent read connection's page cache, its
// pages would be allocated one by one on the snapshot's thread and stay with the connection;
// mapped, they stay the kernel's.
TEST_F(SnapshotTakerTest, ASnapshotLeavesTheReadConnectionsCachesAsTheyWere) {
  ASSERT_TRUE(t.state->read_db);
  const std::string alpha = project("Alpha");
  ASSERT_NO_FATAL_FAILURE(seed_large_state(alpha, 1500));
  const std::string before = state_now();
  t.state->snapshots->wait_idle();
  const std::size_t cached = t.state->read_db->cached_bytes();
  t.state->snapshots->request_milestone("milestone: phase 'Build' completed", "phase_id", "ph");
  auto taken = snapshots();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].project_state == before) << "the stored snapshot differs from the state it was taken of";
  // The state is some megabytes: read through a lent connection, its cache grew by its whole
  // size (2 MB at the least).
  EXPECT_LT(t.state->read_db->cached_bytes(), cached + (std::size_t{1} << 20));
}

TEST_F(SnapshotTakerTest, ASnapshotWhosePartsCannotAllBeKeptStoresNoRowAndTheNextOneIsWhole) {
  const std::string alpha = project("Alpha");
  ASSERT_NO_FATAL_FAILURE(seed_large_state(alpha, 1500));
  struct Case {
    const char* what;
    const char* refused;  // the parts the version database refuses, or null: those `body_refused` names
    bool (*body_refused)(std::string_view body);  // by their text (stored compressed, SQL cannot see it)
    const char* change;   // a change of the main database that makes such parts new; none when null
  };
  const Case cases[] = {
      // Refused while the state is still being read.
      {"parts after the first few", "(SELECT COUNT(*) FROM main.spec_snapshot_part) >= 5", nullptr, nullptr},
      // The lists of parts: the last parts kept, some once every record is read.
      {"the lists of parts", nullptr, [](std::string_view body) { return !body.starts_with('{'); }, nullptr},
      // The mappings' parts, cut and kept on the thread that reads them beside the nodes.
      {"parts read beside the nodes", nullptr, [](std::string_view body) { return body.starts_with("{\"id\":\"mn"); },
       "UPDATE file_mapping SET glob_pattern = 'lib/' || glob_pattern"},
  };
  int label = 0;
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    // A change, so that the snapshot has new parts and new lists to keep.
    ASSERT_NO_FATAL_FAILURE(node(alpha, fmt::format("Refused {}", label)));
    if (one.change) {
      auto conn = t.state->db->lock();
      ASSERT_TRUE(conn->exec(one.change));
    }
    std::string refused = one.refused ? one.refused : "";
    if (!one.refused) {
      // The state the snapshot will read, cut into the same parts: the refused ones by hash.
      std::vector<std::string> hashes;
      auto conn = t.state->db->lock();
      auto row = db::auto_snapshot::collect_parts(*conn, [&](std::vector<db::snapshot_store::Part>& parts) {
        for (const auto& part : parts) {
          if (one.body_refused(part.body)) hashes.push_back(fmt::format("'{}'", part.hash));
        }
        return Status{};
      });
      ASSERT_TRUE(row) << row.error();
      ASSERT_FALSE(hashes.empty());
      refused = fmt::format("NEW.hash IN ({})", fmt::join(hashes, ","));
    }
    {
      auto conn = t.state->version_db.lock();
      ASSERT_TRUE(conn->exec(fmt::format("CREATE TEMP TRIGGER refuse_parts BEFORE INSERT ON main.spec_snapshot_part "
                                         "WHEN {} BEGIN SELECT RAISE(FAIL, 'no room for parts'); END;",
                                         refused)));
    }
    const std::size_t stored = snapshots().size();
    t.state->snapshots->request_milestone(fmt::format("milestone {}", ++label), "phase_id", "ph");
    EXPECT_EQ(snapshots().size(), stored) << "a snapshot was stored without all of its parts";
    {
      auto conn = t.state->version_db.lock();
      ASSERT_TRUE(conn->exec("DROP TRIGGER temp.refuse_parts"));
    }
    ASSERT_NO_FATAL_FAILURE(node(alpha, fmt::format("Changed {}", label)));
    const std::string state = state_now();
    t.state->snapshots->request_milestone(fmt::format("milestone {}", ++label), "phase_id", "ph");
    auto taken = snapshots();
    ASSERT_EQ(taken.size(), stored + 1);
    EXPECT_TRUE(taken[0].project_state == state) << "the next snapshot is not the state it was taken of";
  }
}

}  // namespace
}  // namespace quorvane::snapshot
