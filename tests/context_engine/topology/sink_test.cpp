#include "context_engine/topology/sink.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "context_engine/edges/deriver.h"
#include "context_engine/edges/signals/content_reference.h"
#include "context_engine/edges/signals/mapping_overlap.h"
#include "context_engine/edges/signals/topology_bridge.h"
#include "support/held_checkpoint.h"
#include "support/log_capture.h"
#include "db/graph_fixture.h"
#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/project_import.h"
#include "db/shared_connection.h"
#include "db/topology.h"
#include "db/topology_request.h"
#include "db/topology_run.h"
#include "db/util.h"

namespace quorvane::context_engine::topology::sink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using events::TopologyEvent;

TEST(TopologySinkMerge, SameProjectMergesLaterTriggerWinsOtherProjectWaitsItsTurn) {
  struct Case {
    const char* label;
    std::vector<DeriveRequest> requests;
    std::string project;
    DeriveTrigger trigger;
    std::set<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"manual then watcher", {{"A", {"x"}, DeriveTrigger::Manual}, {"A", {"y"}, DeriveTrigger::Watcher}}, "A",
       DeriveTrigger::Manual, {"x", "y"}},
      {"watcher then apply", {{"A", {"x"}, DeriveTrigger::Watcher}, {"A", {"x"}, DeriveTrigger::Apply}}, "A",
       DeriveTrigger::Apply, {"x"}},
  };
  for (const auto& c : cases) {
    PendingDerivations pending;
    for (auto request : c.requests) merge_request(pending, std::move(request));
    ASSERT_EQ(pending.size(), 1u) << c.label;
    EXPECT_EQ(pending[0].project_id, c.project) << c.label;
    EXPECT_EQ(pending[0].trigger, c.trigger) << c.label;
    EXPECT_EQ(pending[0].changed_paths, c.paths) << c.label;
  }

  // Another project's request keeps the pending one and takes its own place after it; a later
  // request of the first project still merges into the first.
  PendingDerivations pending;
  merge_request(pending, {"A", {"x"}, DeriveTrigger::Manual});
  merge_request(pending, {"B", {}, DeriveTrigger::Watcher});
  merge_request(pending, {"A", {"y"}, DeriveTrigger::Apply});
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].project_id, "A");
  EXPECT_EQ(pending[0].trigger, DeriveTrigger::Manual);
  EXPECT_EQ(pending[0].changed_paths, (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(pending[1].project_id, "B");
  EXPECT_EQ(pending[1].trigger, DeriveTrigger::Watcher);
}

// Records whether the main database lock was free while the extractors ran.
struct LockProbe final : extractor::Extractor {
  explicit LockProbe(std::mutex& m, std::atomic<int>& free_during_extract) : mutex(m), free(free_during_extract) {}
  std::string_view name() const override { return "probe"; }
  bool accepts(std::string_view) const override { return true; }
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput>) const override {
    if (mutex.try_lock()) {
      ++free;
      mutex.unlock();
    }
    return {};
  }
  std::mutex& mutex;
  std::atomic<int>& free;
};

// Notes the clock while the extractors run, and runs until the clock's text has moved on, so that
// the extraction visibly takes time before the first write step.
struct ClockProbe final : extractor::Extractor {
  explicit ClockProbe(std::string& noted) : seen(noted) {}
  std::string_view name() const override { return "clock"; }
  bool accepts(std::string_view) const override { return true; }
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput>) const override {
    seen = db::util::now_timestamp();
    while (db::util::now_timestamp() == seen) std::this_thread::yield();
    return {};
  }
  std::string& seen;
};

class TopologySinkTest : public testing::GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    ASSERT_TRUE(conn.exec("INSERT INTO project (id, name, goal_statement) VALUES ('p3', 'Three', 'g'), "
                          "('p4', 'Four', 'g')"));
    for (const char* project : {"p1", "p2", "p3", "p4"}) {
      const fs::path repo = dir.path() / project;
      fs::create_directories(repo / "src");
      std::ofstream(repo / "src/main.rs") << "use crate::a;\n";
      ASSERT_TRUE(db::project_import::create_repo_connection(conn, project, repo.string()));
    }
    with_db = [this](const std::function<void(db::Connection&)>& use) {
      std::lock_guard lock(mutex);
      use(conn);
    };
  }
  void TearDown() override {
    derive_tx = {};
    if (worker.joinable()) worker.join();
  }

  void start(SinkTiming timing) {
    auto [tx, rx] = core::channel::bounded<DeriveRequest>(256);
    derive_tx = std::move(tx);
    worker = std::thread([this, timing, rx = std::move(rx)]() mutable {
      topology_sink(deriver, with_db, topology_tx, std::move(rx), timing,
                    [this](const WithDb&, std::string_view project, DeriveTrigger trigger) {
                      std::lock_guard lock(seen_mutex);
                      edge_passes.emplace_back(std::string(project), trigger);
                    });
    });
  }
  int64_t runs(const std::string& project) {
    std::lock_guard lock(mutex);
    return *conn.query_int64("SELECT COUNT(*) FROM topology_extraction_run WHERE project_id = ?1", project);
  }
  std::vector<std::pair<std::string, DeriveTrigger>> passes() {
    std::lock_guard lock(seen_mutex);
    return edge_passes;
  }

  std::mutex mutex;
  WithDb with_db;
  deriver::TopologyDeriver deriver;
  core::channel::BroadcastSender<TopologyEvent> topology_tx = core::channel::broadcast<TopologyEvent>(64);
  core::channel::Sender<DeriveRequest> derive_tx;
  std::thread worker;
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, DeriveTrigger>> edge_passes;
};

TEST_F(TopologySinkTest, RequestsCloseTogetherMakeOnePassWithTheLaterTrigger) {
  auto events = topology_tx.subscribe();
  start({150ms, 2000ms});
  ASSERT_TRUE(derive_tx.try_send({"p1", {"src/main.rs"}, DeriveTrigger::Manual}));
  std::this_thread::sleep_for(60ms);
  ASSERT_TRUE(derive_tx.try_send({"p1", {}, DeriveTrigger::Watcher}));
  auto event = events.recv_for(3000ms);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->project_id, "p1");
  EXPECT_EQ(event->edges_upserted, 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs("p1"), 1);
  EXPECT_EQ(passes(), (std::vector<std::pair<std::string, DeriveTrigger>>{{"p1", DeriveTrigger::Manual}}));
}

TEST_F(TopologySinkTest, FourProjectsRebuiltBackToBackEachGetTheirRun) {
  // Each rebuild was answered 202: none may be lost to the one after it.
  start({150ms, 2000ms});
  const std::vector<std::pair<std::string, DeriveTrigger>> asked = {{"p1", DeriveTrigger::Manual},
                                                                    {"p2", DeriveTrigger::Watcher},
                                                                    {"p3", DeriveTrigger::Apply},
                                                                    {"p4", DeriveTrigger::Manual}};
  for (const auto& [project, trigger] : asked) ASSERT_TRUE(derive_tx.try_send({project, {}, trigger}));
  const auto deadline = std::chrono::steady_clock::now() + 5000ms;
  while (passes().size() < asked.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  for (const auto& [project, trigger] : asked) EXPECT_EQ(runs(project), 1) << project;
  EXPECT_EQ(passes(), asked);
}

TEST_F(TopologySinkTest, SteadyStreamStillRunsWithinTheMaximumDelay) {
  start({150ms, 500ms});
  const auto begin = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> first_pass;
  while (std::chrono::steady_clock::now() - begin < 1500ms) {
    ASSERT_TRUE(derive_tx.try_send({"p1", {}, DeriveTrigger::Watcher}));
    std::this_thread::sleep_for(50ms);
    if (!first_pass && runs("p1") > 0) first_pass = std::chrono::steady_clock::now() - begin;
  }
  ASSERT_TRUE(first_pass) << "the stream starved the queue";
  EXPECT_LT(*first_pass, 1200ms);
}

TEST_F(TopologySinkTest, FailedPassSendsNoEventAndSkipsEdges) {
  fs::remove_all(dir.path() / "p1");
  auto events = topology_tx.subscribe();
  run_once(deriver, with_db, topology_tx, "p1", {}, DeriveTrigger::Manual,
           [this](const WithDb&, std::string_view project, DeriveTrigger trigger) {
             edge_passes.emplace_back(std::string(project), trigger);
           });
  EXPECT_FALSE(events.recv_for(50ms));
  EXPECT_TRUE(edge_passes.empty());
  EXPECT_EQ(runs("p1"), 0);
}

TEST_F(TopologySinkTest, ExtractorsRunWithoutTheDatabaseLock) {
  std::atomic<int> free{0};
  std::vector<std::unique_ptr<extractor::Extractor>> list;
  list.push_back(std::make_unique<LockProbe>(mutex, free));
  const deriver::TopologyDeriver probing(std::move(list));
  testing::LogCapture logs;
  run_once(probing, with_db, topology_tx, "p1", {}, DeriveTrigger::Manual, derive_edges_after_pass);
  EXPECT_EQ(free.load(), 1);
  EXPECT_EQ(runs("p1"), 1);
  // The edge derivation that follows the pass says what it did.
  auto done = logs.find("edge derive complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("project_id"), "p1");
  EXPECT_FALSE(done[0].field("run_id").empty());
  for (const char* name : {"edges_added", "edges_refreshed", "removals_proposed"}) {
    EXPECT_TRUE(done[0].has_field(name)) << name;
  }
  EXPECT_FALSE(logs.contains("edge derive_full failed"));
}

// A run is stamped when its derivation starts, before the walk and the extractors, not at its
// first write step: the runs list shows how long the whole derivation took.
TEST_F(TopologySinkTest, ARunIsStampedWhenItsDerivationStarts) {
  std::string during_extraction;
  std::vector<std::unique_ptr<extractor::Extractor>> list;
  list.push_back(std::make_unique<ClockProbe>(during_extraction));
  const deriver::TopologyDeriver probing(std::move(list));
  const std::string before = db::util::now_timestamp();
  run_once(probing, with_db, topology_tx, "p1", {}, DeriveTrigger::Manual, {});
  ASSERT_FALSE(during_extraction.empty());
  std::lock_guard lock(mutex);
  auto run = db::topology_run::latest_extraction_run(conn, "p1");
  ASSERT_TRUE(run && *run) << (run ? "no run" : run.error().display());
  EXPECT_GE((*run)->started_at, before);
  EXPECT_LE((*run)->started_at, during_extraction) << "stamped after the extraction";
  ASSERT_TRUE((*run)->finished_at);
  EXPECT_GT(*(*run)->finished_at, during_extraction);
}

TEST_F(TopologySinkTest, EdgeDerivationStartsWithTheLockReleased) {
  std::optional<bool> free_at_start;
  run_once(deriver, with_db, topology_tx, "p1", {}, DeriveTrigger::Apply,
           [&](const WithDb& lend, std::string_view project, DeriveTrigger trigger) {
             free_at_start = mutex.try_lock();
             if (*free_at_start) mutex.unlock();
             edge_passes.emplace_back(std::string(project), trigger);
             // The derivation takes the lock itself through what it is lent.
             lend([&](db::Connection& c) { EXPECT_TRUE(c.query_int64("SELECT COUNT(*) FROM project")); });
           });
  EXPECT_EQ(free_at_start, true);
  EXPECT_EQ(edge_passes, (std::vector<std::pair<std::string, DeriveTrigger>>{{"p1", DeriveTrigger::Apply}}));
  EXPECT_EQ(runs("p1"), 1);
}

// What a project's topology holds, without ids and times: its nodes and its edges by their
// ends' names, sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> topology_of(db::Connection& conn,
                                                                           const std::string& project) {
  std::vector<std::string> nodes, edges;
  auto listed = db::topology::list_topology_nodes(conn, project);
  EXPECT_TRUE(listed);
  std::map<std::string, std::string> names;
  for (const auto& node : *listed) {
    names[node.id] = node.kind + ":" + node.name;
    nodes.push_back(node.kind + ":" + node.name + "@" + node.source_file.value_or("") + ":" +
                    std::to_string(node.source_line.value_or(0)) + node.attrs_json);
  }
  auto listed_edges = db::topology::list_topology_edges(conn, project);
  EXPECT_TRUE(listed_edges);
  for (const auto& edge : *listed_edges) {
    edges.push_back(names[edge.source_id] + " -" + edge.relation + "/" + edge.extractor + "-> " +
                    names[edge.target_id] + " @" + edge.source_file.value_or("") + ":" +
                    std::to_string(edge.source_line.value_or(0)));
  }
  std::sort(nodes.begin(), nodes.end());
  std::sort(edges.begin(), edges.end());
  return {nodes, edges};
}

// A pass writes in steps, each its own hold of the lock: between them the lock is free, so another
// project's write and read are answered while the pass is held there, and the run stays open until
// its last step. The rows it leaves are those one transaction would leave, on a first pass and
// on a later one that updates, resets and removes rows.
TEST_F(TopologySinkTest, APassWritesInStepsAndOtherProjectsAreAnsweredBetweenThem) {
  const auto put = [&](const std::string& project, const std::string& path, const std::string& text) {
    fs::create_directories((dir.path() / project / path).parent_path());
    std::ofstream(dir.path() / project / path) << text;
  };
  for (const char* project : {"p1", "p2"}) {
    put(project, "src/main.rs", "mod db;\n\nuse crate::db::{user, post};\nuse crate::config;\n");
    put(project, "src/db/mod.rs", "pub(crate) use super::config;\nuse crate::db::user;\n");
    put(project, "ui/index.ts", "import { a } from './a';\nimport React from 'react';\n");
    put(project, "py/app/views.py", "from .models import User\nfrom app.db import x\n");
  }
  const deriver::TopologyDeriver stepped(extractor::registered_extractors(), 2);

  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> gate_calls{0};
  deriver::StepGate previous = deriver::install_step_gate([&](std::string_view project, std::size_t steps) {
    if (project != "p1") return;
    if (gate_calls++ == 0) {
      EXPECT_EQ(steps, 1u);
      reached.set_value();
      released.wait();
    }
  });
  // As the sink runs it: the log checkpointed between steps from a connection of its own, here
  // after every step.
  ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = 1;"));
  auto checkpointer = db::topology::WalCheckpointer::beside(conn);
  ASSERT_TRUE(checkpointer && *checkpointer);
  std::future<void> pass = std::async(std::launch::async, [&] {
    run_once(stepped, with_db, topology_tx, "p1", {}, DeriveTrigger::Manual, {}, checkpointer->get());
  });
  ASSERT_EQ(reached.get_future().wait_for(30s), std::future_status::ready) << "the pass never reached a step";

  // Held between its first and second step: another project's write and read go through.
  std::future<std::pair<bool, int64_t>> meanwhile = std::async(std::launch::async, [&] {
    bool written = false;
    int64_t open_runs = -1;
    with_db([&](db::Connection& c) {
      written = db::context_node::create_context_node(
                    c, {.project_id = "p2", .name = "Billing", .type = "rule", .scope_level = "project",
                        .scope_name = "", .content = "Invoices."})
                    .has_value();
      open_runs = *c.query_int64("SELECT COUNT(*) FROM topology_extraction_run WHERE finished_at IS NULL");
    });
    return std::pair{written, open_runs};
  });
  ASSERT_EQ(meanwhile.wait_for(30s), std::future_status::ready) << "another project waited for the pass";
  EXPECT_EQ(meanwhile.get(), (std::pair<bool, int64_t>{true, 1}));
  EXPECT_NE(pass.wait_for(0s), std::future_status::ready);
  release.set_value();
  pass.get();
  EXPECT_GT(gate_calls.load(), 2u) << "a pass of this size takes several steps of two rows";

  ASSERT_TRUE(deriver.derive_full(conn, "p2", DeriveTrigger::Manual));
  std::pair<std::vector<std::string>, std::vector<std::string>> one_pass;
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM topology_extraction_run WHERE finished_at IS NULL"), 0);
    one_pass = topology_of(conn, "p1");
    EXPECT_GE(one_pass.second.size(), 6u);
    EXPECT_EQ(one_pass, topology_of(conn, "p2"));
  }

  // A later pass: an import gone (its edge and target node go), a file gone (its edges reset),
  // one line moved (the edge is updated in place).
  for (const char* project : {"p1", "p2"}) {
    put(project, "src/main.rs", "mod db;\n\n\nuse crate::db::{user, post};\n");
    fs::remove(dir.path() / project / "py/app/views.py");
  }
  run_once(stepped, with_db, topology_tx, "p1", {}, DeriveTrigger::Watcher, {});
  ASSERT_TRUE(deriver.derive_full(conn, "p2", DeriveTrigger::Watcher));
  deriver::install_step_gate(std::move(previous));
  std::lock_guard lock(mutex);
  const auto two = topology_of(conn, "p1");
  EXPECT_EQ(two, topology_of(conn, "p2"));
  EXPECT_NE(two, one_pass) << "the later pass changed rows";
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM topology_extraction_run WHERE finished_at IS NULL"), 0);
}

// A mutex does not queue its waiters: a pass that took the lock back after a short pause while
// readers still queued could pass over the same reader step after step. While someone waits, the
// lock stays free after a step for as long as that step held it.
TEST_F(TopologySinkTest, WhileOthersWaitTheLockStaysFreeAfterAStepAsLongAsTheStepHeldIt) {
  std::string imports;
  for (int i = 0; i < 8000; ++i) imports += "use crate::m" + std::to_string(i) + ";\n";
  std::vector<deriver::OwnedFile> files;
  for (int f = 0; f < 2; ++f) files.push_back({"src/f" + std::to_string(f) + ".rs", imports});
  // Steps end by time only, so that each but the last holds the lock about 6 ms.
  const deriver::TopologyDeriver stepped(extractor::registered_extractors(), SIZE_MAX, 6ms);
  auto extraction = stepped.extract_files(files);

  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> holds;
  const WithDb timed = [&](const std::function<void(db::Connection&)>& use) {
    std::lock_guard lock(mutex);
    const auto start = Clock::now();
    use(conn);
    holds.emplace_back(start, Clock::now());
  };
  auto written = stepped.write_in_steps(timed, "p1", DeriveTrigger::Manual, std::move(extraction), nullptr,
                                        [] { return true; });
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_GE(written->edges_upserted, 16000);
  // The first two holds read the stored keys (one page of nodes, one of edges) and follow each
  // other at once; then come the write steps.
  ASSERT_GT(holds.size(), 4u);
  // The pass's own account of its holds (which the sink logs) counts every one, each timed
  // from inside the hold, so within what the lender saw.
  double longest_seen = 0, total_seen = 0;
  for (const auto& [from, to] : holds) {
    const double ms = std::chrono::duration<double, std::milli>(to - from).count();
    longest_seen = std::max(longest_seen, ms);
    total_seen += ms;
  }
  EXPECT_EQ(written->holds.count, static_cast<int64_t>(holds.size()));
  EXPECT_GT(written->holds.longest_ms, 0.0);
  EXPECT_LE(written->holds.longest_ms, longest_seen);
  EXPECT_LE(written->holds.total_ms, total_seen);
  EXPECT_GE(written->holds.total_ms, written->holds.longest_ms);
  EXPECT_LE(written->holds.longest_cpu_ms, written->holds.longest_ms + 1.0);
  // Each step's pause against its hold. The pass times its own hold from inside it, so a step
  // whose thread lost the processor on its way out of the lock looks longer here than to the
  // pass: the median of the steps tells the rule, whatever one preempted step shows. With a
  // fixed 2 ms pause it is about a third.
  std::vector<double> free_per_held;
  std::string steps_seen;
  for (std::size_t i = 2; i + 1 < holds.size(); ++i) {
    const auto held = holds[i].second - holds[i].first;
    if (held < 4ms) continue;
    const auto free_after = holds[i + 1].first - holds[i].second;
    free_per_held.push_back(std::chrono::duration<double>(free_after) / std::chrono::duration<double>(held));
    steps_seen += fmt::format(" {:.1f}/{:.1f}", std::chrono::duration<double, std::milli>(free_after).count(),
                              std::chrono::duration<double, std::milli>(held).count());
  }
  ASSERT_GE(free_per_held.size(), 2u) << "the pass took too few steps to show the pause";
  std::sort(free_per_held.begin(), free_per_held.end());
  EXPECT_GE(free_per_held[free_per_held.size() / 2], 0.75)
      << "ms free after each step / ms it held the lock:" << steps_seen;
}


// A pass killed between its write steps, as kill -9 ends a process: the request the apply kept
// and the open run are still there at the next start, which derives the project again before
// anything else. Its run finishes and the topology is whole; the cut run reads as interrupted.
TEST_F(TopologySinkTest, APassKilledBetweenItsStepsIsDerivedAgainAtTheNextStart) {
  for (const char* project : {"p1", "p2"}) {
    for (int i = 0; i < 30; ++i) {
      const fs::path file = dir.path() / project / "pkg" / fmt::format("m{}.py", i);
      fs::create_directories(file.parent_path());
      std::ofstream(file) << fmt::format("from .m{} import f\nfrom .m{} import g\nimport os\n", (i + 1) % 30,
                                         (i + 7) % 30);
    }
  }
  ASSERT_TRUE(deriver.derive_full(conn, "p2", DeriveTrigger::Manual));
  const auto whole = topology_of(conn, "p2");
  ASSERT_GE(whole.second.size(), 60u);
  // As the apply leaves it: the request kept in the apply's transaction.
  ASSERT_TRUE(db::topology_request::request_derivation(conn, "p1", "apply"));

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(60);  // a child stuck on a lock the fork copied held ends, and fails the test
    auto own = db::Connection::open_read_write((dir / "quorvane.db").string());
    if (!own) _exit(3);
    std::mutex child_mutex;
    const WithDb child_db = [&](const std::function<void(db::Connection&)>& use) {
      std::lock_guard lock(child_mutex);
      use(*own);
    };
    deriver::install_step_gate([](std::string_view, std::size_t steps) {
      if (steps == 3) raise(SIGKILL);
    });
    const deriver::TopologyDeriver stepped(extractor::registered_extractors(), 4);
    auto events = core::channel::broadcast<TopologyEvent>(4);
    run_once(stepped, child_db, events, "p1", {}, DeriveTrigger::Apply, {});
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // What the kill left: part of the rows, an open run, the request.
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_extraction_run WHERE project_id = 'p1' AND finished_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_derive_request WHERE project_id = 'p1'"), 1);
  EXPECT_LT(topology_of(conn, "p1").second.size(), whole.second.size());

  // The next start.
  auto reopened = db::Connection::open_read_write((dir / "quorvane.db").string());
  ASSERT_TRUE(reopened);
  auto shared = std::make_shared<db::SharedConnection>(std::move(*reopened));
  auto [tx, rx] = core::channel::bounded<DeriveRequest>(8);
  spawn_topology_sink(shared, topology_tx, std::move(rx), {10ms, 100ms});
  bool done = false;
  for (int i = 0; i < 1500 && !done; ++i) {
    std::this_thread::sleep_for(20ms);
    done = count("SELECT COUNT(*) FROM topology_derive_request") == 0 &&
           count("SELECT COUNT(*) FROM topology_extraction_run WHERE project_id = 'p1' AND finished_at IS NOT NULL "
                 "AND errors_json = '[]'") == 1;
  }
  tx = {};
  ASSERT_TRUE(done) << "the interrupted pass never ran again";
  EXPECT_EQ(topology_of(conn, "p1"), whole);
  auto runs = db::topology_run::list_extraction_runs(conn, "p1", 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ(runs->at(0).trigger, "apply");
  EXPECT_EQ(runs->at(0).errors_json, "[]");
  EXPECT_NE(runs->at(1).errors_json.find(db::topology_run::kInterruptedError), std::string::npos);
}

// A pass run again at start-up (its request was still on disk) for a project that has not
// changed since its last edge derivation finished derives no edges: the topology pass runs, the
// edge derivation finds its inputs as they were and writes nothing, not even a run record.
TEST_F(TopologySinkTest, AStartWithNothingChangedDerivesNoEdges) {
  const auto first = node("Parser", "p1");
  const auto second = node("Lexer", "p1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/**", first.id));
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/**", second.id));
  run_once(deriver, with_db, topology_tx, "p1", {}, DeriveTrigger::Watcher, derive_edges_after_pass);
  ASSERT_EQ(count("SELECT COUNT(*) FROM edge_derive_run WHERE project_id = 'p1' AND completed_at IS NOT NULL"), 1);
  ASSERT_EQ(count("SELECT COUNT(*) FROM context_edge WHERE origin = 'auto'"), 2);
  const auto stamps = [&] {
    std::vector<std::string> out;
    auto listed = db::context_edge::list_edges_from_project(conn, "p1");
    EXPECT_TRUE(listed) << listed.error();
    if (listed) {
      for (const auto& e : *listed) out.push_back(e.id + " " + e.last_verified_at.value_or(""));
    }
    return out;
  };
  const auto before = stamps();
  // As a process that ended before it cleared the request leaves it.
  ASSERT_TRUE(db::topology_request::request_derivation(conn, "p1", "watcher"));
  std::this_thread::sleep_for(5ms);

  auto reopened = db::Connection::open_read_write((dir / "quorvane.db").string());
  ASSERT_TRUE(reopened);
  auto shared = std::make_shared<db::SharedConnection>(std::move(*reopened));
  auto [tx, rx] = core::channel::bounded<DeriveRequest>(8);
  spawn_topology_sink(shared, topology_tx, std::move(rx), {10ms, 100ms});
  bool done = false;
  for (int i = 0; i < 1500 && !done; ++i) {
    std::this_thread::sleep_for(20ms);
    done = count("SELECT COUNT(*) FROM topology_derive_request") == 0 &&
           count("SELECT COUNT(*) FROM topology_extraction_run WHERE project_id = 'p1' AND finished_at IS NOT NULL") == 2;
  }
  tx = {};
  ASSERT_TRUE(done) << "the pass kept on disk never ran";
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run"), 1);
  EXPECT_EQ(stamps(), before);
}

// An edge derivation killed between its write steps after its pass had run (no request left on
// disk) goes on at the next start by itself: its run completes and the edges are whole, with no
// change of the project asking for it.
TEST_F(TopologySinkTest, AnEdgeDerivationKilledBetweenItsStepsGoesOnAtTheNextStart) {
  const auto first = node("Parser", "p1");
  const auto second = node("Lexer", "p1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/**", first.id));
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/**", second.id));
  // The edges a whole run leaves, then none, as before the first run.
  run_once(deriver, with_db, topology_tx, "p1", {}, DeriveTrigger::Watcher, derive_edges_after_pass);
  const auto auto_edges = [&] {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    auto listed = db::context_edge::list_edges_from_project(conn, "p1");
    EXPECT_TRUE(listed) << listed.error();
    if (listed) {
      for (const auto& e : *listed) {
        if (e.origin == "auto") out.push_back(e.source_node_id + " " + e.target_node_id + " " + e.relationship);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto whole = auto_edges();
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_TRUE(conn.exec("DELETE FROM context_edge; DELETE FROM edge_derive_run"));

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(60);
    auto own = db::Connection::open_read_write((dir / "quorvane.db").string());
    if (!own) _exit(3);
    const WithDb child_db = [&](const std::function<void(db::Connection&)>& use) { use(*own); };
    edges::deriver::install_step_gate([](std::string_view, std::size_t steps) {
      if (steps == 1) raise(SIGKILL);
    });
    // The application's signals and batches, one edge a step.
    std::vector<std::unique_ptr<edges::signal::Signal>> signals;
    signals.push_back(std::make_unique<edges::signals::TopologyBridgeSignal>());
    signals.push_back(std::make_unique<edges::signals::MappingOverlapSignal>());
    signals.push_back(std::make_unique<edges::signals::ContentReferenceSignal>());
    const edges::deriver::EdgeDeriver stepped(std::move(signals), 1);
    (void)stepped.derive_full(child_db, "p1", DeriveTrigger::Apply, edges::deriver::Unchanged::Skip);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  ASSERT_EQ(count("SELECT COUNT(*) FROM edge_derive_run WHERE project_id = 'p1' AND completed_at IS NULL"), 1);
  ASSERT_LT(auto_edges().size(), whole.size());
  ASSERT_EQ(count("SELECT COUNT(*) FROM topology_derive_request"), 0);

  // The next start, with nothing asked of it.
  auto reopened = db::Connection::open_read_write((dir / "quorvane.db").string());
  ASSERT_TRUE(reopened);
  auto shared = std::make_shared<db::SharedConnection>(std::move(*reopened));
  auto [tx, rx] = core::channel::bounded<DeriveRequest>(8);
  spawn_topology_sink(shared, topology_tx, std::move(rx), {10ms, 100ms});
  bool done = false;
  for (int i = 0; i < 1500 && !done; ++i) {
    std::this_thread::sleep_for(20ms);
    done = count("SELECT COUNT(*) FROM edge_derive_run WHERE project_id = 'p1' AND completed_at IS NULL") == 0;
  }
  tx = {};
  ASSERT_TRUE(done) << "the cut edge derivation waited for the next request";
  EXPECT_EQ(auto_edges(), whole);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_run WHERE project_id = 'p1' AND trigger = 'apply' "
                  "AND completed_at IS NOT NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM edge_derive_progress WHERE done = 0"), 0);
}

// A request taken off the queue is answered once its pass has run; one made after the pass
// read its generation is kept for the next pass, with the stronger trigger.
TEST_F(TopologySinkTest, ARequestIsKeptOnDiskUntilItsPassHasRun) {
  start({5ms, 20ms});
  derive_tx.try_send({"p1", {}, DeriveTrigger::Watcher});
  auto kept = [&] {
    std::lock_guard lock(mutex);
    return *conn.query_int64("SELECT COUNT(*) FROM topology_derive_request WHERE project_id = 'p1'");
  };
  bool seen_run = false;
  for (int i = 0; i < 500 && !seen_run; ++i) {
    std::this_thread::sleep_for(10ms);
    seen_run = !passes().empty();
  }
  ASSERT_TRUE(seen_run);
  for (int i = 0; i < 100 && kept() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kept(), 0) << "a pass that ran answers the request";

  // A request made while the pass was running (its generation read before) stays.
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(db::topology_request::request_derivation(conn, "p2", "watcher"));
    auto generation = db::topology_request::pending_generation(conn, "p2");
    ASSERT_TRUE(generation && *generation);
    ASSERT_TRUE(db::topology_request::request_derivation(conn, "p2", "apply"));
    ASSERT_TRUE(db::topology_request::finish_derivation(conn, "p2", **generation));
    auto pending = db::topology_request::list_pending_derivations(conn);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().trigger, "apply");
    EXPECT_EQ(pending->front().generation, **generation + 1);
  }
}

// With the checkpoints made beside the writers, as the application makes them, a pass's write
// step does not begin while a checkpoint runs: the first checkpoint is held until a step takes
// the lock or a while has passed, and none takes it meanwhile. The pass then ends as usual.
TEST_F(TopologySinkTest, AStepDoesNotBeginWhileTheCheckpointBesideItRuns) {
  std::string imports;
  for (int i = 0; i < 200; ++i) imports += "use crate::m" + std::to_string(i) + ";\n";
  // Two rows a step, each step's commit asking for a checkpoint.
  const deriver::TopologyDeriver stepped(extractor::registered_extractors(), 2);
  auto extraction = stepped.extract_files({{"src/lib.rs", imports}});
  ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = 1;"));
  db::SharedConnection shared(std::move(conn));
  auto beside = db::topology::CheckpointsBeside::install(shared);
  ASSERT_TRUE(beside) << beside.error();
  ASSERT_NE(*beside, nullptr);
  sqlite3* const handle = shared.lock()->get();

  testing::FirstCheckpointHeld held;
  const WithDb locked = [&](const std::function<void(db::Connection&)>& use) { held.lend(shared, use); };
  auto written = stepped.write_in_steps(locked, "p1", DeriveTrigger::Manual, std::move(extraction), nullptr, {});
  db::topology::CheckpointsBeside::wait_until_settled(handle);
  held.restore();
  beside->reset();

  ASSERT_TRUE(written) << written.error().display();
  EXPECT_GE(written->edges_upserted, 200);
  EXPECT_GE(held.checkpoints(), 1);
  EXPECT_FALSE(held.lent_while_held()) << "a step began while a checkpoint ran";
  EXPECT_EQ(shared.lock()->query_int64("SELECT COUNT(*) FROM topology_extraction_run WHERE finished_at IS NULL"),
            int64_t{0});
}

}  // namespace
}  // namespace quorvane::context_engine::topology::sink
