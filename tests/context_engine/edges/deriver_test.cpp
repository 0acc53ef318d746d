#include "context_engine/edges/deriver.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/context_edge.h"
#include "db/edge_change_event.h"
#include "db/edge_derive_run.h"
#include "db/graph_fixture.h"

namespace quorvane::context_engine::edges::deriver {
namespace {

using nlohmann::json;
using signal::EdgeCandidate;
using signal::Relation;

// A signal answering whatever the test holds for it; throws while `fail` is set.
class ScriptedSignal final : public signal::Signal {
 public:
  ScriptedSignal(std::string_view name, std::vector<EdgeCandidate>* candidates, bool* fail)
      : name_(name), candidates_(candidates), fail_(fail) {}
  std::string_view name() const override { return name_; }
  signal::SignalResult evaluate(db::Connection&, std::string_view, const signal::SignalContext&) const override {
    if (*fail_) throw std::runtime_error("boom");
    signal::SignalResult result;
    result.candidates = *candidates_;
    for (auto& c : result.candidates) c.signal = name_;
    if (name_ == "mapping_overlap") result.errors.push_back("overlap noticed something");
    return result;
  }

 private:
  std::string_view name_;
  std::vector<EdgeCandidate>* candidates_;
  bool* fail_;
};

TEST(EdgeWeighTest, ConfidenceFollowsTheWeightTables) {
  struct Case {
    Relation relation;
    std::map<std::string, double> scores;
    double confidence;
  };
  const std::vector<Case> cases = {
      {Relation::DependsOn, {{"topology_bridge", 0.6}}, 0.6},
      {Relation::DependsOn, {{"topology_bridge", 0.6}, {"content_reference", 0.5}}, 0.555},
      {Relation::DependsOn, {{"content_reference", 0.7}}, 0.7},
      {Relation::DependsOn, {{"content_reference", 0.25}}, 0.0},
      {Relation::DependsOn, {{"content_reference", 0.3}}, 0.3},
      {Relation::DependsOn, {{"topology_bridge", 1.0}, {"content_reference", 0.2}}, 1.0},
      {Relation::DependsOn, {{"mapping_overlap", 1.0}}, 0.0},
      {Relation::RelatedTo, {{"mapping_overlap", 0.6}, {"topology_bridge", 1.0}}, 0.6},
  };
  for (const auto& c : cases) EXPECT_NEAR(weigh(c.relation, c.scores), c.confidence, 1e-12);
}

class EdgeDeriverTest : public testing::GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    a = node("A").id;
    b = node("B").id;
    c = node("C").id;
  }
  EdgeDeriver deriver() {
    std::vector<std::unique_ptr<signal::Signal>> list;
    list.push_back(std::make_unique<ScriptedSignal>("topology_bridge", &bridge, &bridge_fails));
    list.push_back(std::make_unique<ScriptedSignal>("mapping_overlap", &overlap, &overlap_fails));
    return EdgeDeriver(std::move(list));
  }
  EdgeDeriveResult run() {
    auto result = deriver().derive_full(conn, "p1", topology::DeriveTrigger::Watcher);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : EdgeDeriveResult{};
  }
  static EdgeCandidate candidate(const std::string& from, const std::string& to, Relation relation, double score,
                                 json evidence = json::object()) {
    return EdgeCandidate{from, to, relation, score, {}, std::move(evidence)};
  }
  db::context_edge::ContextEdge edge(const std::string& from, const std::string& to, const std::string& relationship) {
    auto found = db::context_edge::find_edge_by_triple(conn, from, to, relationship);
    EXPECT_TRUE(found && *found) << "no edge " << from << ">" << to;
    return found && *found ? **found : db::context_edge::ContextEdge{};
  }

  std::string a, b, c;
  std::vector<EdgeCandidate> bridge, overlap;
  bool bridge_fails = false, overlap_fails = false;
};

TEST_F(EdgeDeriverTest, WritesAcceptedEdgesAndRecordsTheRun) {
  bridge = {candidate(a, b, Relation::DependsOn, 0.2, {{"n", 1}}),
            candidate(a, b, Relation::DependsOn, 0.6, {{"z", 1}, {"n", 2}}),  // replaces the first
            candidate(a, c, Relation::DependsOn, 0.4), candidate(c, c, Relation::DependsOn, 1.0)};
  overlap = {candidate(b, c, Relation::RelatedTo, 1.0, {{"files", json::array({"x"})}})};
  // A manual edge on an accepted key stays as it is.
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, b, c, "related_to"));

  const EdgeDeriveResult first = run();
  EXPECT_EQ(first.edges_added, 1);
  EXPECT_EQ(first.edges_refreshed, 0);
  EXPECT_EQ(first.candidates_below_threshold, 1);  // a>c; the self-pair is not counted
  EXPECT_EQ(first.errors, std::vector<std::string>{"overlap noticed something"});
  const auto ab = edge(a, b, "depends_on");
  EXPECT_EQ(ab.origin, "auto");
  EXPECT_EQ(ab.confidence, 0.6);
  EXPECT_EQ(ab.signals_json, R"({"topology_bridge":{"evidence":{"n":2,"z":1},"score":0.6}})");
  EXPECT_EQ(edge(b, c, "related_to").origin, "manual");

  const auto stored = *db::edge_derive_run::get_edge_derive_run(conn, first.run_id);
  EXPECT_EQ(stored.trigger, "watcher");
  EXPECT_TRUE(stored.completed_at);
  EXPECT_EQ(stored.edges_added, 1);
  EXPECT_EQ(stored.candidates_below_threshold, 1);
  EXPECT_EQ(json::parse(stored.signal_stats_json), json({{"topology_bridge", 4}, {"mapping_overlap", 1}}));
  EXPECT_EQ(stored.errors_json, R"(["overlap noticed something"])");

  const EdgeDeriveResult second = run();
  EXPECT_EQ(second.edges_added, 0);
  EXPECT_EQ(second.edges_refreshed, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run"), 2);
}

TEST_F(EdgeDeriverTest, UnsupportedEdgesGetOneRemovalProposalUnlessTheirSignalFailed) {
  bridge = {candidate(a, b, Relation::DependsOn, 0.8)};
  ASSERT_EQ(run().edges_added, 1);
  const auto ab = edge(a, b, "depends_on");
  ASSERT_TRUE(db::context_edge::create_auto_context_edge(conn, b, a, "depends_on", 0.9, "{}"));

  // The evidence came from topology_bridge: while it fails, nothing is proposed.
  bridge_fails = true;
  EdgeDeriveResult failed = run();
  EXPECT_EQ(failed.errors, (std::vector<std::string>{"topology_bridge: panicked during evaluate", "overlap noticed something"}));
  EXPECT_EQ(failed.removals_proposed, 0);
  EXPECT_EQ(json::parse(db::edge_derive_run::get_edge_derive_run(conn, failed.run_id)->signal_stats_json),
            json({{"mapping_overlap", 0}}));

  // It ran and no longer supports the edge: one proposal with the stored values; the edge
  // with "{}" evidence is skipped.
  bridge_fails = false;
  bridge.clear();
  EdgeDeriveResult dropped = run();
  EXPECT_EQ(dropped.removals_proposed, 1);
  auto pending = *db::edge_change_event::list_pending_edge_change_events(conn, "p1");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].prior_edge_id, ab.id);
  EXPECT_EQ(pending[0].action, "remove");
  EXPECT_EQ(pending[0].confidence, 0.8);
  EXPECT_EQ(pending[0].signals_json, ab.signals_json);
  EXPECT_EQ(pending[0].derive_run_id, dropped.run_id);
  EXPECT_EQ(edge(a, b, "depends_on"), ab);

  EXPECT_EQ(run().removals_proposed, 0);
}

TEST_F(EdgeDeriverTest, AFailedWriteRollsBackTheWholeRun) {
  bridge = {candidate(a, b, Relation::DependsOn, 0.8)};
  ASSERT_EQ(run().edges_added, 1);
  bridge = {candidate(a, c, Relation::DependsOn, 0.8)};
  ASSERT_TRUE(conn.exec(
      "CREATE TRIGGER refuse_events BEFORE INSERT ON edge_change_event BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  auto result = deriver().derive_full(conn, "p1", topology::DeriveTrigger::Manual);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_edge"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_change_event"), 0);
}

}  // namespace
}  // namespace quorvane::context_engine::edges::deriver
