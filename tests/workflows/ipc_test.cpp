/*
 * Switches the active project and checks each stage of it: finding the root folder, reconciling,
 * scanning for stale hooks, rewriting the manifest, starting the watchers and reading the graph
 * copy for hooks. set_active_project reports through the Emit it is given, while
 * set_active_project_impl makes the same switch without one. Tests replace single steps in
 * ActivationSteps and read the result from recorded events, logs, the manifest on disk and the
 * watcher manager's active id. Some failures are logged and passed over; others end the switch and
 * leave the earlier project active.
 */
#include "workflows/ipc.h"

#include <fstream>
#include <stdexcept>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/state.h"
#include "context_engine/graph_snapshot_cache.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/project_import.h"
#include "manifest/manifest.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::workflows::ipc {
namespace {

namespace fs = std::filesystem;

const std::string kToken = std::string(64, 'd');

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Adds a project together with a repository connection, which is where a switch looks first for
// the root. A failed ASSERT in here leaves only this helper, and the calling test goes on.
void add_project(testing::TestState& t, const std::string& id, const fs::path& root) {
  auto conn = t.state->db->lock();
  // The project "p1" gets kToken, which the manifest test compares against. Other ids are padded
  // on the left with 'f' to the same 64 characters: "p0" becomes 62 times 'f' followed by "p0", so
  // each id has its own token.
  ASSERT_TRUE(conn->exec(fmt::format(
      "INSERT INTO project (id, name, goal_statement, mcp_token, agent_adapter_id) VALUES ('{}', 'One', 'g', '{}', "
      "'cursor')",
      id, id == "p1" ? kToken : fmt::format("{:f>64}", id))));
  ASSERT_TRUE(db::project_import::create_repo_connection(*conn, id, root.string()));
}

TEST(SetActiveProjectTest, RewritesTheManifestWithTheProjects) {
  testing::IsolatedHome home;
  testing::TestState t;
  // Set before the switch, because the manifest takes its port from this address.
  t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", 43210});
  add_project(t, "p1", t.dir.path());

  ASSERT_TRUE(set_active_project_impl(t.state, "p1"));

  auto manifest = manifest::parse(read_file(home.home / ".quorvane" / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->app.port, 43210);
  ASSERT_EQ(manifest->projects.size(), 1u);
  EXPECT_EQ(manifest->projects[0].id, "p1");
  EXPECT_EQ(manifest->projects[0].token, kToken);
  // The hint is derived from the agent_adapter_id 'cursor' that add_project stores.
  EXPECT_EQ(manifest->projects[0].adapter_hint, manifest::AdapterHint::Cursor);
}

TEST(SetActiveProjectTest, AFailedManifestRewriteDoesNotFailTheSwitch) {
  testing::IsolatedHome home;
  testing::TestState t;
  t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", 43210});
  add_project(t, "p1", t.dir.path());
  // A folder where the manifest belongs: the rename onto it fails.
  fs::create_directories(home.home / ".quorvane" / "manifest.json");

  testing::LogCapture logs;
  ASSERT_TRUE(set_active_project_impl(t.state, "p1"));
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), "p1");
  auto warned = logs.find("manifest sync after project switch failed (non-fatal)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
}

// Activation with its steps scripted (passed in with each call).
class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override { t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", 43210}); }

  // Adds a registry entry only, without a project row or a connection. The account insert ignores
  // duplicates because one test calls this several times and the entries share 'acct'. An empty
  // path stands for a project that has no folder yet.
  void register_project(const std::string& id, const std::string& path) {
    auto registry = t.state->registry_db->lock();
    ASSERT_TRUE(registry->execute("INSERT OR IGNORE INTO account (id, email) VALUES ('acct', 'a@example.com')"));
    ASSERT_TRUE(registry->execute(
        "INSERT INTO project_registry (id, name, path, account_id) VALUES (?1, 'P', ?2, 'acct')", id, path));
  }

  // Stores each event as its name and its JSON text. An ordered_json keeps keys in the order they
  // were inserted, which is what lets the tests compare whole payloads as strings. The callback
  // holds this, so it must not outlive the fixture.
  Emit recorder() {
    return [this](std::string_view name, const nlohmann::ordered_json& payload) -> Status {
      emitted.emplace_back(std::string(name), payload.dump());
      return {};
    };
  }

  fs::path manifest_path() const { return home.home / ".quorvane" / "manifest.json"; }

  // Declared before the state, so it is constructed first and destroyed last; the manifest is
  // written below this home.
  testing::IsolatedHome home;
  testing::TestState t;
  std::vector<std::pair<std::string, std::string>> emitted;
  // A step that a test does not replace does its real work, so each test scripts just the part it
  // is about.
  ActivationSteps scripted;
};

TEST_F(ActivationTest, TheDesktopCommandReportsReconciliationAndStaleHooks) {
  add_project(t, "p1", t.dir.path());
  std::vector<std::string> order;
  scripted.reconcile = [&](const app::StateHandle&, const std::string& id, const fs::path&) -> Result<ReconcileReport> {
    order.push_back("reconcile " + id);
    // The counts are total, expected, growth, drift and unknown, in this order. 3, 1, 1, 1, 0
    // comes back in the payload below as total 3 with one each of expected, growth and drift.
    return ReconcileReport{ReconcileSource::FsSnapshot, "b1", SyncCounts{3, 1, 1, 1, 0}};
  };
  scripted.scan_for_stale_paths = [&](const fs::path&) {
    order.push_back("scan");
    return std::vector<RepairReport>{{"claude-code", ".claude/settings.json", "sh .quorvane/hooks/a.sh"},
                                     {"cursor", ".cursor/hooks.json", "sh .quorvane/hooks/b.sh"}};
  };

  testing::LogCapture logs;
  Emit emit = recorder();
  ASSERT_TRUE(set_active_project(t.state, "p1", emit, scripted));

  // Reconciliation comes before the scan, and the events below follow the same order. The two
  // stale commands travel in a single hook-stale-paths event, although each has its own warning in
  // the log.
  EXPECT_EQ(order, (std::vector<std::string>{"reconcile p1", "scan"}));
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].first, "changes-reconciled");
  EXPECT_EQ(emitted[0].second,
            R"({"source":"FsSnapshot","batch_id":"b1","counts":{"total":3,"expected":1,"growth":1,"drift":1,"unknown":0}})");
  EXPECT_EQ(emitted[1].first, "hook-stale-paths");
  EXPECT_EQ(emitted[1].second,
            R"([{"agent_id":"claude-code","config_file":".claude/settings.json","stale_command":"sh .quorvane/hooks/a.sh"},)"
            R"({"agent_id":"cursor","config_file":".cursor/hooks.json","stale_command":"sh .quorvane/hooks/b.sh"}])");
  auto warnings = logs.find("stale Quorvane hook command — referenced path no longer exists; re-install required");
  ASSERT_EQ(warnings.size(), 2u) << "one warning per stale command";
  EXPECT_EQ(warnings[1].field("agent_id"), "cursor");
  EXPECT_EQ(warnings[1].field("config"), ".cursor/hooks.json");
  EXPECT_EQ(warnings[1].field("command"), "sh .quorvane/hooks/b.sh");
  auto reconciled = logs.find("startup reconciliation complete");
  ASSERT_EQ(reconciled.size(), 1u);
  EXPECT_EQ(reconciled[0].field("source"), "FsSnapshot");
  EXPECT_EQ(reconciled[0].field("total"), "3");
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), "p1");

  // The HTTP route runs the same switch and emits nothing.
  emitted.clear();
  ASSERT_TRUE(set_active_project_impl(t.state, "p1", scripted));
  EXPECT_TRUE(emitted.empty());
  // The same capture is still running, so the two warnings of the first switch and the two of this
  // one add up to four. The scan thus runs and warns without an emitter too.
  EXPECT_EQ(logs.find("stale Quorvane hook command — referenced path no longer exists; re-install required").size(), 4u);
  // Activating the project that is already active still stops its watcher first, so the previous
  // project is p1 itself.
  EXPECT_EQ(logs.find("stopping previous watcher").back().field("prev_project"), "p1");
}

// Neither reconciliation nor the scan is scripted here. With nothing to compare, the batch id is
// null and the counts are zero, yet changes-reconciled is still sent; the stale-hook event is left
// out instead of being sent with an empty list.
TEST_F(ActivationTest, TheRealReconciliationOfAnEmptyFolderIsANoopAndNoHookIsStale) {
  const fs::path root = t.dir.path() / "empty-project";
  fs::create_directories(root);
  add_project(t, "p1", root);
  Emit emit = recorder();
  ASSERT_TRUE(set_active_project(t.state, "p1", emit, scripted));
  ASSERT_EQ(emitted.size(), 1u) << "no hook-stale-paths without a stale command";
  EXPECT_EQ(emitted[0].first, "changes-reconciled");
  EXPECT_EQ(emitted[0].second,
            R"({"source":"Noop","batch_id":null,"counts":{"total":0,"expected":0,"growth":0,"drift":0,"unknown":0}})");
}

TEST_F(ActivationTest, TheRootComesFromTheConnectionElseTheRegistry) {
  const fs::path base = t.dir.path();
  // The folder "moved-away" is left out on purpose, so the connection added for it below names a
  // path that does not exist.
  for (const char* folder : {"connected", "registered", "only-registered"}) fs::create_directories(base / folder);
  add_project(t, "with-connection", base / "connected");
  // The same id has a connection and a registry entry with different folders, so the watched root
  // shows which of the two wins.
  register_project("with-connection", (base / "registered").string());
  register_project("registry-only", (base / "only-registered").string());
  register_project("no-folder-yet", "");
  add_project(t, "moved-away", base / "moved-away");
  fs::path watched;
  // Replaces the watchers with a note of the root they would have been started on.
  scripted.start_watchers = [&](const app::StateHandle&, const fs::path& root, const std::string&) -> Status {
    watched = root;
    return {};
  };

  struct Case {
    const char* id;
    fs::path root;  // empty: refused
    std::string error;
    ErrorHint hint = ErrorHint::Unspecified;
  };
  const Case cases[] = {
      {"with-connection", base / "connected", ""},
      {"registry-only", base / "only-registered", ""},
      {"unknown", {}, "registry entry not found: unknown", ErrorHint::NotFound},
      // Registered before it was given a folder: nothing to watch, not the working directory.
      {"no-folder-yet", {},
       "project no-folder-yet has no folder yet: give it its folder (the project's path setting) before activating it",
       ErrorHint::Invalid},
      // Moved or deleted since it was connected: the user is told what to do.
      {"moved-away", {},
       "the folder of project moved-away is gone: " + (base / "moved-away").string() +
           "; if it was moved, set its new folder (the project's path setting)",
       ErrorHint::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Empties the root left by the previous case. Without this a refused case would still see the
    // folder of the case before it and fail its check that no watcher was started.
    watched.clear();
    auto switched = set_active_project_impl(t.state, c.id, scripted);
    if (!c.root.empty()) {
      ASSERT_TRUE(switched) << switched.error();
      EXPECT_EQ(watched, c.root);
    } else {
      ASSERT_FALSE(switched);
      EXPECT_EQ(switched.error().display(), c.error);
      EXPECT_EQ(switched.error().hint(), c.hint);
      EXPECT_TRUE(watched.empty());
    }
  }

  // A state built with false has no registry database. With no connection to go by either, the
  // error names the missing database instead of reporting an unknown entry.
  testing::TestState without_registry(false);
  auto refused = set_active_project_impl(without_registry.state, "registry-only", scripted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "no repo_connection for project and registry database unavailable");
}

// A reconciliation that returns an error is passed over: it is logged, no event is sent since
// there is no report, and the switch goes on. One that throws ends the switch, as the next test
// shows.
TEST_F(ActivationTest, AFailedReconciliationStillActivates) {
  add_project(t, "p1", t.dir.path());
  scripted.reconcile = [](const app::StateHandle&, const std::string&, const fs::path&) -> Result<ReconcileReport> {
    return fail(QuorvaneError::database("disk I/O error"));
  };
  testing::LogCapture logs;
  Emit emit = recorder();
  ASSERT_TRUE(set_active_project(t.state, "p1", emit, scripted));
  EXPECT_TRUE(emitted.empty());
  auto warned = logs.find("reconciliation failed; continuing with live watcher only");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "database error: disk I/O error");
  EXPECT_EQ(warned[0].field("project_id"), "p1");
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), "p1");
}

TEST_F(ActivationTest, AReconciliationJobThatDiesChangesNothing) {
  add_project(t, "p0", t.dir.path());
  add_project(t, "p1", t.dir.path());
  ASSERT_TRUE(set_active_project_impl(t.state, "p0", scripted));
  // Removes the manifest written by the switch to p0, so that a file found at the end could only
  // come from the failed switch to p1.
  fs::remove(manifest_path());

  bool scanned = false;
  scripted.reconcile = [](const app::StateHandle&, const std::string&, const fs::path&) -> Result<ReconcileReport> {
    // Thrown, not returned: the exception's text ends up behind "reconciler task join failed: ".
    // The switch stops at this point, before the scan, the manifest and the watchers, so p0 stays
    // active.
    throw std::runtime_error("boom");
  };
  scripted.scan_for_stale_paths = [&](const fs::path&) {
    scanned = true;
    return std::vector<RepairReport>{};
  };
  Emit emit = recorder();
  auto switched = set_active_project(t.state, "p1", emit, scripted);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().display(), "reconciler task join failed: boom");
  EXPECT_FALSE(scanned);
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), "p0");
  EXPECT_FALSE(fs::exists(manifest_path())) << "the manifest is not rewritten";
}

// The scan is advisory, so its exception is swallowed where one from reconciliation is not. The
// switch succeeds and sends just the reconciliation event.
TEST_F(ActivationTest, AScanThatDiesCountsAsNoStaleHooks) {
  add_project(t, "p1", t.dir.path());
  scripted.scan_for_stale_paths = [](const fs::path&) -> std::vector<RepairReport> { throw std::runtime_error("x"); };
  Emit emit = recorder();
  ASSERT_TRUE(set_active_project(t.state, "p1", emit, scripted));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "changes-reconciled");
}

TEST_F(ActivationTest, WatchersThatCannotStartKeepThePreviousProjectButTheManifestIsRewritten) {
  add_project(t, "p0", t.dir.path());
  add_project(t, "p1", t.dir.path());
  ASSERT_TRUE(set_active_project_impl(t.state, "p0", scripted));
  fs::remove(manifest_path());
  // Scripted only after p0 was activated, so p0 has its watchers and is there to fall back on. The
  // manifest removed above is back after the failure, which shows that its rewrite does not depend
  // on the watchers starting. The file being rewritten is therefore no sign that the switch
  // succeeded.
  scripted.start_watchers = [](const app::StateHandle&, const fs::path&, const std::string&) -> Status {
    return fail_other("watcher watch failed: No such file or directory");
  };

  auto switched = set_active_project_impl(t.state, "p1", scripted);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().display(), "watcher watch failed: No such file or directory");
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), "p0");
  EXPECT_TRUE(fs::exists(manifest_path()));
}

TEST_F(ActivationTest, AFailedEmitOnlyWarns) {
  add_project(t, "p1", t.dir.path());
  testing::LogCapture logs;
  Emit failing = [](std::string_view, const nlohmann::ordered_json&) -> Status {
    return fail(QuorvaneError::shell("window gone"));
  };
  // An emitter that fails costs a warning and nothing else; p1 is active afterwards.
  ASSERT_TRUE(set_active_project(t.state, "p1", failing, scripted));
  auto warned = logs.find("failed to emit changes-reconciled event");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), "p1");
}

// The hooks' copy of a project's graph is read when the project is made the active one, so the
// first hook of its agents finds it held; a project nobody activates gets none.
TEST_F(ActivationTest, TheActiveProjectsGraphIsHeldBeforeAnyHook) {
  namespace snapshots = context_engine::graph_snapshot;
  // These functions take no state handle, so copies could be shared with other tests in the
  // process. They are released here and again at the end, so that the test starts from none and
  // leaves none.
  snapshots::release_idle(std::chrono::steady_clock::now(), true);
  for (const char* id : {"p1", "p2", "p3"}) {
    const fs::path root = t.dir.path() / id;
    fs::create_directories(root);
    add_project(t, id, root);
    // Taken after add_project, which locks the same database itself and lets go when it returns.
    auto conn = t.state->db->lock();
    auto node = db::context_node::create_context_node(
        *conn, {.project_id = id, .name = "Auth", .type = "rule", .scope_level = "feature", .scope_name = "auth",
                .content = "body"});
    ASSERT_TRUE(node) << node.error();
    ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, id, "src/auth/**", node->id));
  }
  scripted.start_watchers = [](const app::StateHandle&, const fs::path&, const std::string& id) -> Status {
    if (id == "p3") return fail_other("watcher watch failed: No such file or directory");
    return {};
  };
  // Whether a copy current at the committed state is held, looked at without bringing one about.
  auto held = [&](const std::string& id) {
    // Looks through a connection of the hooks' own database pool. If none can be had, the failure
    // is recorded and the answer is false.
    auto lease = t.state->hook_db->acquire();
    EXPECT_TRUE(lease);
    return lease && snapshots::held_snapshot(**lease, id) != nullptr;
  };

  struct Step {
    const char* activated;
    bool switched;
    // The expectation adds up over the steps. After p1 it is true, false, false; the failed switch
    // to p3 leaves that unchanged; after p2 it is true, true, false, so p1's copy outlasts the
    // switch away from it.
    std::vector<bool> held;  // p1, p2, p3 afterwards
  };
  const Step switches[] = {
      {"p1", true, {true, false, false}},
      // A switch whose watchers do not start leaves the project inactive: nothing is read for it.
      {"p3", false, {true, false, false}},
      {"p2", true, {true, true, false}},
  };
  for (const auto& step : switches) {
    SCOPED_TRACE(step.activated);
    EXPECT_EQ(set_active_project_impl(t.state, step.activated, scripted).has_value(), step.switched);
    // The copies are built in the background, so the switch can return before one is ready.
    // Looking without this wait would make the result depend on timing.
    snapshots::wait_for_builds();
    EXPECT_EQ((std::vector<bool>{held("p1"), held("p2"), held("p3")}), step.held);
  }
  snapshots::release_idle(std::chrono::steady_clock::now(), true);
}

TEST_F(ActivationTest, ClearingIsIdempotent) {
  add_project(t, "p1", t.dir.path());
  ASSERT_TRUE(set_active_project_impl(t.state, "p1", scripted));
  // Started after the switch, so it holds only what the two clearing calls log. The first stops
  // the watcher; the second finds nothing to stop and says so at debug level.
  testing::LogCapture logs;
  clear_active_project(t.state);
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), std::nullopt);
  clear_active_project(t.state);
  EXPECT_EQ(logs.find("stopping watcher").size(), 1u);
  auto idle = logs.find("stop called on inactive watcher manager (idempotent)");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].level, logging::Level::Debug);
}

}  // namespace
}  // namespace quorvane::workflows::ipc
