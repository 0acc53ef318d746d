/*
 * Drives the change consumer over a test state whose drift steps are scripted and whose events are
 * recorded. A change is stored as a change_event row, announced as change-classified, offered to
 * the derive queue and, if its project is the active one, put through the drift check. The tests
 * follow these outcomes apart from each other, through the database, the recorded vectors, the
 * derive queue and the captured log, and show which of them survive when another fails.
 */
#include "workflows/change_consumer.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/atomic_write.h"
#include "core/own_writes.h"

#include "change_tracking/change_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvane::workflows::change_consumer {
namespace {

using db::ChangeType;
using Entries = std::vector<nlohmann::ordered_json>;
using RawChange = db::RawChange;

class ChangeConsumerTest : public testing::ChangeFixture {
 protected:
  void SetUp() override {
    project_id = project();
    // Unless a test scripts one, the drift check finds nothing.
    drift.detect_for_changed_file = [](const app::StateHandle&, const std::string&, const std::string&) {
      return Result<Entries>(Entries{});
    };
  }

  // The callback holds a pointer to the fixture, so it must not outlive the test. Payloads are
  // kept as dumped text, and ordered_json keeps insertion order, so comparing a whole payload
  // checks the order of its keys too.
  workflows::ipc::Emit recorder() {
    return [this](std::string_view name, const nlohmann::ordered_json& payload) -> Status {
      std::lock_guard lock(mutex);
      emitted.emplace_back(std::string(name), payload.dump());
      return {};
    };
  }
  // The project whose watcher runs is the active one, which alone gets the drift check. The
  // watcher sends into change_tx, and no test that activates a project drains that queue, so files
  // written under root add no rows by themselves.
  void activate(const std::string& id) { ASSERT_TRUE(t.state->watcher_manager->start(id, root.path(), t.state->change_tx)); }
  // Replaces both the check and the storing of its report, so the report never reaches the
  // database. The answer is captured by value and given to each check until the next call scripts
  // another.
  void script_drift(Result<Entries> answer) {
    drift.detect_for_changed_file = [this, answer](const app::StateHandle&, const std::string& project,
                                                   const std::string& path) -> Result<Entries> {
      checked.push_back(project + " " + path);
      return answer;
    };
    drift.insert_per_change_report = [this](db::Connection&, const std::string& project,
                                            const Entries& entries) -> Status {
      stored.push_back(project + " " + std::to_string(entries.size()));
      return {};
    };
  }

  std::string project_id;
  DriftSteps drift;
  testing::TempDir root;
  // Guards emitted, which the spawned consumer fills while the test's own thread is running.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> emitted;
  // Filled without the mutex, so script_drift suits the tests that call the consumer directly. An
  // entry of checked is "project path", one of stored is "project count".
  std::vector<std::string> checked, stored;
};

TEST_F(ChangeConsumerTest, ALiveChangeIsOfferedStoredAndAnnounced) {
  script_drift(Entries{});
  testing::LogCapture logs;
  consume_change(t.state, change_of(project_id, "src/main.rs", ChangeType::FileModify), recorder(), drift);

  const std::string id = text("SELECT id FROM change_event");
  // The classification "drift" does not come from the drift check, which is not run for this
  // change.
  EXPECT_EQ(text("SELECT classification || ' ' || source || ' ' || user_action FROM change_event"),
            "drift file_watch pending");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "change-classified");
  EXPECT_EQ(emitted[0].second, R"({"change_event_id":")" + id +
                                   R"(","session_id":null,"classification":"drift","file_path":"src/main.rs","confidence":0.325})");
  auto request = t.receivers.derive_rx.try_recv();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->project_id, project_id);
  EXPECT_EQ(request->changed_paths, std::vector<std::string>{"src/main.rs"});
  EXPECT_EQ(request->trigger, context_engine::topology::sink::DeriveTrigger::Watcher);

  // Not the active project: no drift check.
  EXPECT_TRUE(checked.empty());
  auto skipped = logs.find("skipping reactive drift for non-active project");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("event_project"), project_id);
  EXPECT_EQ(skipped[0].field("path"), "src/main.rs");
}

TEST_F(ChangeConsumerTest, TheActiveProjectsChangesGetTheDriftCheck) {
  activate(project_id);
  const Entries entries = {{{"kind", "scope"}, {"severity", "high"}, {"spec_ref", "non_goals[0]"}, {"summary", "a"}},
                           {{"kind", "phase_boundary"}, {"severity", "medium"}, {"spec_ref", "phase"}, {"summary", "b"}}};
  script_drift(entries);
  testing::LogCapture logs;
  consume_change(t.state, change_of(project_id, "src/x.rs", ChangeType::FileAdd), recorder(), drift);
  EXPECT_EQ(checked, std::vector<std::string>{project_id + " src/x.rs"});
  auto warned = logs.find("drift detected");
  // Each entry gets its own warning, while a single drift-detected event carries the whole list.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[1].field("kind"), "phase_boundary");
  EXPECT_EQ(warned[1].field("severity"), "medium");
  EXPECT_EQ(warned[1].field("path"), "src/x.rs");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].first, "drift-detected");
  EXPECT_EQ(emitted[1].second, nlohmann::ordered_json(entries).dump());
  EXPECT_EQ(stored, std::vector<std::string>{project_id + " 2"});

  // A check that fails only warns; one that finds nothing stores and emits nothing.
  stored.clear();
  script_drift(fail_other("spec unreadable"));
  consume_change(t.state, change_of(project_id, "src/y.rs", ChangeType::FileAdd), recorder(), drift);
  EXPECT_EQ(logs.find("drift check failed").at(0).field("error"), "spec unreadable");
  script_drift(Entries{});
  consume_change(t.state, change_of(project_id, "src/z.rs", ChangeType::FileAdd), recorder(), drift);
  EXPECT_TRUE(stored.empty());
  // Two events from x.rs, then one each from y.rs and z.rs, make four.
  EXPECT_EQ(emitted.size(), 4u) << "only the two change-classified events follow";
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event"), 3);
}

// The application's own writes into a project (an agent install's files) are not stored nor
// offered as drift; the same file once someone else edits it is.
TEST_F(ChangeConsumerTest, TheApplicationsOwnWritesAreNotStoredButALaterEditIs) {
  activate(project_id);
  script_drift(Entries{{{"kind", "scope"}, {"severity", "high"}, {"spec_ref", "x"}, {"summary", "a"}}});
  // The record of own writes is shared beyond this fixture, so it is cleared here and again at the
  // end to keep other tests out of it.
  core::own_writes::clear();
  const std::filesystem::path written = root.path() / ".mcp.json";
  ASSERT_TRUE(core::atomic_write::atomic_write(written, "{\"mcpServers\": {}}\n"));
  RawChange change = change_of(project_id, ".mcp.json", ChangeType::FileAdd);
  change.absolute_path = written;
  consume_change(t.state, change, recorder(), drift);
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event"), 0);
  EXPECT_TRUE(checked.empty());
  EXPECT_TRUE(emitted.empty());

  {
    // The inner scope closes the stream, so the added newline is in the file before the change is
    // consumed.
    std::ofstream edit(written, std::ios::app);
    edit << "\n";
  }
  change.change_type = ChangeType::FileModify;
  consume_change(t.state, change, recorder(), drift);
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event"), 1);
  EXPECT_EQ(checked, std::vector<std::string>{project_id + " .mcp.json"});
  core::own_writes::clear();
}

TEST_F(ChangeConsumerTest, AFailedClassificationLosesOnlyThatChangeAndAFullDeriveQueueOnlyWarns) {
  // No project "ghost" is in the database, so its changes cannot be stored, yet its watcher makes
  // it the active project.
  activate("ghost");
  script_drift(Entries{});
  // Fills the derive queue, which nothing receives from here, so every later offer is refused.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(t.state->derive_tx.try_send({"x", {}, context_engine::topology::sink::DeriveTrigger::Manual}));
  }
  testing::LogCapture logs;
  consume_change(t.state, change_of("ghost", "a.rs", ChangeType::FileAdd), recorder(), drift);
  auto lost = logs.find("classification failed; change event was not persisted (data lost)");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, logging::Level::Error);
  EXPECT_EQ(lost[0].field("change_type"), "file_add");
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(checked, std::vector<std::string>{"ghost a.rs"}) << "the drift check still runs for the active project";
  // Every refused request is counted; the burst is reported once, with its count.
  std::vector<RawChange> burst;
  for (int i = 0; i < 300; ++i) burst.push_back(change_of("ghost", "f" + std::to_string(i) + ".rs", ChangeType::FileAdd));
  consume_changes(t.state, burst, recorder(), drift);
  EXPECT_TRUE(logs.find("topology sink channel overflow — dropping events").empty()) << "nothing per change";
  report_dropped_derive_requests();
  auto overflow = logs.find("topology sink channel overflow — dropping events");
  ASSERT_EQ(overflow.size(), 1u);
  // One refused request from a.rs above and 300 from the burst: the count runs on across calls
  // until it is reported.
  EXPECT_EQ(overflow[0].field("dropped"), "301");
  EXPECT_EQ(overflow[0].field("project_id"), "ghost");
  report_dropped_derive_requests();
  EXPECT_EQ(logs.find("topology sink channel overflow — dropping events").size(), 1u) << "reported once";

  // A change of a real project is still stored and announced after the losses, even with the
  // derive queue full.
  consume_change(t.state, change_of(project_id, "b.rs", ChangeType::FileAdd), recorder(), drift);
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_event"), 1);
  EXPECT_EQ(emitted.size(), 1u);
}

TEST_F(ChangeConsumerTest, AGroupIsStoredInOrderAndALostChangeTakesNothingElseWithIt) {
  script_drift(Entries{});
  testing::LogCapture logs;
  // The change that cannot be stored stands in the middle, so the test covers both the one stored
  // before it and the one after it.
  const std::vector<RawChange> group = {change_of(project_id, "a.rs", ChangeType::FileAdd),
                                        change_of("ghost", "lost.rs", ChangeType::FileAdd),
                                        change_of(project_id, "b.rs", ChangeType::FileModify)};
  consume_changes(t.state, group, recorder(), drift);
  // Ordering by rowid gives the order in which the rows were inserted.
  EXPECT_EQ(text("SELECT group_concat(file_path, ' ') FROM (SELECT file_path FROM change_event ORDER BY rowid)"),
            "a.rs b.rs");
  auto lost = logs.find("classification failed; change event was not persisted (data lost)");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].field("file_path"), "lost.rs");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_NE(emitted[1].second.find("\"b.rs\""), std::string::npos);
  int offered = 0;
  while (t.receivers.derive_rx.try_recv()) ++offered;
  EXPECT_EQ(offered, 3) << "every change is offered, the lost one too";
  {
    auto conn = t.state->db->lock();
    // SQLite leaves autocommit mode while a transaction is open, so true here means that none was
    // left behind by the lost change.
    EXPECT_TRUE(conn->autocommit()) << "the group's transaction is closed";
  }
}

TEST_F(ChangeConsumerTest, TheSpawnedConsumerDrainsTheQueueInOrderUntilStopped) {
  auto consumer = spawn_change_consumer(t.state, std::move(t.receivers.change_rx), recorder(), drift);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(t.state->change_tx.send(change_of(project_id, "f" + std::to_string(i) + ".rs", ChangeType::FileAdd)));
  }
  // The deadline turns a stalled consumer into a failed count below instead of a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count("SELECT COUNT(*) FROM change_event") < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop waits for rows, not for events, so the consumer is stopped before the events are
  // counted.
  consumer->stop();
  ASSERT_EQ(count("SELECT COUNT(*) FROM change_event"), 20);
  std::lock_guard lock(mutex);
  ASSERT_EQ(emitted.size(), 20u);
  EXPECT_NE(emitted[0].second.find("\"f0.rs\""), std::string::npos);
  EXPECT_NE(emitted[19].second.find("\"f19.rs\""), std::string::npos);
}

}  // namespace
}  // namespace quorvane::workflows::change_consumer
