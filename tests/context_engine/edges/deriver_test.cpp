#include "context_engine/edges/deriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/edge_change_event.h"
#include "db/edge_derive_run.h"
#include "db/graph_fixture.h"
#include "db/shared_connection.h"
#include "db/topology.h"
#include "support/held_checkpoint.h"

namespace quorvane::context_engine::edges::deriver {
namespace {

using nlohmann::json;
using signal::EdgeCandidate;
using signal::Relation;
using namespace std::chrono_literals;

// A signal answering whatever the test holds for it; throws while `fail` is set.
class ScriptedSignal final : public signal::Signal {
 public:
  ScriptedSignal(std::string_view name, std::vector<EdgeCandidate>* candidates, bool* fail)
      : name_(name), candidates_(candidates), fail_(fail) {}
  std::string_view name() const override { return name_; }
  signal::SignalResult evaluate(const signal::SignalContext&) const override {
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

// What may change while a run computes without the lock, and what its write then does.
TEST_F(EdgeDeriverTest, WriteRechecksWhatChangedWhileTheRunComputed) {
  struct Nodes {
    std::string a, b, c, d;
  };
  struct Case {
    const char* label;
    std::function<void(db::Connection&, const Nodes&, const std::map<std::string, std::string>& edge_ids)> meanwhile;
    int64_t added;
    int64_t refreshed;
    int64_t removals;
    // The expected edges afterwards by "source>target": origin and confidence ("manual" has none).
    std::map<std::string, std::pair<std::string, std::optional<double>>> edges;
    bool d_inactive_at_read = false;
  };
  using Edges = std::map<std::string, std::pair<std::string, std::optional<double>>>;
  const auto set_active = [](db::Connection& c, const std::string& id, int active) {
    ASSERT_TRUE(c.execute("UPDATE context_node SET active = ?1 WHERE id = ?2", active, id));
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&, auto&) {}, 1, 2, 1,
       Edges{{"a>b", {"auto", 0.9}}, {"a>c", {"auto", 0.9}}, {"a>d", {"auto", 0.8}}, {"b>c", {"auto", 0.9}}}},
      {"node deleted",
       [](db::Connection& c, const Nodes& n, auto&) { ASSERT_TRUE(db::context_node::delete_context_node(c, n.c)); },
       0, 1, 1, Edges{{"a>b", {"auto", 0.9}}, {"a>d", {"auto", 0.8}}}},
      {"node deactivated", [&](db::Connection& c, const Nodes& n, auto&) { set_active(c, n.c, 0); }, 0, 1, 1,
       Edges{{"a>b", {"auto", 0.9}}, {"a>c", {"auto", 0.8}}, {"a>d", {"auto", 0.8}}}},
      {"node of an unsupported edge deactivated", [&](db::Connection& c, const Nodes& n, auto&) { set_active(c, n.d, 0); },
       1, 2, 0, Edges{{"a>b", {"auto", 0.9}}, {"a>c", {"auto", 0.9}}, {"a>d", {"auto", 0.8}}, {"b>c", {"auto", 0.9}}}},
      {"node reactivated", [&](db::Connection& c, const Nodes& n, auto&) { set_active(c, n.d, 1); }, 1, 2, 0,
       Edges{{"a>b", {"auto", 0.9}}, {"a>c", {"auto", 0.9}}, {"a>d", {"auto", 0.8}}, {"b>c", {"auto", 0.9}}}, true},
      {"edge made manual",
       [](db::Connection& c, auto&, const auto& ids) {
         ASSERT_TRUE(db::context_edge::promote_auto_to_manual(c, ids.at("a>b")));
       },
       1, 1, 1,
       Edges{{"a>b", {"manual", std::nullopt}}, {"a>c", {"auto", 0.9}}, {"a>d", {"auto", 0.8}}, {"b>c", {"auto", 0.9}}}},
      {"edge deleted",
       [](db::Connection& c, auto&, const auto& ids) {
         ASSERT_TRUE(db::context_edge::delete_context_edge(c, ids.at("a>b")));
       },
       1, 1, 1, Edges{{"a>c", {"auto", 0.9}}, {"a>d", {"auto", 0.8}}, {"b>c", {"auto", 0.9}}}},
      {"edge drawn on a new key",
       [](db::Connection& c, const Nodes& n, auto&) {
         ASSERT_TRUE(db::context_edge::create_context_edge(c, n.b, n.c, "depends_on"));
       },
       0, 2, 1,
       Edges{{"a>b", {"auto", 0.9}}, {"a>c", {"auto", 0.9}}, {"a>d", {"auto", 0.8}}, {"b>c", {"manual", std::nullopt}}}},
      {"unsupported edge made manual",
       [](db::Connection& c, auto&, const auto& ids) {
         ASSERT_TRUE(db::context_edge::promote_auto_to_manual(c, ids.at("a>d")));
       },
       1, 2, 0,
       Edges{{"a>b", {"auto", 0.9}}, {"a>c", {"auto", 0.9}}, {"a>d", {"manual", std::nullopt}}, {"b>c", {"auto", 0.9}}}},
      {"unsupported edge refreshed by another run",
       [](db::Connection& c, auto&, const auto& ids) {
         ASSERT_TRUE(db::context_edge::refresh_auto_edge(c, ids.at("a>d"), 0.7, R"({"topology_bridge":{}})"));
       },
       1, 2, 0, Edges{{"a>b", {"auto", 0.9}}, {"a>c", {"auto", 0.9}}, {"a>d", {"auto", 0.7}}, {"b>c", {"auto", 0.9}}}},
  };

  // A failed assertion ends only its own case.
  const auto run_case = [&](const Case& c, std::size_t i) {
    // Each case on a project of its own, so no case sees another's edges.
    const std::string project = "case" + std::to_string(i);
    ASSERT_TRUE(conn.execute("INSERT INTO project (id, name, goal_statement) VALUES (?1, ?1, 'g')", project));
    const Nodes n{node("A", project).id, node("B", project).id, node("C", project).id, node("D", project).id};
    bridge = {candidate(n.a, n.b, Relation::DependsOn, 0.8), candidate(n.a, n.c, Relation::DependsOn, 0.8)};
    ASSERT_TRUE(deriver().derive_full(conn, project, topology::DeriveTrigger::Manual));
    // An edge of an earlier run that the next one no longer supports.
    ASSERT_TRUE(db::context_edge::create_auto_context_edge(conn, n.a, n.d, "depends_on", 0.8,
                                                           R"({"topology_bridge":{"evidence":{},"score":0.8}})"));
    const std::map<std::string, std::string> ids = {{"a>b", edge(n.a, n.b, "depends_on").id},
                                                    {"a>c", edge(n.a, n.c, "depends_on").id},
                                                    {"a>d", edge(n.a, n.d, "depends_on").id}};
    if (c.d_inactive_at_read) set_active(conn, n.d, 0);

    // The next run supports a>b, a>c and a new b>c, no longer a>d.
    bridge = {candidate(n.a, n.b, Relation::DependsOn, 0.9), candidate(n.a, n.c, Relation::DependsOn, 0.9),
              candidate(n.b, n.c, Relation::DependsOn, 0.9)};
    const EdgeDeriver second = deriver();
    auto read = second.read(conn, project);
    ASSERT_TRUE(read) << read.error();
    const ComputedEdges computed = second.compute(std::move(*read));
    c.meanwhile(conn, n, ids);
    auto written = second.write(conn, project, topology::DeriveTrigger::Manual, computed);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->edges_added, c.added);
    EXPECT_EQ(written->edges_refreshed, c.refreshed);
    EXPECT_EQ(written->removals_proposed, c.removals);

    const std::map<std::string, std::string> letter = {{n.a, "a"}, {n.b, "b"}, {n.c, "c"}, {n.d, "d"}};
    Edges found;
    auto listed = db::context_edge::list_edges_from_project(conn, project);
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& e : *listed) {
      found[letter.at(e.source_node_id) + ">" + letter.at(e.target_node_id)] = {e.origin, e.confidence};
    }
    ASSERT_EQ(found.size(), c.edges.size());
    for (const auto& [key, expected] : c.edges) {
      ASSERT_TRUE(found.contains(key)) << key;
      EXPECT_EQ(found.at(key).first, expected.first) << key;
      EXPECT_EQ(found.at(key).second.has_value(), expected.second.has_value()) << key;
      if (expected.second && found.at(key).second) {
        EXPECT_NEAR(*found.at(key).second, *expected.second, 1e-12) << key;
      }
    }
    const auto run = db::edge_derive_run::get_edge_derive_run(conn, written->run_id);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->edges_added, c.added);
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    run_case(cases[i], i);
  }
}

TEST_F(EdgeDeriverTest, NothingIsWrittenForAProjectDeletedWhileTheRunComputed) {
  bridge = {candidate(a, b, Relation::DependsOn, 0.8)};
  const EdgeDeriver run_deriver = deriver();
  auto read = run_deriver.read(conn, "p1");
  ASSERT_TRUE(read) << read.error();
  const ComputedEdges computed = run_deriver.compute(std::move(*read));
  ASSERT_TRUE(conn.exec("DELETE FROM project WHERE id = 'p1'"));
  auto written = run_deriver.write(conn, "p1", topology::DeriveTrigger::Manual, computed);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().hint(), ErrorHint::NotFound);
  EXPECT_EQ(written.error().message(), "project not found: p1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_edge"), 0);
}

// Records whether the main database lock was free while it evaluated.
class LockProbeSignal final : public signal::Signal {
 public:
  explicit LockProbeSignal(std::mutex& mutex, std::atomic<int>& free) : mutex_(mutex), free_(free) {}
  std::string_view name() const override { return "topology_bridge"; }
  signal::SignalResult evaluate(const signal::SignalContext& context) const override {
    if (mutex_.try_lock()) {
      ++free_;
      mutex_.unlock();
    }
    std::map<std::string, std::string> by_name;
    for (const auto& node : context.nodes) by_name[node.name] = node.id;
    signal::SignalResult result;
    result.candidates.push_back({by_name["A"], by_name["B"], Relation::DependsOn, 1.0, name(), json::object()});
    return result;
  }

 private:
  std::mutex& mutex_;
  std::atomic<int>& free_;
};

TEST_F(EdgeDeriverTest, SignalsAndTheGateRunWithoutTheDatabaseLock) {
  std::mutex mutex;
  std::atomic<int> free{0};
  int lends = 0;
  const WithDb with_db = [&](const std::function<void(db::Connection&)>& use) {
    std::lock_guard lock(mutex);
    ++lends;
    use(conn);
  };
  std::vector<std::unique_ptr<signal::Signal>> list;
  list.push_back(std::make_unique<LockProbeSignal>(mutex, free));
  const EdgeDeriver probing(std::move(list));

  // Between compute and write the lock is free and the database can be used.
  std::optional<int64_t> seen_meanwhile;
  WriteGate previous = install_write_gate([&](std::string_view project) {
    EXPECT_EQ(project, "p1");
    if (!mutex.try_lock()) return;
    mutex.unlock();
    with_db([&](db::Connection& c) { seen_meanwhile = *c.query_int64("SELECT COUNT(*) FROM context_node"); });
  });
  auto result = probing.derive_full(with_db, "p1", topology::DeriveTrigger::Watcher);
  install_write_gate(std::move(previous));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(free.load(), 1);
  EXPECT_EQ(seen_meanwhile, 3);
  EXPECT_EQ(lends, 3);  // read, the gate, write
  EXPECT_EQ(result->edges_added, 1);
  EXPECT_EQ(edge(a, b, "depends_on").origin, "auto");
}

struct StoppedBetweenSteps {};

class ChunkedDeriveTest : public EdgeDeriverTest {
 protected:
  void SetUp() override {
    EdgeDeriverTest::SetUp();
    // Six accepted edges over the three nodes, written two per step.
    bridge = {candidate(a, b, Relation::DependsOn, 0.8, {{"n", 1}}), candidate(a, c, Relation::DependsOn, 0.9, {{"n", 2}}),
              candidate(b, a, Relation::DependsOn, 0.7, {{"n", 3}}), candidate(b, c, Relation::DependsOn, 1.0, {{"n", 4}}),
              candidate(c, a, Relation::DependsOn, 0.6, {{"n", 5}})};
    overlap = {candidate(c, b, Relation::RelatedTo, 1.0, {{"files", json::array({"x"})}})};
  }
  EdgeDeriver chunked() {
    std::vector<std::unique_ptr<signal::Signal>> list;
    list.push_back(std::make_unique<ScriptedSignal>("topology_bridge", &bridge, &bridge_fails));
    list.push_back(std::make_unique<ScriptedSignal>("mapping_overlap", &overlap, &overlap_fails));
    return EdgeDeriver(std::move(list), 2);
  }
  // When each edge was last written (derived), by id.
  std::map<std::string, std::string> verified_at() {
    std::map<std::string, std::string> out;
    auto listed = db::context_edge::list_edges_from_project(conn, "p1");
    EXPECT_TRUE(listed) << listed.error();
    if (listed) {
      for (const auto& e : *listed) out[e.id] = e.last_verified_at.value_or("");
    }
    return out;
  }
  // Every edge by "source>target:relationship" with what a run decides: origin, confidence, evidence.
  std::map<std::string, std::tuple<std::string, std::optional<double>, std::string>> edges_now() {
    std::map<std::string, std::tuple<std::string, std::optional<double>, std::string>> out;
    auto listed = db::context_edge::list_edges_from_project(conn, "p1");
    EXPECT_TRUE(listed) << listed.error();
    if (!listed) return out;
    for (const auto& e : *listed) {
      out[e.source_node_id + ">" + e.target_node_id + ":" + e.relationship] = {e.origin, e.confidence, e.signals_json};
    }
    return out;
  }

  std::mutex mutex;
  int lends = 0;
  const WithDb with_db = [this](const std::function<void(db::Connection&)>& use) {
    std::lock_guard lock(mutex);
    ++lends;
    use(conn);
  };
};

// A run stopped after its first step, then a whole run, ends where one uninterrupted run ends.
TEST_F(ChunkedDeriveTest, ARunStoppedBetweenStepsIsCompletedByTheNext) {
  auto whole = chunked().derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->edges_added, 6);
  const auto expected = edges_now();
  ASSERT_EQ(expected.size(), 6u);
  ASSERT_TRUE(conn.exec("DELETE FROM context_edge; DELETE FROM edge_derive_run"));

  StepGate previous = install_step_gate([](std::string_view, std::size_t steps) {
    if (steps == 1) throw StoppedBetweenSteps{};
  });
  EXPECT_THROW((void)chunked().derive_full(with_db, "p1", topology::DeriveTrigger::Manual), StoppedBetweenSteps);
  install_step_gate(std::move(previous));

  // Only the first step's edges, each complete; the run record is left open, nothing proposed.
  const auto stopped = edges_now();
  ASSERT_EQ(stopped.size(), 2u);
  for (const auto& [key, value] : stopped) {
    ASSERT_TRUE(expected.contains(key)) << key;
    EXPECT_EQ(value, expected.at(key)) << key;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run WHERE completed_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_change_event"), 0);

  auto next = chunked().derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->edges_added, 4);
  EXPECT_EQ(next->edges_refreshed, 2);
  EXPECT_EQ(next->removals_proposed, 0);
  EXPECT_EQ(edges_now(), expected);
  const auto run = db::edge_derive_run::get_edge_derive_run(conn, next->run_id);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->completed_at);
  EXPECT_EQ(run->edges_added, 4);
  EXPECT_EQ(run->edges_refreshed, 2);
}

// A run killed after it wrote its first batch of sources is resumed by the next run from the
// same inputs: the same run record goes on from the second batch, the first batch's edges are
// not written again, and it ends where one uninterrupted run ends. A run cut off from inputs
// that have changed since is not resumed.
TEST_F(ChunkedDeriveTest, ARunKilledAfterABatchIsResumedFromTheNextBatch) {
  const auto by_source = [&](std::size_t batch_sources) {
    std::vector<std::unique_ptr<signal::Signal>> list;
    list.push_back(std::make_unique<ScriptedSignal>("topology_bridge", &bridge, &bridge_fails));
    list.push_back(std::make_unique<ScriptedSignal>("mapping_overlap", &overlap, &overlap_fails));
    return EdgeDeriver(std::move(list), kWriteChunkRows, kWriteStepTime, batch_sources);
  };
  // One source a batch: a's two edges, then b's two, then c's two.
  auto whole = by_source(1).derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->edges_added, 6);
  const auto expected = edges_now();
  const std::string expected_stats = db::edge_derive_run::get_edge_derive_run(conn, whole->run_id)->signal_stats_json;
  ASSERT_TRUE(conn.exec("DELETE FROM context_edge; DELETE FROM edge_derive_run"));

  const std::string file = (dir / "quorvane.db").string();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(60);
    auto own = db::Connection::open_read_write(file);
    if (!own) _exit(3);
    const WithDb child_db = [&](const std::function<void(db::Connection&)>& use) { use(*own); };
    install_step_gate([](std::string_view, std::size_t steps) {
      if (steps == 1) raise(SIGKILL);
    });
    (void)by_source(1).derive_full(child_db, "p1", topology::DeriveTrigger::Watcher);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const auto killed = edges_now();
  ASSERT_EQ(killed.size(), 2u);
  const auto verified = verified_at();
  const std::string open_run = conn.query_optional_text("SELECT id FROM edge_derive_run WHERE completed_at IS NULL")->value_or("");
  EXPECT_EQ(count("SELECT next_batch FROM edge_derive_progress"), 1);
  // The stamps have millisecond resolution: a rewrite of the first batch would show in them.
  std::this_thread::sleep_for(5ms);

  auto resumed = by_source(1).derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(resumed->run_id, open_run);
  EXPECT_EQ(resumed->edges_added, 6);
  EXPECT_EQ(resumed->edges_refreshed, 0) << "the first batch was written again";
  EXPECT_EQ(edges_now(), expected);
  for (const auto& [id, at] : verified_at()) {
    if (verified.contains(id)) {
      EXPECT_EQ(at, verified.at(id)) << "rewritten: " << id;
    }
  }
  const auto run = db::edge_derive_run::get_edge_derive_run(conn, open_run);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->completed_at);
  EXPECT_EQ(run->trigger, "watcher");
  EXPECT_EQ(run->edges_added, 6);
  EXPECT_EQ(run->signal_stats_json, expected_stats);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run"), 1);

  // Cut off again, then a node's content changes: the next run starts a record of its own.
  StepGate previous = install_step_gate([](std::string_view, std::size_t steps) {
    if (steps == 1) throw StoppedBetweenSteps{};
  });
  EXPECT_THROW((void)by_source(1).derive_full(with_db, "p1", topology::DeriveTrigger::Manual), StoppedBetweenSteps);
  install_step_gate(std::move(previous));
  ASSERT_TRUE(conn.execute("UPDATE context_node SET content = 'changed' WHERE id = ?1", c));
  auto fresh = by_source(1).derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->resumed);
  EXPECT_EQ(fresh->edges_refreshed, 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run WHERE completed_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run"), 3);
}

// With Unchanged::Skip (the sink's passes, a start-up's included) a project whose last run
// finished from the same inputs derives nothing: no run, no edge written. A change to what the
// signals read derives again, and so does a run asked for without Skip (the re-derive endpoint).
TEST_F(ChunkedDeriveTest, AnUnchangedProjectDerivesNothingWhenAskedToSkip) {
  auto first = chunked().derive_full(with_db, "p1", topology::DeriveTrigger::Watcher, Unchanged::Skip);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->skipped);
  EXPECT_EQ(first->edges_added, 6);
  const auto before = verified_at();
  std::this_thread::sleep_for(5ms);

  const int lends_before = lends;
  auto again = chunked().derive_full(with_db, "p1", topology::DeriveTrigger::Watcher, Unchanged::Skip);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->skipped);
  EXPECT_EQ(again->run_id, first->run_id);
  EXPECT_EQ(again->edges_added + again->edges_refreshed + again->removals_proposed, 0);
  EXPECT_EQ(lends - lends_before, 1) << "only to learn the database's file";
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run"), 1);
  EXPECT_EQ(verified_at(), before);

  struct Case {
    const char* label;
    std::function<void()> change;
    Unchanged unchanged;
  };
  const Case cases[] = {
      {"asked to derive", [] {}, Unchanged::Derive},
      {"a node renamed", [&] { ASSERT_TRUE(conn.execute("UPDATE context_node SET name = 'B2' WHERE id = ?1", b)); },
       Unchanged::Skip},
      {"a node deactivated", [&] { ASSERT_TRUE(conn.execute("UPDATE context_node SET active = 0 WHERE id = ?1", c)); },
       Unchanged::Skip},
  };
  int64_t runs = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    auto derived = chunked().derive_full(with_db, "p1", topology::DeriveTrigger::Watcher, c.unchanged);
    ASSERT_TRUE(derived) << derived.error();
    EXPECT_FALSE(derived->skipped);
    EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run WHERE completed_at IS NOT NULL"), ++runs);
  }
}

// Between steps the lock is free: another user of the database gets it and sees every step
// committed so far; the read and each of the three write steps are holds of their own.
TEST_F(ChunkedDeriveTest, TheLockIsFreeBetweenWriteSteps) {
  std::vector<std::pair<std::size_t, int64_t>> seen;
  StepGate previous = install_step_gate([&](std::string_view project, std::size_t steps) {
    EXPECT_EQ(project, "p1");
    if (!mutex.try_lock()) return;
    mutex.unlock();
    with_db([&](db::Connection& c) { seen.emplace_back(steps, *c.query_int64("SELECT COUNT(*) FROM context_edge")); });
  });
  auto result = chunked().derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
  install_step_gate(std::move(previous));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, int64_t>>{{1, 2}, {2, 4}}));
  EXPECT_EQ(lends, 6);  // read, three steps, two requests between them
  EXPECT_EQ(result->edges_added, 6);

  // A failing step keeps what earlier steps committed and rolls back only its own.
  bridge.push_back(candidate(a, c, Relation::RelatedTo, 0.0));  // below the threshold: not written
  overlap.push_back(candidate(a, b, Relation::RelatedTo, 1.0));
  overlap.push_back(candidate(b, a, Relation::RelatedTo, 1.0));
  overlap.push_back(candidate(a, c, Relation::RelatedTo, 1.0));
  ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse_ninth BEFORE INSERT ON context_edge "
                        "WHEN (SELECT COUNT(*) FROM context_edge) >= 8 BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  auto failed = chunked().derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_edge"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run WHERE completed_at IS NULL"), 1);
}

// A run held between two write steps, on another thread, does not hold up another project: a
// node written to it meanwhile is answered and committed, and the run then completes.
TEST_F(ChunkedDeriveTest, AWriteToAnotherProjectIsAnsweredWhileARunIsHeldBetweenSteps) {
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holds{0};
  StepGate previous = install_step_gate([&](std::string_view project, std::size_t steps) {
    if (project != "p1" || holds++ != 0) return;
    EXPECT_EQ(steps, 1u);
    reached.set_value();
    released.wait();
  });
  std::future<Result<EdgeDeriveResult>> run =
      std::async(std::launch::async, [&] { return chunked().derive_full(with_db, "p1", topology::DeriveTrigger::Manual); });
  ASSERT_EQ(reached.get_future().wait_for(30s), std::future_status::ready) << "the run never reached a step";

  std::future<bool> meanwhile = std::async(std::launch::async, [&] {
    bool written = false;
    with_db([&](db::Connection& c) {
      written = db::context_node::create_context_node(
                    c, {.project_id = "p2", .name = "Billing", .type = "rule", .scope_level = "project",
                        .scope_name = "", .content = "Invoices."})
                    .has_value();
    });
    return written;
  });
  const bool answered = meanwhile.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the other project's write waited for the held run";
  EXPECT_NE(run.wait_for(0s), std::future_status::ready) << "the run was not held";
  release.set_value();
  const auto result = run.get();
  install_step_gate(std::move(previous));
  if (answered) {
    EXPECT_TRUE(meanwhile.get());
  }
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->edges_added, 6);
  EXPECT_GT(holds.load(), 1) << "the run went on in further steps";
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_node WHERE project_id = 'p2' AND name = 'Billing'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run WHERE completed_at IS NULL"), 0);
}

// A step ends on its time as well as on its rows: with no time to spare, each step writes the
// sixteen rows it writes before it first looks at the clock, however many rows a step may take,
// and the run's holds are counted as the steps went.
TEST_F(EdgeDeriverTest, AStepEndsOnItsTimeBeforeItsRows) {
  std::vector<std::string> ids = {a, b, c};
  for (const char* name : {"D", "E", "F", "G"}) ids.push_back(node(name).id);
  bridge.clear();
  for (const auto& from : ids) {
    for (const auto& to : ids) {
      if (from != to && bridge.size() < 40) bridge.push_back(candidate(from, to, Relation::DependsOn, 0.8, {{"n", 1}}));
    }
  }
  struct Case {
    std::chrono::milliseconds step_time;
    int64_t holds;
  };
  const Case cases[] = {{0ms, 3}, {60s, 1}};  // 16 + 16 + 8 rows; all 40 at once
  for (const auto& c : cases) {
    ASSERT_TRUE(conn.exec("DELETE FROM context_edge; DELETE FROM edge_derive_run"));
    std::vector<std::unique_ptr<signal::Signal>> list;
    list.push_back(std::make_unique<ScriptedSignal>("topology_bridge", &bridge, &bridge_fails));
    const EdgeDeriver timed(std::move(list), kWriteChunkRows, c.step_time);
    std::vector<int64_t> written;
    const WithDb with_db = [&](const std::function<void(db::Connection&)>& use) {
      use(conn);
      written.push_back(count("SELECT COUNT(*) FROM context_edge"));
    };
    auto result = timed.derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->edges_added, 40);
    EXPECT_EQ(result->holds.count, c.holds) << c.step_time.count();
    // The first lend reads; each later one is a step, and none wrote more than sixteen rows
    // while time was short.
    ASSERT_EQ(written.size(), static_cast<std::size_t>(c.holds) + 1);
    if (c.step_time == 0ms) {
      EXPECT_EQ(written, (std::vector<int64_t>{0, 16, 32, 40}));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run WHERE completed_at IS NOT NULL"), 1);
  }
}

// Counts the syncs of write-ahead logs, over the default file system: the file's own methods,
// with xSync counted.
struct WalSyncCountingVfs {
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_vfs* real = nullptr;
  static inline const sqlite3_io_methods* real_methods = nullptr;
  static inline sqlite3_io_methods counting{};
  static inline std::atomic<int> syncs{0};
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    const int rc = real->xOpen(real, name, file, flags, out_flags);
    if (rc != SQLITE_OK || (flags & SQLITE_OPEN_WAL) == 0 || file->pMethods == nullptr) return rc;
    if (real_methods == nullptr) {
      real_methods = file->pMethods;
      counting = *real_methods;
      counting.xSync = &sync;
    }
    if (file->pMethods == real_methods) file->pMethods = &counting;
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    ++syncs;
    ++syncs_on_this_thread;
    return real_methods->xSync(file, flags);
  }
  static inline thread_local int syncs_on_this_thread = 0;
  static const char* install() {
    if (!real) {
      real = sqlite3_vfs_find(nullptr);
      vfs = *real;
      vfs.zName = "wal-sync-counting";
      vfs.xOpen = &open;
      sqlite3_vfs_register(&vfs, 0);
    }
    return vfs.zName;
  }
};

// The write steps' commits do not wait for the disk, however the connection is set: none of
// them syncs the log, and the connection's own level (FULL here, whose every commit syncs it)
// is back after the run.
TEST_F(ChunkedDeriveTest, WriteStepsCommitWithoutSyncingTheLog) {
  const std::string vfs = WalSyncCountingVfs::install();
  const std::string file = (dir / "quorvane.db").string();
  conn = db::Connection();
  auto reopened = db::Connection::open_read_write("file:" + file + "?vfs=" + vfs);
  ASSERT_TRUE(reopened) << reopened.error();
  conn = std::move(*reopened);
  ASSERT_TRUE(conn.exec("PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 0;"));

  // A commit of the connection's own level syncs the log: what the count below would see.
  WalSyncCountingVfs::syncs = 0;
  node("D");
  ASSERT_GT(WalSyncCountingVfs::syncs.load(), 0) << "the log is not counted";

  WalSyncCountingVfs::syncs = 0;
  auto result = chunked().derive_full(with_db, "p1", topology::DeriveTrigger::Manual);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->edges_added, 6);
  EXPECT_EQ(result->holds.count, 3);
  EXPECT_EQ(WalSyncCountingVfs::syncs.load(), 0) << "a write step waited for the disk";
  EXPECT_EQ(count("PRAGMA synchronous"), 2);

  WalSyncCountingVfs::syncs = 0;
  node("E");
  EXPECT_GT(WalSyncCountingVfs::syncs.load(), 0) << "a later write no longer syncs at the connection's level";
}

// The log's checkpoint sequence, which goes up each time the log is begun again (bytes 12-15 of
// its header, big-endian).
uint32_t log_sequence(const std::string& database_file) {
  std::ifstream in(database_file + "-wal", std::ios::binary);
  unsigned char header[16] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return (uint32_t{header[12]} << 24) | (uint32_t{header[13]} << 16) | (uint32_t{header[14]} << 8) | header[15];
}

// With the checkpoints made beside the writers, as the application makes them: no step begins
// while a checkpoint runs (the first one is held until a step begins or a while has passed),
// and once a checkpoint has copied the whole log the checkpointer's thread begins the log again,
// so that no step is the commit that flushes the log's new header: the deriving thread syncs
// nothing although the log was begun again during the run.
TEST_F(ChunkedDeriveTest, StepsWaitForTheCheckpointsBesideThemAndNeverFlushTheLog) {
  const std::string vfs = WalSyncCountingVfs::install();
  const std::string file = (dir / "quorvane.db").string();
  conn = db::Connection();
  auto reopened = db::Connection::open_read_write("file:" + file + "?vfs=" + vfs);
  ASSERT_TRUE(reopened) << reopened.error();
  // Every step's commit leaves the log at the threshold, so each asks for a checkpoint.
  ASSERT_TRUE(reopened->exec("PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 1;"));
  db::SharedConnection shared(std::move(*reopened));
  auto beside = db::topology::CheckpointsBeside::install(shared);
  ASSERT_TRUE(beside) << beside.error();
  ASSERT_NE(*beside, nullptr);
  sqlite3* const handle = shared.lock()->get();
  // The log was removed with the last connection; the first commit into a new one flushes its
  // header too, as any application's first write after its start does.
  ASSERT_TRUE(shared.lock()->exec("UPDATE project SET goal_statement = 'g2' WHERE id = 'p1'"));
  db::topology::CheckpointsBeside::wait_until_settled(handle);

  testing::FirstCheckpointHeld held;
  const WithDb locked = [&](const std::function<void(db::Connection&)>& use) { held.lend(shared, use); };

  const uint32_t sequence_before = log_sequence(file);
  WalSyncCountingVfs::syncs_on_this_thread = 0;
  auto result = chunked().derive_full(locked, "p1", topology::DeriveTrigger::Manual);
  const int syncs_deriving = WalSyncCountingVfs::syncs_on_this_thread;
  db::topology::CheckpointsBeside::wait_until_settled(handle);
  held.restore();
  beside->reset();

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->edges_added, 6);
  EXPECT_EQ(result->holds.count, 3);
  EXPECT_GE(held.checkpoints(), 1);
  EXPECT_FALSE(held.lent_while_held()) << "a step began while a checkpoint ran";
  EXPECT_EQ(syncs_deriving, 0) << "a step flushed the log";
  EXPECT_GT(log_sequence(file), sequence_before) << "the log was never begun again";
  EXPECT_EQ(shared.lock()->query_int64("SELECT COUNT(*) FROM edge_derive_run WHERE completed_at IS NOT NULL").value_or(0),
            1);
}

}  // namespace
}  // namespace quorvane::context_engine::edges::deriver
