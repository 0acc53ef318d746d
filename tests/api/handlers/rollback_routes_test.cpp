/*
 * Drives the rollback route from request to answer and checks what is restored, what stays and
 * what a failed rollback leaves untouched. The tests build a state, store a snapshot of it, change
 * the state again and roll back. Where a test must act in the middle, the rollback runs on a
 * second thread and stops at a named phase through a `PhaseHold`. Such a test collects its results
 * first, then releases the rollback and clears the hook, and only then asserts, because an early
 * return would wait forever on a rollback that is still held.
 */
#include "api/handlers/rollback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/handlers/graph_routes_fixture.h"
#include "db/auto_snapshot.h"
#include "db/registry.h"
#include "db/rollback.h"

namespace quorvane::api::handlers::rollback {
namespace {

using nlohmann::json;

// Stops a rollback where its pause hook names `phase` until `release`, so a test can act while
// the rollback stands there.
struct PhaseHold {
  explicit PhaseHold(std::string at) : phase(std::move(at)) {}
  // The returned function points back at this object, so the hook has to be cleared before the
  // `PhaseHold` goes out of scope.
  std::function<void(std::string_view)> hook() {
    return [this](std::string_view at) {
      // Other phases pass straight through without a stop.
      if (at != phase) return;
      // A promise can be set once and throws on the second try, so one `PhaseHold` serves a single
      // stop at its phase.
      reached.set_value();
      released.wait();
    };
  }
  // Gives up after 20 seconds, so a rollback that never gets to the phase makes the test fail
  // instead of hang. Call it once per object: `get_future` throws when asked again.
  bool wait_reached() { return reached.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

  std::string phase;
  std::promise<void> reached;
  std::promise<void> release;
  // Built from `release`, so it must stay declared after it: members are initialised in
  // declaration order. Once released it stays ready, so the hook does not block if the release
  // came before the phase was reached.
  std::shared_future<void> released = release.get_future().share();
};

// The rollback route over fresh databases; the manifest and agent re-sync steps record what
// they would write: the tokens the manifest would carry, read from the main database.
class RollbackRoutesTest : public testing::GraphRoutesTest {
 protected:
  void SetUp() override {
    GraphRoutesTest::SetUp();
    // The base set-up comes first because it prepares the state used here. The steps are copied,
    // two of them are replaced and the whole set is put back, so the remaining steps stay as they
    // were.
    auto steps = *t.state->followup_steps.load();
    steps.sync_manifest = [this](const app::StateHandle& state) -> Status {
      auto conn = state->db->lock();
      auto projects = db::project::list_projects(*conn);
      if (!projects) return fail(projects.error());
      // Cleared only after the projects were read, so a failed read leaves the earlier record in
      // place. The map then mirrors the project table of the latest call, with no tokens left over
      // from removed projects.
      manifest_tokens.clear();
      for (const auto& p : *projects) manifest_tokens[p.id] = p.mcp_token;
      return {};
    };
    steps.resync_agents = [this](const app::StateHandle&, uint16_t, bool force) {
      // Notes only the `force` flag and syncs nothing; the empty summary counts as success.
      resyncs.push_back(force);
      return workflows::followups::ResyncSummary{};
    };
    t.set_followups(std::move(steps));
  }

  // A project made through the API, so it has a registry entry; answers its id.
  std::string registered_project(const std::string& name) {
    Answer created = send("POST", "/api/v1/internal/project", json{{"name", name}, {"goal_statement", "g"}});
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that answers one. A failure is recorded and the caller gets an empty id.
    EXPECT_EQ(created.status, 201) << created.body;
    return created.status == 201 ? created.json()["id"].get<std::string>() : std::string();
  }
  // Looks in the registry database, which is separate from the main one, so a rollback has to
  // clean up both.
  bool registered(const std::string& id) {
    auto registry = t.state->registry_db->lock();
    return db::registry::get_registry_entry(*registry, id).has_value();
  }
  // The planning state now, stored through the snapshot route; answers the snapshot's id.
  int64_t snapshot_now() {
    std::string document;
    {
      // The lock lasts only for this block and is free again before `snapshot_of` sends its
      // request.
      auto conn = t.state->db->lock();
      document = *db::auto_snapshot::collect_project_state(*conn);
    }
    return snapshot_of(document);
  }
  // Stores whatever text it is given: the failure test passes documents with a repeated phase and
  // a missing list and still expects 201. Such faults surface only at the rollback. Answers -1 if
  // the store fails.
  int64_t snapshot_of(const std::string& document) {
    Answer stored =
        send("POST", "/api/v1/internal/version/snapshot", json{{"project_state", document}, {"trigger", "manual"}});
    EXPECT_EQ(stored.status, 201) << stored.body;
    return stored.status == 201 ? stored.json()["id"].get<int64_t>() : -1;
  }
  Answer roll_back(const json& body) { return send("POST", "/api/v1/internal/version/rollback", body); }

  // Every row of every table of the main database, as text.
  std::map<std::string, std::vector<std::string>> main_rows() {
    auto conn = t.state->db->lock();
    std::map<std::string, std::vector<std::string>> rows;
    // Tables are listed from the schema, so a table added later is compared without a change here.
    // SQLite's own `sqlite_` tables are left out.
    auto tables = conn->prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (tables && *tables->step()) {
      const std::string table = *tables->text(0);
      // A table name cannot be bound as a parameter, so it is written into the statement in
      // quotes.
      auto select = conn->prepare(fmt::format("SELECT * FROM \"{}\"", table));
      while (select && *select->step()) {
        std::string row;
        for (int i = 0; i < select->column_count(); ++i) {
          const auto* text = sqlite3_column_text(select->get(), i);
          // Null becomes the word NULL, which keeps it apart from an empty text: a row of 7, null
          // and '' reads `7|NULL||`.
          row += text ? reinterpret_cast<const char*>(text) : "NULL";
          row += '|';
        }
        // A table gets a key only with its first row, so empty tables do not appear in the result.
        rows[table].push_back(std::move(row));
      }
    }
    return rows;
  }

  std::map<std::string, std::string> manifest_tokens;
  // One entry per re-sync call, holding the `force` flag it was given.
  std::vector<bool> resyncs;
};

// After the snapshot the test adds a project, a repository connection and runtime rows, and edits
// the rule. The rollback must undo the project and the edit but keep Alpha's connection, its
// runtime rows and its token.
TEST_F(RollbackRoutesTest, RollbackRemovesLaterProjectsAndKeepsTheRepositoryConnection) {
  const std::string p = registered_project("Alpha");
  const std::string rule = node(p, "Auth rule")["id"];
  ASSERT_EQ(send("PUT", "/api/v1/internal/context-nodes/" + rule, json{{"content", "tokens rotate daily"}}).status,
            200);
  const int64_t snapshot = snapshot_now();

  const std::string q = registered_project("Later");
  connect_repo(p, "/repos/alpha");
  {
    // One row in each table, written directly. The counts of 1 further down show that the rollback
    // neither dropped nor doubled them.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO change_event (project_id, source, change_type, file_path) VALUES (?1, 'file_watch', "
        "'file_modify', 'src/auth.rs')",
        p));
    ASSERT_TRUE(conn->execute("INSERT INTO topology_node (project_id, kind, name) VALUES (?1, 'module', 'auth')", p));
  }
  // The new text has no "rotate" in it, so the search at the end can find the rule only if both
  // its text and the index were restored.
  ASSERT_EQ(send("PUT", "/api/v1/internal/context-nodes/" + rule, json{{"content", "nothing to find"}}).status, 200);
  // Taken before the rollback, to be compared with what agents and the manifest use afterwards.
  const std::string token = project_token(p);
  ASSERT_EQ(agent_get("/project", token).status, 200);

  Answer answer = roll_back(json{{"snapshot_id", snapshot}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Doubled braces stand for single ones in a format string, so snapshot 5 gives
  // `{"snapshot_id":5,"status":"restored"}`.
  EXPECT_EQ(answer.body, fmt::format(R"({{"snapshot_id":{},"status":"restored"}})", snapshot));

  // Later was created after the snapshot, so it must be gone from the main database and from the
  // registry, while Alpha keeps its registry entry.
  EXPECT_EQ(send("GET", "/api/v1/internal/project/" + q).status, 404);
  EXPECT_FALSE(registered(q));
  EXPECT_TRUE(registered(p));
  for (const char* table : {"repo_connection", "change_event", "topology_node"}) {
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {} WHERE project_id = '{}'", table, p)), 1) << table;
  }
  auto restores = events("project", p);
  ASSERT_FALSE(restores.empty());
  // The restore is recorded as the project's newest event and names the snapshot it came from.
  EXPECT_EQ(restores.back().event_type, "restore");
  EXPECT_EQ(restores.back().snapshot_id, snapshot);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project"), 1);

  // Agents keep working with the token they hold, and the manifest carries it.
  EXPECT_EQ(agent_get("/project", token).status, 200);
  // The whole map is compared, so a token left behind for the removed project would fail here as
  // well.
  EXPECT_EQ(manifest_tokens, (std::map<std::string, std::string>{{p, token}}));
  // Exactly one re-sync ran, and it was forced.
  EXPECT_EQ(resyncs, std::vector<bool>{true});
  // Search finds the restored text at once.
  Answer found = send("GET", "/api/v1/internal/search?q=rotate");
  ASSERT_EQ(found.status, 200) << found.body;
  // A single hit also shows that the rebuilt index does not list the rule twice.
  ASSERT_EQ(found.json().size(), 1u) << found.body;
  EXPECT_EQ(found.json()[0]["entity_id"], rule);
}

// Each case fails at a different point: finding the snapshot, writing its rows and reading its
// document. All of them must leave every table as it was.
TEST_F(RollbackRoutesTest, AFailedRollbackAnswersItsErrorAndChangesNothing) {
  const std::string p = registered_project("Alpha");
  node(p, "Rule");
  {
    auto conn = t.state->db->lock();
    // Gives the document a phase, so that there is an entry to repeat below.
    ASSERT_TRUE(conn->execute(
        "INSERT INTO phase (id, project_id, name, phase_order) VALUES ('ph1', ?1, 'Build', 1)", p));
  }
  json document;
  {
    auto conn = t.state->db->lock();
    document = json::parse(*db::auto_snapshot::collect_project_state(*conn));
  }
  json duplicated = document;
  // The same phase twice makes the second insert break the unique id. By then the restore is
  // already writing, so this case checks that its transaction is undone.
  duplicated["phases"].push_back(duplicated["phases"][0]);
  json lacking = document;
  lacking.erase("file_mappings");
  const int64_t twice = snapshot_of(duplicated.dump());
  const int64_t incomplete = snapshot_of(lacking.dump());
  // Moves the state away from both snapshots, so a rollback that was applied in part would show up
  // in the row comparison.
  registered_project("Later");
  connect_repo(p, "/repos/alpha");
  const auto before = main_rows();
  manifest_tokens.clear();  // creating the projects above rewrote it

  struct Case {
    std::string label;
    json body;
    int status;
    std::string code, message;
  };
  // The last case sends the id as a one-element array, such as `[4]`, in place of an object. It is
  // accepted as a body: the error it gets is about the stored document.
  const std::vector<Case> cases = {
      {"unknown snapshot", json{{"snapshot_id", 999}}, 404, "NOT_FOUND", "snapshot not found: 999"},
      {"a phase id twice", json{{"snapshot_id", twice}}, 500, "INTERNAL_ERROR",
       "database error: UNIQUE constraint failed: phase.id"},
      // The document is one line: the fault is its end, where the object closes.
      {"a list missing", json::array({incomplete}), 400, "VALIDATION_ERROR",
       "missing field `file_mappings` at line 1 column " + std::to_string(lacking.dump().size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer answer = roll_back(c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(error_code(answer), c.code);
    EXPECT_EQ(error_message(answer), c.message);
    // Compared after each case, so a change is blamed on the case that made it.
    EXPECT_EQ(main_rows(), before);
  }
  // A text where a number belongs is refused while the body is read. That answer is plain text
  // with status 422, not the JSON error of the cases above, so the whole body is compared.
  Answer unread = roll_back(json{{"snapshot_id", "1"}});
  EXPECT_EQ(unread.status, 422);
  EXPECT_EQ(unread.body,
            "Failed to deserialize the JSON body into the target type: snapshot_id: invalid type: string, expected i64");
  // Neither follow-up step may run after a rollback that failed.
  EXPECT_TRUE(manifest_tokens.empty());
  EXPECT_TRUE(resyncs.empty());
  EXPECT_EQ(main_rows(), before);
}

TEST_F(RollbackRoutesTest, AWriteToAnotherProjectIsAnsweredWhileARollbackIsPrepared) {
  const std::string alpha = registered_project("Alpha");
  const std::string beta = registered_project("Beta");
  node(alpha, "Auth");
  // A snapshot the application took itself, kept as parts.
  t.state->snapshots->request_milestone("milestone: phase 'Build' completed", "phase_id", "ph");
  // The milestone is stored in the background; asking for its id before the work is done could
  // miss it.
  t.state->snapshots->wait_idle();
  int64_t snapshot = 0;
  {
    auto conn = t.state->version_db.lock();
    // The highest id among the snapshots kept as parts is the one just requested.
    snapshot = *conn->query_int64("SELECT MAX(id) FROM spec_snapshot WHERE layout = 1");
  }
  // Created after the snapshot, so the rollback has to take it away; the count at the end relies
  // on that.
  node(alpha, "Later");
  wait_for_snapshots = false;

  PhaseHold hold("prepared");
  // Set before the thread starts, so the rollback cannot run past the phase unseen.
  set_pause_hook(hold.hook());
  auto rolled = std::async(std::launch::async, [&] { return roll_back(json{{"snapshot_id", snapshot}}); });
  const bool prepared = hold.wait_reached();
  // The rollback has read and parsed its snapshot and holds no lock: a write elsewhere goes on.
  // Run on a thread of its own, so a write that waited would fail the test, not hang it.
  bool answered = false;
  // Stays without a result if the rollback never got to its phase. It may be read only after
  // `prepared` has been asserted, which the order below ensures.
  std::future<Answer> write;
  if (prepared) {
    write = std::async(std::launch::async, [&] {
      return send("POST", "/api/v1/internal/context-nodes",
                  json{{"project_id", beta}, {"name", "Elsewhere"}, {"type", "rule"}, {"scope_level", "project"},
                       {"scope_name", ""}, {"content", "written while the rollback is prepared"}});
    });
    answered = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  // Released before any ASSERT. An early return would destroy `rolled`, which waits for its
  // thread, and that thread would still be waiting for this release.
  hold.release.set_value();
  set_pause_hook({});
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(answered) << "the write waited on the rollback";
  EXPECT_EQ(write.get().status, 201);
  Answer restored = rolled.get();
  EXPECT_EQ(restored.status, 200) << restored.body;
  // One node is left in Alpha: "Auth" from the snapshot, without "Later".
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM context_node WHERE project_id = '{}'", alpha)), 1);
}

// Covers three changes: `kept` is edited before the rollback starts, `gone` is deleted while it is
// held, and "Meanwhile" is added while it is held. A rollback that trusted only what it compared
// while preparing would miss the last two.
TEST_F(RollbackRoutesTest, WritesMadeWhileARollbackIsPreparedAreTakenBackWithTheRest) {
  const std::string alpha = registered_project("Alpha");
  const std::string beta = registered_project("Beta");
  const std::string kept = node(alpha, "Auth")["id"];
  const std::string gone = node(beta, "Style")["id"];
  std::string document;
  {
    auto conn = t.state->db->lock();
    document = *db::auto_snapshot::collect_project_state(*conn);
  }
  const int64_t snapshot = snapshot_of(document);
  ASSERT_EQ(send("PUT", "/api/v1/internal/context-nodes/" + kept, json{{"content", "edited before"}}).status, 200);

  // Held once the rollback has read its snapshot and decided what it can ahead; the writes then
  // touch rows it found as the snapshot holds them, and add one it does not hold.
  PhaseHold hold("prepared");
  set_pause_hook(hold.hook());
  auto rolled = std::async(std::launch::async, [&] { return roll_back(json{{"snapshot_id", snapshot}}); });
  const bool prepared = hold.wait_reached();
  // The statuses are only collected here and are checked after the release, so that a wrong one
  // cannot end the test with the rollback still held.
  std::vector<int> statuses;
  if (prepared) {
    statuses.push_back(send("DELETE", "/api/v1/internal/context-nodes/" + gone).status);
    statuses.push_back(send("POST", "/api/v1/internal/context-nodes",
                            json{{"project_id", alpha}, {"name", "Meanwhile"}, {"type", "rule"},
                                 {"scope_level", "project"}, {"scope_name", ""}, {"content", "written meanwhile"}})
                           .status);
  }
  hold.release.set_value();
  set_pause_hook({});
  ASSERT_TRUE(prepared);
  EXPECT_EQ(statuses, (std::vector<int>{204, 201}));
  Answer restored = rolled.get();
  ASSERT_EQ(restored.status, 200) << restored.body;

  std::string after;
  {
    auto conn = t.state->db->lock();
    after = *db::auto_snapshot::collect_project_state(*conn);
  }
  // Compared as parsed JSON, so spacing and the order of keys do not matter, while the order
  // inside lists does.
  EXPECT_EQ(json::parse(after), json::parse(document));
  Answer found = send("GET", "/api/v1/internal/search?q=meanwhile");
  ASSERT_EQ(found.status, 200) << found.body;
  // The deleted node must have left the search index too, not only its table.
  EXPECT_EQ(found.body.find("Meanwhile"), std::string::npos) << found.body;
}

TEST_F(RollbackRoutesTest, ReadsAreAnsweredFromTheLastCommitWhileARestoreHoldsTheDatabases) {
  // The test is about the read connections, so it stops at once if the state has none.
  ASSERT_TRUE(t.state->read_db);
  const std::string alpha = registered_project("Alpha");
  const std::string token = project_token(alpha);
  Answer phase = send("POST", "/api/v1/internal/phase", json{{"project_id", alpha}, {"name", "Build"}, {"phase_order", 1}});
  ASSERT_EQ(phase.status, 201) << phase.body;
  const std::string phase_id = phase.json()["id"];
  Answer task = send("POST", "/api/v1/internal/task", json{{"phase_id", phase_id}, {"name", "Wire it"}});
  ASSERT_EQ(task.status, 201) << task.body;
  const std::string task_id = task.json()["id"];
  Answer decision = send("POST", "/api/v1/internal/decision",
                         json{{"project_id", alpha}, {"decision", "Use WAL"}, {"rationale", "readers"}});
  ASSERT_EQ(decision.status, 201) << decision.body;
  Answer hook = send("POST", "/api/v1/internal/hook", json{{"project_id", alpha},
                                                             {"name", "Remind"},
                                                             {"trigger_event", "pre_tool_use"},
                                                             {"action", "remember the rules"}});
  ASSERT_EQ(hook.status, 201) << hook.body;
  const std::string node_id = node(alpha, "Auth")["id"];
  const int64_t snapshot = snapshot_now();
  // Committed after the snapshot: the restore takes the name back, but only when it commits.
  Answer renamed = send("PUT", "/api/v1/internal/project/" + alpha, json{{"name", "Renamed"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  wait_for_snapshots = false;

  struct Case {
    std::string label;
    std::string path;     // an internal route, or an agent's route when `agent` is set
    std::string carries;  // a text of the last committed state the answer holds
    bool agent = false;
  };
  // The cases that look for "Renamed" tell the committed state from the restore's unfinished one,
  // where the project is Alpha again. The others mainly check that the route answers. The test
  // makes no mappings or topology, so those two look for a key of the answer instead of a row.
  const std::vector<Case> cases = {
      {"project", "/api/v1/internal/project/" + alpha, "Renamed"},
      {"project list", "/api/v1/internal/projects", "Renamed"},
      {"agent's project", "/project", "Renamed", true},
      {"phases", "/api/v1/internal/project/" + alpha + "/phases", phase_id},
      {"phase", "/api/v1/internal/phase/" + phase_id, "Build"},
      {"tasks", "/api/v1/internal/phase/" + phase_id + "/tasks", task_id},
      {"task", "/api/v1/internal/task/" + task_id, "Wire it"},
      {"agent's tasks", "/phase/" + phase_id + "/tasks", task_id, true},
      {"decisions", "/api/v1/internal/project/" + alpha + "/decisions", "Use WAL"},
      {"hooks", "/api/v1/internal/project/" + alpha + "/hooks", "remember the rules"},
      {"context nodes", "/api/v1/internal/project/" + alpha + "/context-nodes", node_id},
      {"context node", "/api/v1/internal/context-nodes/" + node_id, "Auth content"},
      {"mappings", "/api/v1/internal/project/" + alpha + "/file-mappings", "\"data\""},
      {"topology", "/api/v1/internal/project/" + alpha + "/topology", "\"nodes\""},
      {"snapshots", "/api/v1/internal/version/snapshots", "manual"},
      {"version events", "/api/v1/internal/version/events?entity_type=project&entity_id=" + alpha, "Renamed"},
  };

  PhaseHold hold("projects");
  // This hook sits inside the restore itself, not in the route's preparation like
  // `set_pause_hook`, so it stops the rollback after its writing has begun.
  db::rollback::set_restore_pause_hook(hold.hook());
  auto rolled = std::async(std::launch::async, [&] { return roll_back(json{{"snapshot_id", snapshot}}); });
  const bool held = hold.wait_reached();
  // The restore has written its projects in its open transaction and holds both databases. Each
  // read runs on a thread of its own, so a read that waited fails the test instead of hanging it.
  std::vector<std::future<Answer>> reads;
  std::future<void> writer_lock;
  std::vector<bool> answered(cases.size(), false);
  bool lock_still_held = false;
  if (held) {
    for (const auto& c : cases) {
      reads.push_back(std::async(std::launch::async, [&, c] {
        return c.agent ? agent_get(c.path, token) : send("GET", c.path);
      }));
    }
    // A probe that wants the main database's lock and lets go of it at once. While the restore
    // holds the lock, this thread cannot finish.
    writer_lock = std::async(std::launch::async, [&] { auto conn = t.state->db->lock(); });
    for (std::size_t i = 0; i < cases.size(); ++i) {
      answered[i] = reads[i].wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
    // Looks without waiting, after the reads and before the release. A timeout means the probe is
    // still blocked, so the reads were answered while the lock was taken and not in a gap.
    lock_still_held = writer_lock.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  }
  hold.release.set_value();
  db::rollback::set_restore_pause_hook({});
  ASSERT_TRUE(held);
  EXPECT_TRUE(lock_still_held) << "the restore let go of the main database while it was held";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Asserted before `get`, which would wait without a limit for a read that is stuck.
    ASSERT_TRUE(answered[i]) << cases[i].label << " waited for the restore";
    Answer read = reads[i].get();
    EXPECT_EQ(read.status, 200) << cases[i].label << ": " << read.body;
    EXPECT_NE(read.body.find(cases[i].carries), std::string::npos) << cases[i].label << ": " << read.body;
  }
  Answer restored = rolled.get();
  EXPECT_EQ(restored.status, 200) << restored.body;
  // Finishes once the restore has given the lock back.
  writer_lock.wait();
  Answer after = send("GET", "/api/v1/internal/project/" + alpha);
  // With the quotes, this matches the whole name as a JSON value: the restore has committed and
  // the rename is undone.
  EXPECT_NE(after.body.find("\"Alpha\""), std::string::npos) << after.body;
}

}  // namespace
}  // namespace quorvane::api::handlers::rollback
