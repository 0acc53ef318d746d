// The fault loop of an edge derivation: the 1st, 2nd, ... write of a run fails until a run
// completes. A run in one transaction leaves the database as it was or as a whole run leaves
// it; a run in short steps leaves only whole edges, and the next run finishes the work. After
// each fault the file passes the integrity check and the next run without a fault succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context_engine/edges/deriver.h"
#include "db/context_edge.h"
#include "db/graph_fixture.h"
#include "support/fault_vfs.h"

namespace quorvane::context_engine::edges::fault_loop {
namespace {

namespace fs = std::filesystem;
using deriver::EdgeDeriver;
using deriver::WithDb;
using nlohmann::json;
using signal::EdgeCandidate;
using signal::Relation;

// A signal that answers a fixed list.
class FixedSignal final : public signal::Signal {
 public:
  FixedSignal(std::string_view name, std::vector<EdgeCandidate> candidates)
      : name_(name), candidates_(std::move(candidates)) {}
  std::string_view name() const override { return name_; }
  signal::SignalResult evaluate(const signal::SignalContext&) const override {
    signal::SignalResult result;
    result.candidates = candidates_;
    for (auto& c : result.candidates) c.signal = name_;
    return result;
  }

 private:
  std::string_view name_;
  std::vector<EdgeCandidate> candidates_;
};

class DeriveFaultLoopTest : public testing::GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    a = node("A").id;
    b = node("B").id;
    c = node("C").id;
    // An automatic edge the run refreshes, one it no longer supports (a removal proposal) and a
    // manual one it leaves alone.
    auto kept = db::context_edge::create_context_edge(conn, a, b, "depends_on");
    ASSERT_TRUE(kept) << kept.error();
    auto dropped = db::context_edge::create_context_edge(conn, b, a, "depends_on");
    ASSERT_TRUE(dropped) << dropped.error();
    ASSERT_TRUE(conn.execute("UPDATE context_edge SET origin = 'auto', confidence = 0.7, "
                             "signals_json = '{\"topology_bridge\":{}}' WHERE id IN (?1, ?2)",
                             kept->id, dropped->id));
    ASSERT_TRUE(db::context_edge::create_context_edge(conn, c, a, "related_to"));
    conn = db::Connection();
    template_file = dir / "template.db";
    fs::rename(dir / "quorvane.db", template_file);
  }

  // Five accepted edges over the three nodes, written two per step in the stepped run.
  EdgeDeriver deriver() const {
    std::vector<std::unique_ptr<signal::Signal>> list;
    list.push_back(std::make_unique<FixedSignal>(
        "topology_bridge",
        std::vector<EdgeCandidate>{candidate(a, b, Relation::DependsOn, 0.8), candidate(a, c, Relation::DependsOn, 0.9),
                                   candidate(b, c, Relation::DependsOn, 1.0), candidate(c, b, Relation::DependsOn, 0.6)}));
    list.push_back(std::make_unique<FixedSignal>(
        "mapping_overlap", std::vector<EdgeCandidate>{candidate(b, a, Relation::RelatedTo, 1.0)}));
    return EdgeDeriver(std::move(list), 2);
  }
  static EdgeCandidate candidate(const std::string& from, const std::string& to, Relation relation, double score) {
    return EdgeCandidate{from, to, relation, score, {}, json{{"n", from + to}}};
  }

  // A copy of the template at `file`, opened.
  db::Connection open_copy(const fs::path& file) {
    testing::copy_database(template_file, file);
    auto opened = db::Connection::open_read_write(file.string());
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return db::Connection();
    EXPECT_TRUE(opened->exec("PRAGMA foreign_keys = ON;"));
    return std::move(*opened);
  }

  // The edges as "source>target:relationship origin confidence evidence", sorted.
  static std::vector<std::string> edges_of(db::Connection& conn) {
    std::vector<std::string> out;
    auto listed = db::context_edge::list_edges_from_project(conn, "p1");
    EXPECT_TRUE(listed) << listed.error();
    if (!listed) return out;
    for (const auto& e : *listed) {
      out.push_back(e.source_node_id + ">" + e.target_node_id + ":" + e.relationship + " " + e.origin + " " +
                    std::to_string(e.confidence.value_or(-1)) + " " + e.signals_json);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string a, b, c;
  fs::path template_file;
};

TEST_F(DeriveFaultLoopTest, ARunInOneTransactionLeavesTheOldStateOrTheWholeRun) {
  std::string derived;
  {
    const fs::path file = dir / "reference.db";
    db::Connection reference = open_copy(file);
    auto run = deriver().derive_full(reference, "p1", topology::DeriveTrigger::Manual);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->edges_added, 4);
    ASSERT_EQ(run->removals_proposed, 1);
    derived = testing::masked_digest(file.string());
  }

  testing::FaultVfs vfs;
  const int writes = testing::run_fault_loop(vfs, 1000, [&](int n) {
    const fs::path file = dir / ("attempt-" + std::to_string(n) + ".db");
    db::Connection attempt = open_copy(file);
    const std::string old = testing::database_digest(file.string());
    vfs.arm(n);
    auto run = deriver().derive_full(attempt, "p1", topology::DeriveTrigger::Manual);
    vfs.disarm();
    if (run) {
      EXPECT_EQ(testing::masked_digest(file.string()), derived);
    } else {
      EXPECT_EQ(testing::database_digest(file.string()), old) << run.error();
    }
    EXPECT_EQ(testing::integrity(file.string()), "ok");
    if (run) return;
    auto again = deriver().derive_full(attempt, "p1", topology::DeriveTrigger::Manual);
    ASSERT_TRUE(again) << "the run after the fault failed: " << again.error();
    EXPECT_EQ(testing::masked_digest(file.string()), derived);
  });
  EXPECT_GT(writes, 4);
}

TEST_F(DeriveFaultLoopTest, ARunInStepsLeavesWholeEdgesAndTheNextRunFinishesIt) {
  std::vector<std::string> derived;
  std::vector<std::string> old;
  {
    db::Connection reference = open_copy(dir / "reference.db");
    old = edges_of(reference);
    const WithDb with_db = [&](const std::function<void(db::Connection&)>& use) { use(reference); };
    auto run = deriver().derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->edges_added, 4);
    derived = edges_of(reference);
  }

  testing::FaultVfs vfs;
  const int writes = testing::run_fault_loop(vfs, 1000, [&](int n) {
    const fs::path file = dir / ("stepped-" + std::to_string(n) + ".db");
    db::Connection attempt = open_copy(file);
    const WithDb with_db = [&](const std::function<void(db::Connection&)>& use) { use(attempt); };
    vfs.arm(n);
    auto run = deriver().derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
    vfs.disarm();
    // Every edge is the one before the run or the one the run writes, whole.
    for (const auto& edge : edges_of(attempt)) {
      const bool known = std::find(old.begin(), old.end(), edge) != old.end() ||
                         std::find(derived.begin(), derived.end(), edge) != derived.end();
      EXPECT_TRUE(known) << edge;
    }
    if (run) {
      EXPECT_EQ(edges_of(attempt), derived);
    }
    EXPECT_EQ(testing::integrity(file.string()), "ok");
    auto again = deriver().derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
    ASSERT_TRUE(again) << "the run after the fault failed: " << again.error();
    EXPECT_EQ(edges_of(attempt), derived);
    EXPECT_EQ(attempt.query_int64("SELECT COUNT(*) FROM edge_derive_run WHERE completed_at IS NULL").value_or(-1), 0);
    EXPECT_EQ(attempt.query_int64("SELECT COUNT(*) FROM edge_change_event WHERE action = 'remove'").value_or(-1), 1);
  });
  EXPECT_GT(writes, 4);
}

}  // namespace
}  // namespace quorvane::context_engine::edges::fault_loop
