/*
 * Checks what follows a write to a planning record: index entry, version events, spec nodes,
 * mirror files, session digest and snapshots, and which of their failures reach the caller. The
 * fixture installs steps that append to `calls`, so a test can read off which ran and in what
 * order, while events and snapshots go to the state's version database. A test builds a Write,
 * sets the flags it needs, sends it through `run` and then looks at the calls, the stored events
 * or the captured log. Locks are held in short blocks because the helpers take the same databases'
 * locks themselves. The last test leaves steps empty to run the real ones.
 */
#include "workflows/followups.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "api/errors.h"
#include "app/state.h"
#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/version.h"
#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::workflows::followups {
namespace {

// Records the steps other subsystems own, on this test's state only.
class FollowupsTest : public ::testing::Test {
 protected:
  // The project is created through the database layer directly, so no follow-up runs for it and
  // `calls` is still empty when a test body starts.
  void SetUp() override {
    Steps steps = testing::quiet_followups();
    steps.index_entity = [this](db::Connection&, std::string_view type, std::string_view id) -> Status {
      calls.push_back(fmt::format("index {} {}", type, id));
      return {};
    };
    // Fails on purpose each time, so a delete run with these steps also shows that a failed index
    // removal does not fail the write.
    steps.remove_index = [this](db::Connection&, std::string_view type, std::string_view id) -> Status {
      calls.push_back(fmt::format("remove {} {}", type, id));
      return fail_other("index unavailable");
    };
    // `spec_fails` is read when the step runs, not when it is installed, so a test can turn the
    // failure on after SetUp.
    steps.sync_spec_nodes = [this](db::Connection&, std::string_view project_id) -> Status {
      calls.push_back(fmt::format("spec {}", project_id));
      if (spec_fails) return fail_other("spec store broken");
      return {};
    };
    // The file set is kept apart in `mirrored_files`; the text in `calls` holds only the base
    // directory and the project.
    steps.export_markdown = [this](db::Connection&, const std::filesystem::path& base, MirrorFiles files,
                                   std::string_view project_id) -> Status {
      calls.push_back(fmt::format("mirror {} {}", base.string(), project_id));
      mirrored_files.push_back(files);
      return {};
    };
    steps.rebuild_session_digest = [this](db::Connection&, const std::filesystem::path& root,
                                          std::string_view project_id) {
      calls.push_back(fmt::format("digest {} {}", root.string(), project_id));
    };
    // Fails on purpose, and takes the state handle instead of a connection. A test reaches it
    // through `sync_manifest`, not through `run`.
    steps.sync_manifest = [this](const app::StateHandle&) -> Status {
      calls.push_back("manifest");
      return fail(QuorvaneError::io("disk full"));
    };
    t.set_followups(std::move(steps));
    auto conn = t.state->db->lock();
    project = *db::project::create_project(*conn, "Alpha", "g");
  }

  // Flags not set here keep their defaults: the index step runs unless `search_index` is turned
  // off, while the spec sync, mirror and digest run only when a test asks for them.
  Write write(Operation operation) {
    Write w;
    w.entity_type = "project";
    w.entity_id = project.id;
    w.project_id = project.id;
    w.operation = operation;
    w.actor = {"agent", "claude"};
    return w;
  }
  // Holds the main database's lock for the whole of `after_write`, so a test must let go of its
  // own lock on it first. The error is turned into an ApiError so that tests can check the status
  // and message built from it.
  std::expected<void, api::errors::ApiError> run(const Write& w) {
    auto conn = t.state->db->lock();
    auto followed = after_write(*t.state, *conn, w);
    if (!followed) return std::unexpected(api::errors::ApiError::from(followed.error()));
    return {};
  }
  // Reads this project's events only, so those `seed_events` logs under another entity do not show
  // up here.
  std::vector<db::version::SpecEvent> events() {
    auto conn = t.state->version_db.lock();
    return *db::version::get_events(*conn, "project", project.id, std::nullopt);
  }
  // The snapshots the writes so far brought about, once they are taken.
  std::vector<db::version::SpecSnapshot> snapshots() {
    // Waits before locking: snapshots are stored in this same database in the background, and
    // waiting with the lock held could block the work being waited for.
    t.state->snapshots->wait_idle();
    auto conn = t.state->version_db.lock();
    return *db::version::list_snapshots(*conn);
  }
  // Events of another entity, as earlier writes would have left them.
  void seed_events(int n) {
    // Events count toward the next automatic snapshot by their timestamps, which have millisecond
    // resolution: one logged in the very millisecond a snapshot was stored is not counted. Seeding
    // starts on a later millisecond so every seeded event counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto conn = t.state->version_db.lock();
    for (int i = 0; i < n; ++i) {
      // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper, not
      // the test that called it.
      ASSERT_TRUE(db::version::log_event(*conn, "task", "earlier", "create", std::nullopt, std::nullopt,
                                         std::nullopt, "user", std::nullopt, std::nullopt));
    }
  }

  testing::TestState t;
  db::project::Project project;
  std::vector<std::string> calls;
  std::vector<MirrorFiles> mirrored_files;
  bool spec_fails = false;
};

TEST_F(FollowupsTest, CreateRunsItsStepsInOrderAndLogsOneEvent) {
  Write w = write(Operation::Create);
  w.spec_node_sync = true;
  w.markdown_mirror = true;
  ASSERT_TRUE(run(w));
  // The order matters as well as the set: index, then spec nodes, then mirror. The mirror's base
  // is the data directory, not a project root, and no digest appears because none was asked for.
  const std::vector<std::string> expected = {
      "index project " + project.id,
      "spec " + project.id,
      fmt::format("mirror {} {}", t.dir.path().string(), project.id),
  };
  EXPECT_EQ(calls, expected);
  auto logged = events();
  // A create is one event for the whole record, with no field named, unlike an update, which logs
  // by changed field.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].event_type, "create");
  EXPECT_EQ(logged[0].field_changed, std::nullopt);
  EXPECT_EQ(logged[0].actor, "agent");
  EXPECT_EQ(logged[0].actor_detail, "claude");
}

TEST_F(FollowupsTest, UpdateLogsChangedFieldsInOrderAndDigestsInTheProjectRoot) {
  Write w = write(Operation::Update);
  // Three changes give two events: the description's old and new values are equal, so it is left
  // out.
  w.changes = {{"name", "Alpha", "Beta"}, {"description", "same", "same"}, {"goal_statement", "g", "g2"}};
  w.session_digest = true;
  w.snapshot_check = true;
  // Without a repository connection there is no root, and no digest is written anywhere.
  ASSERT_TRUE(run(w));
  EXPECT_EQ(calls, std::vector<std::string>{"index project " + project.id});

  auto logged = events();  // newest first
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].field_changed, "name");
  EXPECT_EQ(logged[1].old_value, "Alpha");
  EXPECT_EQ(logged[1].new_value, "Beta");
  EXPECT_EQ(logged[0].field_changed, "goal_statement");

  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project.id, "/repos/alpha"));
    // With two connections, the first one created gives the root, so the digest below goes to
    // /repos/alpha and not to /repos/later.
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project.id, "/repos/later"));
  }
  calls.clear();
  w.changes.clear();
  ASSERT_TRUE(run(w));
  // The digest comes after the index step, so it is the last call.
  EXPECT_EQ(calls.back(), "digest /repos/alpha " + project.id);
}

TEST_F(FollowupsTest, FailedVersionEventFailsTheWriteAndStopsLaterSteps) {
  {
    auto conn = t.state->version_db.lock();
    // Without its table, logging an event fails at the database, for a create's single event and
    // for an update's field events alike.
    ASSERT_TRUE(conn->exec("DROP TABLE spec_event"));
  }
  for (Operation op : {Operation::Create, Operation::Update}) {
    calls.clear();
    Write w = write(op);
    w.changes = {{"name", "a", "b"}};
    w.markdown_mirror = true;
    w.session_digest = true;
    auto result = run(w);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status(), 500);
    // `rfind` from position 0 tests for a prefix; what follows it is the database's own wording.
    EXPECT_EQ(result.error().message.rfind("version log failed: database error: ", 0), 0u) << result.error().message;
    // The index step comes before the event and has already run; the mirror and the digest come
    // after it and are not reached, though both were asked for.
    EXPECT_EQ(calls, std::vector<std::string>{"index project " + project.id});
  }
}

TEST_F(FollowupsTest, EachRecordFamilyRewritesItsOwnMirrorFiles) {
  struct Case {
    std::string entity_type;
    // Empty when the entity type has no mirror files, in which case the export is not called even
    // though the write asks for it.
    std::optional<MirrorFiles> files;
  };
  const Case cases[] = {
      {"project", MirrorFiles::All},    {"phase", MirrorFiles::Phases}, {"task", MirrorFiles::Phases},
      {"decision", MirrorFiles::Decisions}, {"hook", MirrorFiles::Hooks},   {"context_node", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entity_type);
    mirrored_files.clear();
    Write w = write(Operation::Create);
    // Only the type changes between cases; the entity id stays the project's. So the type alone
    // picks the file set.
    w.entity_type = c.entity_type;
    w.search_index = false;
    w.markdown_mirror = true;
    ASSERT_TRUE(run(w));
    const std::vector<MirrorFiles> expected = c.files ? std::vector<MirrorFiles>{*c.files} : std::vector<MirrorFiles>{};
    EXPECT_EQ(mirrored_files, expected);
  }
}

TEST_F(FollowupsTest, AFailedMirrorIsAWarningNamingTheRecord) {
  // Works on a copy of the installed steps, so that only the export changes and the rest still
  // record into the fixture.
  Steps steps = *t.state->followup_steps.load();
  steps.export_markdown = [](db::Connection&, const std::filesystem::path&, MirrorFiles, std::string_view) -> Status {
    return fail(QuorvaneError::io("disk full"));
  };
  t.set_followups(std::move(steps));
  testing::LogCapture logs;
  Write w = write(Operation::Delete);
  w.entity_type = "decision";
  w.entity_id = "d1";
  w.markdown_mirror = true;
  ASSERT_TRUE(run(w));
  auto warned = logs.find("markdown export failed after decision delete");
  ASSERT_EQ(warned.size(), 1u);
  // The id's field is named after the entity type, so a decision is logged under `decision_id`.
  EXPECT_EQ(warned[0].field("decision_id"), "d1");
  EXPECT_EQ(warned[0].field("project_id"), project.id);
  EXPECT_EQ(warned[0].field("error"), "I/O error: disk full");
}

TEST_F(FollowupsTest, TolerableFailuresAreLoggedAndTheWriteSucceeds) {
  testing::LogCapture logs;
  spec_fails = true;
  Write w = write(Operation::Update);
  w.spec_node_sync = true;
  ASSERT_TRUE(run(w));
  auto warned = logs.find("spec_node_sync failed after project update (non-fatal)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("project_id"), project.id);
  // An error made by `fail_other` is logged as it stands, while one made by `QuorvaneError::io`
  // gets the prefix "I/O error: ", as the manifest's does below.
  EXPECT_EQ(warned[0].field("error"), "spec store broken");

  // A delete removes the index entry; its failure leaves no log line.
  calls.clear();
  ASSERT_TRUE(run(write(Operation::Delete)));
  EXPECT_EQ(calls, std::vector<std::string>{"remove project " + project.id});
  // The event is logged although the index removal before it failed.
  EXPECT_EQ(events().front().event_type, "delete");
  EXPECT_FALSE(logs.contains("index unavailable"));

  // Takes the state handle and is called with no lock held. The message passed in becomes the log
  // line itself.
  sync_manifest(t.state, project.id, "manifest sync after project delete failed (non-fatal)");
  auto manifest = logs.find("manifest sync after project delete failed (non-fatal)");
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].field("error"), "I/O error: disk full");
  EXPECT_EQ(manifest[0].field("project_id"), project.id);
}

TEST_F(FollowupsTest, MilestoneSnapshotHoldsTheWholePlanningStateOnce) {
  {
    auto conn = t.state->db->lock();
    auto a = db::context_node::create_context_node(
        *conn, {.project_id = project.id, .name = "a", .type = "rule", .scope_level = "project", .scope_name = "",
                .content = "x"});
    auto b = db::context_node::create_context_node(
        *conn, {.project_id = project.id, .name = "b", .type = "rule", .scope_level = "project", .scope_name = "",
                .content = "y"});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(db::context_edge::create_context_edge(*conn, a->id, b->id, "depends_on"));
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, project.id, "src/**", a->id));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO hook (id, project_id, name, trigger_event) VALUES ('h1', ?1, 'guard', 'stop')", project.id));
  }
  Write w = write(Operation::Update);
  // The label alone brings the snapshot about: `snapshot_check` is not set and there are far fewer
  // than fifty events.
  w.milestone_label = "milestone: phase 'Build' completed";
  ASSERT_TRUE(run(w));
  std::vector<db::version::SpecSnapshot> taken;
  {
    t.state->snapshots->wait_idle();
    auto conn = t.state->version_db.lock();
    taken = *db::version::list_snapshots(*conn);
  }
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].trigger, "milestone");
  EXPECT_EQ(taken[0].label, "milestone: phase 'Build' completed");
  // The snapshot stores the planning state as JSON text, with one array for each kind of record.
  auto document = nlohmann::json::parse(taken[0].project_state);
  EXPECT_EQ(document["projects"].size(), 1u);
  EXPECT_EQ(document["context_nodes"].size(), 2u);
  // The edge is listed at both of its nodes and written once.
  EXPECT_EQ(document["context_edges"].size(), 1u);
  EXPECT_EQ(document["file_mappings"].size(), 1u);
  ASSERT_EQ(document["hooks"].size(), 1u);
  EXPECT_EQ(document["hooks"][0]["name"], "guard");
  EXPECT_TRUE(document["decisions"].empty());

  // Without a label no snapshot is taken.
  ASSERT_TRUE(run(write(Operation::Update)));
  t.state->snapshots->wait_idle();
  auto conn = t.state->version_db.lock();
  EXPECT_EQ(db::version::list_snapshots(*conn)->size(), 1u);
}

TEST_F(FollowupsTest, SnapshotCheckRunsOnlyWhenAskedAndItsFailureIsOnlyLogged) {
  // 48 seeded events, one for the create and one for the changed name make 50, which is enough for
  // the check that follows.
  seed_events(48);
  ASSERT_TRUE(run(write(Operation::Create)));
  Write changed = write(Operation::Update);
  changed.changes = {{"name", "Alpha", "Beta"}};
  ASSERT_TRUE(run(changed));
  // Fifty events, but no write asked for the check.
  EXPECT_TRUE(snapshots().empty());

  // Has no changes of its own: the check counts the events that earlier writes left.
  Write checked = write(Operation::Update);
  checked.snapshot_check = true;
  ASSERT_TRUE(run(checked));
  auto taken = snapshots();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].trigger, "auto");
  EXPECT_EQ(taken[0].label, "auto: event threshold reached");

  // The check that cannot collect the planning state only warns; the write and its events stand.
  seed_events(50);
  {
    auto conn = t.state->db->lock();
    // Collecting the planning state reads `phase`, so the rename makes it fail, while the version
    // database, where events are logged, is untouched.
    ASSERT_TRUE(conn->exec("ALTER TABLE phase RENAME TO phase_elsewhere"));
  }
  testing::LogCapture logs;
  changed.changes = {{"name", "Beta", "Gamma"}};
  changed.snapshot_check = true;
  ASSERT_TRUE(run(changed));
  EXPECT_EQ(events().front().new_value, "Gamma");
  // Still the one snapshot from before: the count had reached the threshold again, but nothing
  // could be stored.
  EXPECT_EQ(snapshots().size(), 1u);
  auto warned = logs.find("auto-snapshot event count check failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("error").find("no such table: phase"), std::string::npos) << warned[0].field("error");
}

TEST_F(FollowupsTest, AWriteLogsAllOfItsEventsOrNone) {
  {
    auto conn = t.state->version_db.lock();
    // Lets the name's event in and refuses the goal's. RAISE(ABORT) undoes only the statement that
    // hit it, so the name's event can vanish only if both inserts share a transaction that is
    // rolled back.
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_goal BEFORE INSERT ON spec_event WHEN NEW.field_changed = "
                           "'goal_statement' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  Write w = write(Operation::Update);
  // The name has to come first, so that one event is already written when the second is refused.
  w.changes = {{"name", "Alpha", "Beta"}, {"goal_statement", "g", "g2"}};
  auto result = run(w);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "version log failed: constraint violation logging event: project/update/agent");
  // The name's event, appended before the refusal, went with it.
  EXPECT_TRUE(events().empty());
}

TEST_F(FollowupsTest, DigestRefreshFindsTheRootOutsideTheCallersLocks) {
  // No repository connection and no registry entry: no root, nothing rebuilt.
  refresh_session_digest(t.state, project.id);
  EXPECT_TRUE(calls.empty());

  {
    auto registry = t.state->registry_db->lock();
    // The account goes in first because the registry row below refers to it.
    ASSERT_TRUE(registry->exec("INSERT INTO account (id, email) VALUES ('acct', 'a@example.com')"));
    ASSERT_TRUE(registry->execute(
        "INSERT INTO project_registry (id, name, path, account_id) VALUES (?1, 'Alpha', '/registered', 'acct')",
        project.id));
  }
  // With no repository connection, the path in the registry serves as the root.
  refresh_session_digest(t.state, project.id);
  EXPECT_EQ(calls, std::vector<std::string>{"digest /registered " + project.id});

  calls.clear();
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project.id, "/repos/alpha"));
  }
  // Now both sources exist, and the repository connection wins over the registry's path.
  refresh_session_digest(t.state, project.id);
  EXPECT_EQ(calls, std::vector<std::string>{"digest /repos/alpha " + project.id});
}

TEST(FollowupsWithoutRegistryTest, DigestRefreshIsSkippedWithoutAnyRoot) {
  // Here there is no registry to fall back on, and the project has no repository connection
  // either, so the refresh must return without calling the step.
  testing::TestState t(/*with_registry=*/false);
  std::vector<std::string> roots;
  Steps steps = testing::quiet_followups();
  steps.rebuild_session_digest = [&](db::Connection&, const std::filesystem::path& root, std::string_view) {
    roots.push_back(root.string());
  };
  t.set_followups(std::move(steps));
  std::string id;
  {
    auto conn = t.state->db->lock();
    id = db::project::create_project(*conn, "Alpha", "g")->id;
  }
  refresh_session_digest(t.state, id);
  EXPECT_TRUE(roots.empty());
}

// A step left empty is the real one: a state that replaces only the digest still gets the
// project's search row, its spec nodes and its mirror in the data directory.
TEST(FollowupsRealStepsTest, AnEmptyStepRunsTheRealOne) {
  testing::TestState t;
  std::vector<std::string> digests;
  // Starts from empty steps, not from `quiet_followups`, so everything but the digest is left to
  // the real implementation.
  Steps steps;
  steps.rebuild_session_digest = [&](db::Connection&, const std::filesystem::path& root, std::string_view id) {
    digests.push_back(fmt::format("{} {}", root.string(), id));
  };
  t.set_followups(std::move(steps));
  std::string id;
  {
    auto conn = t.state->db->lock();
    id = db::project::create_project(*conn, "Alpha", "ship it")->id;
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, id, "/repos/alpha"));
  }
  Write w;
  w.entity_type = "project";
  w.entity_id = id;
  w.project_id = id;
  w.operation = Operation::Create;
  w.actor = {"user", ""};
  w.spec_node_sync = true;
  w.markdown_mirror = true;
  w.session_digest = true;
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(after_write(*t.state, *conn, w));
    EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'project' AND entity_id = ?1", id),
              1);
    // The spec sync turns the project's goal statement, "ship it", into the content of a context
    // node named "Project Goal".
    EXPECT_EQ(*conn->query_int64(
                  "SELECT COUNT(*) FROM context_node WHERE project_id = ?1 AND name = 'Project Goal' AND content = "
                  "'ship it'",
                  id),
              1);
  }
  // The mirror lands in the data directory although the project has a repository connection; only
  // the digest goes to /repos/alpha.
  EXPECT_TRUE(std::filesystem::is_regular_file(t.dir.path() / ".quorvane/projects" / id / "project.md"));
  EXPECT_EQ(digests, std::vector<std::string>{"/repos/alpha " + id});
}

}  // namespace
}  // namespace quorvane::workflows::followups
