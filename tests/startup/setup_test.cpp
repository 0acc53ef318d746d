/*
 * Runs the application's whole start-up and exit in-process, against a headless shell and an
 * isolated home folder. Each test prepares the disk, calls run_setup to fill a ManagedState, and
 * then looks at the results through the state, the shell's events, the captured logs, the files,
 * or the local HTTP API that start-up opened. Tests that simulate a restart call run_exit, replace
 * both objects and call run_setup again over the same folders. Later tests cover moving a
 * project's folder with interruptions and the sweep of leftover temporary files.
 */
#include "startup/setup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <curl/curl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "db/corrupt_helpers.h"
#include "db/health.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "desktop/command_table.h"
#include "integrations/agents.h"
#include "manifest/manifest.h"
#include "workflows/project_root.h"
#include "shell/headless.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace quorvane::startup {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::LogCapture;

// A file that is missing or cannot be opened reads as an empty string, so the comparison in the
// test fails instead of the read.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The events other than the MCP server's status changes.
std::vector<shell::Event> other_events(shell::HeadlessShell& shell) {
  std::vector<shell::Event> out;
  for (auto& event : shell.events().events_after(0)) {
    if (event.name != "sidecar-status-changed") out.push_back(std::move(event));
  }
  return out;
}

// Gives each test its own home folder and takes the sign-in variable out of the environment, so a
// value set on the machine cannot change the outcome.
class SetupTest : public ::testing::Test {
 protected:
  // Pending corruption alerts are not tied to one ManagedState. They are drained before and after
  // each test, so that damage made in one does not surface as an event in the next.
  void SetUp() override { (void)db::health::take_pending_alerts(); }
  void TearDown() override { (void)db::health::take_pending_alerts(); }

  fs::path home_folder() const { return isolated.home / ".quorvane"; }

  IsolatedHome isolated;
  testing::ScopedEnv env{"QUORVANE_CLERK_FRONTEND_API", std::nullopt};
};

TEST_F(SetupTest, FirstStartRegistersEverythingAndTheNextStartNeedsNoMigration) {
  {
    // The inner block ends the first run completely, so the second start below finds only what is
    // on disk.
    shell::HeadlessShell shell;
    ManagedState managed;
    LogCapture logs;
    ASSERT_TRUE(run_setup(shell, managed));

    EXPECT_TRUE(shell.updater_registered());
    EXPECT_TRUE(managed.pending_update);
    ASSERT_TRUE(managed.state);
    EXPECT_EQ(managed.state->data_dir, isolated.app_data());
    EXPECT_TRUE(shell.has_tray());
    auto address = managed.state->api_address.get();
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, "127.0.0.1");
    auto manifest = manifest::parse(read_text(home_folder() / "manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->app.port, address->port);
    // The marker is written during the start itself, which is why the second start reports no
    // migration.
    EXPECT_EQ(read_text(home_folder() / "migrated_mcp_http"), "0.1.43");

    auto resync = logs.find("re-synced agent configs at boot (port change and/or stdio→http migration)");
    ASSERT_EQ(resync.size(), 1u);
    EXPECT_EQ(resync[0].field("event"), "mcp.migration");
    // A fresh home has neither a marker nor a port from an earlier run, so both reasons for the
    // re-sync are true on the first start.
    EXPECT_EQ(resync[0].field("migration"), "true");
    EXPECT_EQ(resync[0].field("port_changed"), "true");
    EXPECT_EQ(resync[0].field("new_port"), std::to_string(managed.state->mcp_port));
    EXPECT_EQ(logs.find("Clerk frontend API not configured; OAuth login will be unavailable").size(), 1u);
    EXPECT_TRUE(other_events(shell).empty()) << "no corruption, no event";

    // The test program has no MCP server beside it: the start fails visibly and the API
    // serves all the same.
    std::vector<std::string> statuses;
    std::string failure;
    for (const auto& event : shell.events().events_after(0)) {
      if (event.name != "sidecar-status-changed") continue;
      auto payload = nlohmann::json::parse(event.payload);
      statuses.push_back(payload["status"]);
      // The message is read only where it is a string, as a status need not carry one. The text
      // kept is the last one seen.
      if (payload["message"].is_string()) failure = payload["message"];
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"starting", "failed"}));
    EXPECT_NE(failure.find("binary not found"), std::string::npos) << failure;
    ASSERT_TRUE(managed.sidecar);
    EXPECT_EQ(managed.sidecar->manager->status().text(), "failed");
    // The desktop commands reach the same supervisor.
    ASSERT_TRUE(managed.commands && managed.commands->sidecar_manager);
    EXPECT_EQ(managed.commands->sidecar_manager->status_word(), "failed");
    // Stopping is accepted even after a failed start, and it turns the status from "failed" into
    // "stopped".
    ASSERT_TRUE(managed.commands->sidecar_manager->stop());
    EXPECT_EQ(managed.commands->sidecar_manager->status_word(), "stopped");
    EXPECT_EQ(logs.find("failed to start HTTP MCP sidecar at boot").size(), 1u);

    // Gives the exit something to stop. Without an active watcher, the check after run_exit would
    // hold no matter what run_exit did.
    ASSERT_TRUE(managed.state->watcher_manager->start("p1", isolated.root.path(), managed.state->change_tx));
    run_exit(managed);
    EXPECT_FALSE(managed.state->watcher_manager->active_project_id());
    // The manifest announces the running instance and its port, so it has to go when the
    // application exits.
    EXPECT_FALSE(fs::exists(home_folder() / "manifest.json"));
    EXPECT_TRUE(logs.contains("watcher manager stopped at app exit"));
  }

  // Same version and a still-free MCP port: nothing forces a rewrite; sign-in configured.
  testing::ScopedEnv clerk("QUORVANE_CLERK_FRONTEND_API", std::string("https://clerk.example.test"));
  clerk.set("QUORVANE_CLERK_OAUTH_CLIENT_ID", "client-1");
  shell::HeadlessShell shell;
  ManagedState managed;
  LogCapture logs;
  ASSERT_TRUE(run_setup(shell, managed));
  auto resync = logs.find("re-synced agent configs at boot (port change and/or stdio→http migration)");
  ASSERT_EQ(resync.size(), 1u);
  // The re-sync is logged on this start as well. What differs is that neither reason applies,
  // since the marker matches and the port is the same.
  EXPECT_EQ(resync[0].field("migration"), "false");
  EXPECT_EQ(resync[0].field("port_changed"), "false");
  EXPECT_FALSE(logs.contains("Clerk frontend API not configured; OAuth login will be unavailable"));
  run_exit(managed);
}

TEST_F(SetupTest, DamagedRegistryBecomesOneEventAfterTheTray) {
  fs::create_directories(home_folder());
  // A proper database is made first and then one table is damaged, so the file still looks like a
  // database and the fault lies in its content.
  ASSERT_TRUE(testing::make_notes_database(home_folder() / "registry.db", 3));
  ASSERT_TRUE(testing::damage_table(home_folder() / "registry.db", "notes"));
  shell::HeadlessShell shell;
  ManagedState managed;
  ASSERT_TRUE(run_setup(shell, managed));
  // Damage to the registry does not fail the start: the state simply carries no registry, and code
  // that uses registry_db has to allow for that.
  EXPECT_FALSE(managed.state->registry_db.has_value());
  auto events = other_events(shell);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "db-corruption-detected");
  auto payload = nlohmann::json::parse(events[0].payload);
  EXPECT_EQ(payload["database"], "registry.db");
  EXPECT_TRUE(payload.contains("error"));
  EXPECT_TRUE(payload.contains("backup_path"));
  // The start has consumed the pending alert in turning it into the event, so it cannot be
  // reported a second time.
  EXPECT_TRUE(db::health::take_pending_alerts().empty());
  run_exit(managed);
}

// A registry file that is no database at all reaches the page as damage too.
TEST_F(SetupTest, RegistryThatIsNoDatabaseBecomesAnEvent) {
  fs::create_directories(home_folder());
  // The content lacks the header of a SQLite file, so this fails as "not a database", unlike the
  // damaged table in the test before.
  std::ofstream(home_folder() / "registry.db") << std::string(8192, 'x');
  shell::HeadlessShell shell;
  ManagedState managed;
  ASSERT_TRUE(run_setup(shell, managed));
  EXPECT_FALSE(managed.state->registry_db.has_value());
  auto events = other_events(shell);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "db-corruption-detected");
  auto payload = nlohmann::json::parse(events[0].payload);
  EXPECT_EQ(payload["database"], "registry.db");
  EXPECT_EQ(payload["error"], "integrity check failed: file is not a database");
  run_exit(managed);
}

// The status stays 0 when no response came at all, which no expected status code matches.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

// libcurl treats a return value other than the number of bytes delivered as an error and ends the
// transfer. Returning 0 is thus the way to stop, and the data is appended first so nothing is
// lost. The search covers the whole body each time because a frame may be split across calls.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  body->append(data, size * count);
  // An event stream never ends by itself: stop once the corruption event's frame is complete
  // (what these tests wait for), or the 10 s limit ends it.
  const auto corruption = body->find(R"("event":"db-corruption-detected")");
  return corruption != std::string::npos && body->find("\n\n", corruption) != std::string::npos ? 0 : size * count;
}

HttpAnswer http(const std::string& method, const std::string& url, const std::string& token, const std::string& body = "") {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  // An empty token leaves the header out altogether, which is how the tests make an unauthorized
  // request.
  if (!token.empty()) headers = curl_slist_append(headers, ("X-Quorvane-Local-Token: " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl keeps only the pointer to this text, so `body` has to live until the transfer is over.
  // CUSTOMREQUEST alone sets the verb and sends no body.
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
  // The result is not checked, because a stop from collect counts as a failed transfer although
  // the answer is complete enough. The status and the body tell the tests what happened.
  curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // The list has to outlive the transfer, since libcurl uses it without copying, so it is freed
  // only now.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

TEST_F(SetupTest, TheBridgeAnswersCommandsAndReplaysStartUpEventsOverHttp) {
  fs::create_directories(home_folder());
  ASSERT_TRUE(testing::make_notes_database(home_folder() / "registry.db", 3));
  ASSERT_TRUE(testing::damage_table(home_folder() / "registry.db", "notes"));
  shell::HeadlessShell shell;
  ManagedState managed;
  ASSERT_TRUE(run_setup(shell, managed));
  const auto address = managed.state->api_address.get();
  ASSERT_TRUE(address);
  const std::string origin = fmt::format("http://127.0.0.1:{}", address->port);
  // A reference into the state, valid as long as this `managed` keeps it. The restart tests take a
  // copy or read the token anew.
  const std::string& token = managed.state->local_api_token;

  // Both the command route and the event stream refuse a request without the token.
  EXPECT_EQ(http("POST", origin + "/__shell/invoke/get_api_base", "").status, 401);
  EXPECT_EQ(http("GET", origin + "/__shell/events", "").status, 401);
  auto base = http("POST", origin + "/__shell/invoke/get_api_base", token, "{}");
  EXPECT_EQ(base.status, 200);
  // The answer is JSON, so the address comes as a quoted string.
  EXPECT_EQ(base.body, "\"" + origin + "\"");

  // The damaged registry was left out; the test program has no MCP server beside it.
  auto health = http("POST", origin + "/__shell/invoke/get_health_status", token);
  // Compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(health.body,
            R"({"auth_db_available":true,"clerk_configured":false,"gateway_configured":false,)"
            R"("registry_db_available":false,"sidecar_status":"failed"})");

  // What start-up emitted before anyone listened reaches the page, in order: the MCP server's
  // start and failure, then the corruption.
  auto events = http("GET", origin + "/__shell/events", token);
  EXPECT_EQ(events.status, 200);
  EXPECT_TRUE(events.body.starts_with(R"(data: {"event":"sidecar-status-changed","payload":{"status":"starting")"))
      << events.body;
  const auto failed = events.body.find(R"("payload":{"status":"failed")");
  const auto corruption = events.body.find(R"(data: {"event":"db-corruption-detected","payload":{)");
  ASSERT_NE(failed, std::string::npos) << events.body;
  ASSERT_NE(corruption, std::string::npos) << events.body;
  // Positions in the body stand for the order of sending: the failure must come before the
  // corruption event.
  EXPECT_LT(failed, corruption);
  run_exit(managed);
}

// A project made through the API is given a folder by the desktop command and an agent is
// installed there, with no editing of the registry by hand; the entry's path follows every
// later set_project_path.
TEST_F(SetupTest, AProjectMadeThroughTheApiGetsAFolderAndAnAgent) {
  shell::HeadlessShell shell;
  ManagedState managed;
  ASSERT_TRUE(run_setup(shell, managed));
  const auto address = managed.state->api_address.get();
  ASSERT_TRUE(address);
  const std::string origin = fmt::format("http://127.0.0.1:{}", address->port);
  const std::string& token = managed.state->local_api_token;

  auto created = http("POST", origin + "/api/v1/internal/project", token, R"({"name":"Alpha","goal_statement":"g"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = nlohmann::json::parse(created.body)["id"];
  const std::string install_url = origin + "/api/v1/internal/agents/claude-code/install";
  // The API takes "project_id" while the desktop command below takes "projectId"; the two
  // spellings are not interchangeable.
  const std::string install_body = nlohmann::json{{"project_id", id}}.dump();
  auto set_path = [&](const fs::path& folder) {
    return http("POST", origin + "/__shell/invoke/set_project_path", token,
                nlohmann::json{{"projectId", id}, {"path", folder.string()}}.dump());
  };
  // The lambda takes the registry lock and gives it back on return, so the HTTP requests in
  // between are not held up by it. A failed lookup comes back as text, so that the comparison
  // prints the reason.
  auto registered_path = [&] {
    auto registry = managed.state->registry_db->lock();
    auto entry = db::registry::get_registry_entry(*registry, id);
    return entry ? entry->path : "error: " + entry.error().display();
  };

  // Registered, but without a folder there is nowhere to install.
  EXPECT_EQ(registered_path(), "");
  EXPECT_EQ(http("POST", install_url, token, install_body).status, 404);

  const fs::path first = isolated.root / "alpha";
  fs::create_directories(first);
  auto set = set_path(first);
  ASSERT_EQ(set.status, 200) << set.body;
  // The registry holds the canonical path. The temporary folder may be reached through a link, so
  // the plain path would not have to match.
  EXPECT_EQ(registered_path(), fs::canonical(first).string());
  auto installed = http("POST", install_url, token, install_body);
  ASSERT_EQ(installed.status, 200) << installed.body;
  auto written = nlohmann::json::parse(installed.body)["files_written"];
  ASSERT_FALSE(written.empty()) << installed.body;
  // Every file the installer reports must lie inside the project's folder.
  for (const auto& file : written) {
    EXPECT_TRUE(file.get<std::string>().starts_with(fs::canonical(first).string())) << file;
  }

  const fs::path second = isolated.root / "beta";
  fs::create_directories(second);
  ASSERT_EQ(set_path(second).status, 200);
  EXPECT_EQ(registered_path(), fs::canonical(second).string());
  run_exit(managed);
}

// A folder change killed after any of its steps: the next start shows it wholly done, in both
// databases and in the installed agent's files (the moved `.mcp.json` names the live port, not
// the one the folder was copied with).
TEST_F(SetupTest, AFolderChangeKilledAfterAnyStepIsWholeAfterTheRestart) {
  // Held by pointer, because each round throws the pair away and builds a new one to play the
  // restart.
  auto managed = std::make_unique<ManagedState>();
  auto shell = std::make_unique<shell::HeadlessShell>();
  ASSERT_TRUE(run_setup(*shell, *managed));
  // Evaluated at each call, since the API may listen on another port after a restart.
  auto origin = [&] { return fmt::format("http://127.0.0.1:{}", managed->state->api_address.get()->port); };
  const std::string token = managed->state->local_api_token;
  auto created = http("POST", origin() + "/api/v1/internal/project", token, R"({"name":"Alpha","goal_statement":"g"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = nlohmann::json::parse(created.body)["id"];
  auto set_path = [&](const fs::path& folder) {
    return http("POST", origin() + "/__shell/invoke/set_project_path", managed->state->local_api_token,
                nlohmann::json{{"projectId", id}, {"path", folder.string()}}.dump());
  };
  fs::path current = isolated.root / "place-0";
  fs::create_directories(current);
  current = fs::canonical(current);
  {
    // The folder is entered in the main database directly and then through the command, so that
    // both databases hold a path that the later moves have to change together. The block frees the
    // lock before the request.
    auto conn = managed->state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, id, current.string()));
  }
  ASSERT_EQ(set_path(current).status, 200);
  auto installed = http("POST", origin() + "/api/v1/internal/agents/claude-code/install", token,
                        nlohmann::json{{"project_id", id}}.dump());
  ASSERT_EQ(installed.status, 200) << installed.body;

  int round = 0;
  for (const char* step : {"journaled", "main_written", "registry_written", "committed"}) {
    SCOPED_TRACE(step);
    // The user moves the folder, then tells the application; its MCP file still names a port
    // nothing listens on.
    const fs::path next = isolated.root / fmt::format("place-{}", ++round);
    // The rename takes .mcp.json along, so the file arrives with the address it had in the old
    // place.
    fs::rename(current, next);
    std::string mcp = read_text(next / ".mcp.json");
    const std::string live = fmt::format("http://127.0.0.1:{}/mcp", managed->state->mcp_port.load());
    ASSERT_NE(mcp.find(live), std::string::npos) << mcp;
    // Swapping in port 1 makes the two outcomes distinct: if the file were only carried along and
    // never rewritten, it would still hold this address after the restart.
    mcp.replace(mcp.find(live), live.size(), "http://127.0.0.1:1/mcp");
    std::ofstream(next / ".mcp.json", std::ios::trunc) << mcp;

    // The hook is asked at the steps of the move and ends it where it returns true. The move is
    // thus left with exactly the traces that step has written so far.
    workflows::project_root::install_folder_move_stop([step](std::string_view at) { return at == step; });
    EXPECT_NE(set_path(next).status, 200);
    // Cleared before the restart, because the next start has to finish the move and would
    // otherwise be stopped at the same step.
    workflows::project_root::install_folder_move_stop({});
    run_exit(*managed);
    // The old state is destroyed before the shell it was set up with, and run_exit has already
    // run. The new pair then starts from the files alone.
    managed = std::make_unique<ManagedState>();
    shell = std::make_unique<shell::HeadlessShell>();
    ASSERT_TRUE(run_setup(*shell, *managed));

    const std::string moved = fs::canonical(next).string();
    {
      auto conn = managed->state->db->lock();
      auto connection = db::project_import::get_repo_connection_by_project(*conn, id);
      ASSERT_TRUE(connection && *connection);
      EXPECT_EQ((*connection)->path, moved);
    }
    {
      auto registry = managed->state->registry_db->lock();
      auto entry = db::registry::get_registry_entry(*registry, id);
      ASSERT_TRUE(entry) << entry.error();
      EXPECT_EQ(entry->path, moved);
    }
    // The journal must be gone once the move is complete, or a later start would still find a move
    // to finish.
    EXPECT_FALSE(fs::exists(workflows::project_root::folder_move_journal_path(managed->state->data_dir)));
    const std::string rewritten = read_text(next / ".mcp.json");
    EXPECT_NE(rewritten.find(fmt::format("http://127.0.0.1:{}/mcp", managed->state->mcp_port.load())),
              std::string::npos)
        << rewritten;
    // Finding the live address is not enough by itself, as the file could hold both. The stale one
    // must have been replaced.
    EXPECT_EQ(rewritten.find("http://127.0.0.1:1/mcp"), std::string::npos) << rewritten;
    auto manifest = manifest::parse(read_text(home_folder() / "manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->app.port, managed->state->api_address.get()->port);
    // The next round starts from the folder this one moved to, so each step is tried on a project
    // that has already been recovered.
    current = next;
  }
  run_exit(*managed);
}

// Every file under `dir` that holds `text`, as paths relative to it.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
  // The order follows the directory iterator, which is unspecified. The tests therefore compare
  // only the number of files or an empty list.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && read_text(entry.path()).find(text) != std::string::npos) {
      found.push_back(entry.path().lexically_relative(dir).string());
    }
  }
  return found;
}

// The user gives the project another folder (a fresh clone beside the old one), with the
// application running through the move or killed in the middle of it: after the next start the
// agents installed in the old folder are installed in the new one, and the old folder holds no
// token and none of the application's entries, while the user's own entry there stays.
TEST_F(SetupTest, TheInstalledAgentsFollowAMovedFolderAndLeaveNoTokenBehind) {
  auto managed = std::make_unique<ManagedState>();
  auto shell = std::make_unique<shell::HeadlessShell>();
  ASSERT_TRUE(run_setup(*shell, *managed));
  auto origin = [&] { return fmt::format("http://127.0.0.1:{}", managed->state->api_address.get()->port); };
  auto post = [&](const std::string& path, const nlohmann::json& body) {
    return http("POST", origin() + path, managed->state->local_api_token, body.dump());
  };
  auto created = post("/api/v1/internal/project", {{"name", "Alpha"}, {"goal_statement", "g"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = nlohmann::json::parse(created.body)["id"];
  // Stands for an entry the user made. Its exact text is compared later, so removing the
  // application's entries must bring the file back to the same bytes.
  const std::string users_own = R"({"mcpServers": {"mine": {"command": "my-server"}}})";
  // Each new clone already has its own .mcp.json, so an installation there must merge with the
  // file and not replace it.
  auto folder = [&](int round) {
    const fs::path made = isolated.root / fmt::format("clone-{}", round);
    fs::create_directories(made);
    std::ofstream(made / ".mcp.json") << users_own;
    return fs::canonical(made);
  };
  fs::path current = folder(0);
  ASSERT_EQ(post("/__shell/invoke/set_project_path", {{"projectId", id}, {"path", current.string()}}).status, 200);
  for (const char* agent : {"claude-code", "codex", "cursor"}) {
    auto installed = post(fmt::format("/api/v1/internal/agents/{}/install", agent), {{"project_id", id}});
    ASSERT_EQ(installed.status, 200) << installed.body;
  }
  // Wrapped in a lambda called on the spot, so the database lock is released before the next
  // request.
  const std::string token = [&] {
    auto conn = managed->state->db->lock();
    return db::project::get_project(*conn, id)->mcp_token;
  }();
  // Fixes the starting point: three files hold the token. After each move the new folder must hold
  // it in three files again and the old one in none.
  ASSERT_EQ(files_holding(current, token).size(), 3u);

  int round = 0;
  for (const char* stop : {"", "journaled", "committed"}) {
    SCOPED_TRACE(std::string("stopped after: ") + stop);
    const fs::path next = folder(++round);
    // Unlike the test before, the old folder stays in place, so an interrupted move leaves
    // something to clean up there as well as something to install in the new one.
    workflows::project_root::install_folder_move_stop([stop](std::string_view at) { return at == stop; });
    auto moved = post("/__shell/invoke/set_project_path", {{"projectId", id}, {"path", next.string()}});
    // Removed again before the restart, so that the start can complete what was interrupted.
    workflows::project_root::install_folder_move_stop({});
    EXPECT_EQ(moved.status == 200, std::string(stop).empty()) << moved.body;
    run_exit(*managed);
    managed = std::make_unique<ManagedState>();
    shell = std::make_unique<shell::HeadlessShell>();
    ASSERT_TRUE(run_setup(*shell, *managed));

    for (auto agent : integrations::all_installers()) {
      // Asked of all installers, not just the three named above, and in both folders: installed in
      // the new one, absent from the old one.
      EXPECT_TRUE(integrations::is_installed(agent->id(), next)) << integrations::agent_text_id(agent->id());
      EXPECT_FALSE(integrations::is_installed(agent->id(), current)) << integrations::agent_text_id(agent->id());
    }
    EXPECT_EQ(files_holding(next, token).size(), 3u);
    EXPECT_EQ(files_holding(current, token), std::vector<std::string>{});
    // Broader than the token check: any leftover mention of the application counts, including one
    // in .gitignore, whose text is printed on failure.
    EXPECT_EQ(files_holding(current, "quorvane"), std::vector<std::string>{}) << read_text(current / ".gitignore");
    EXPECT_EQ(read_text(current / ".mcp.json"), users_own);
    auto mcp = nlohmann::json::parse(read_text(next / ".mcp.json"));
    EXPECT_TRUE(mcp["mcpServers"].contains("mine")) << mcp.dump();
    current = next;
  }
  run_exit(*managed);
}

TEST_F(SetupTest, TheCodebaseScanCommandIsWired) {
  shell::HeadlessShell shell;
  ManagedState managed;
  ASSERT_TRUE(run_setup(shell, managed));
  ASSERT_TRUE(managed.commands);
  const fs::path project = isolated.root / "project";
  fs::create_directories(project / "src");
  std::ofstream(project / "src" / "main.rs") << "fn main() {}";
  // Goes straight to the command table without HTTP, which shows that run_setup has connected the
  // command to its handler.
  auto answer = desktop::dispatch(*managed.commands, "novicoder_scan_codebase", {{"path", project.string()}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"directory_tree":"└── src/\n    └── main.rs\n",)"
                            R"("selected_file_contents":{},"imported_context":""})");
  run_exit(managed);
}

TEST_F(SetupTest, DamagedMainDatabaseFailsAndLogsEachAlert) {
  // The main database lies under the application's data folder, whereas the registry used in the
  // earlier tests lies under the home folder.
  const fs::path data = isolated.app_data() / ".quorvane";
  fs::create_directories(data);
  ASSERT_TRUE(testing::make_notes_database(data / "quorvane.db", 0));
  ASSERT_TRUE(testing::damage_table(data / "quorvane.db", "notes"));
  shell::HeadlessShell shell;
  ManagedState managed;
  LogCapture logs;
  auto done = run_setup(shell, managed);
  ASSERT_FALSE(done);
  // Damage here ends the start, unlike damage to the registry. No state, tray or manifest may be
  // left behind that would suggest a running application.
  EXPECT_FALSE(managed.state);
  EXPECT_FALSE(shell.has_tray());
  // The alert goes to the log, one entry for the one damaged database, with the backup path and
  // the error as fields of their own.
  auto aborted = logs.find("db corruption detected during startup; aborting");
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].level, logging::Level::Error);
  EXPECT_EQ(aborted[0].field("database"), "quorvane.db");
  EXPECT_TRUE(aborted[0].has_field("backup_path"));
  EXPECT_TRUE(aborted[0].has_field("error"));
  EXPECT_FALSE(fs::exists(home_folder() / "manifest.json"));
  run_exit(managed);  // nothing registered: still safe
}

TEST_F(SetupTest, ExplicitDataDirectoryReplacesTheShells) {
  shell::HeadlessShell shell;
  ManagedState managed;
  const fs::path chosen = isolated.root / "chosen";
  ASSERT_TRUE(run_setup(shell, managed, SetupOptions{chosen}));
  EXPECT_EQ(managed.state->data_dir, chosen);
  EXPECT_TRUE(fs::is_regular_file(chosen / ".quorvane" / "quorvane.db"));
  // The default folder must not even be created when another one is chosen.
  EXPECT_FALSE(fs::exists(isolated.app_data()));
  run_exit(managed);
}

// A pid no process holds now: a child that has ended and been waited for.
pid_t ended_pid() {
  // The child leaves through _exit, which skips the exit handlers and buffers it inherited from
  // the test program. Waiting for it matters: a child that has ended but was not waited for still
  // occupies its pid and could pass for a live process.
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// What killed writes of an earlier process left in the application's own folders goes at the
// start; a manifest another live instance is writing, and files not of that pattern, stay.
TEST_F(SetupTest, TheStartRemovesWhatKilledWritesLeftInItsOwnFolders) {
  const fs::path data = isolated.app_data();
  // Doubled braces are literal ones in a format string, so only the pid and the 64-character token
  // are filled in.
  const std::string dead_manifest =
      fmt::format(R"({{"pid": {}, "projects": [{{"mcp_token": "{}"}}]}})", ended_pid(), std::string(64, 'a'));
  // The parent process serves as the other live instance, as its pid is in use while the test runs
  // and differs from the test's own.
  const std::string live_manifest =
      fmt::format(R"({{"pid": {}, "projects": [{{"mcp_token": "{}"}}]}})", ::getppid(), std::string(64, 'b'));
  // The pid alone does not protect a file. One that carries the starting process's own pid is
  // removed, since at this point it can only stem from an earlier holder of that number.
  const std::string own_manifest = fmt::format(R"({{"pid": {}}})", ::getpid());
  struct Case {
    fs::path path;
    std::string content;
    bool kept;
  };
  // The names removed are ".tmp" followed by six characters, as in ".tmpAbC123"; ".tmpTooLongName"
  // and "notes.tmp" do not fit. The folder counts as well: ".tmpOther1" fits but lies in one that
  // is not swept. A file without a pid, even an empty one, is removed.
  const std::vector<Case> cases = {
      {home_folder() / ".tmpAbC123", dead_manifest, false},
      {home_folder() / ".tmpOwn123", own_manifest, false},
      {home_folder() / ".tmpPort12", "4242", false},
      {home_folder() / ".tmpEmpty1", "", false},
      {home_folder() / ".tmpLive12", live_manifest, true},
      {home_folder() / "notes.tmp", "mine", true},
      {home_folder() / ".tmpTooLongName", "x", true},
      {data / ".tmpData01", "{}", false},
      {data / ".quorvane" / ".tmpJourn1", R"({"project_id": "p"})", false},
      {data / ".quorvane" / "folder-move-agents" / ".tmpOwed01", "[]", false},
      {data / "originals" / ".tmpOrig01", "{}", false},
      {data / "undo" / ".tmpUndo01", "{}", false},
      {data / "updates" / ".tmpUpd001", "zip", false},
      {data / "elsewhere" / ".tmpOther1", "{}", true},
  };
  for (const Case& c : cases) put(c.path, c.content);

  shell::HeadlessShell shell;
  ManagedState managed;
  ASSERT_TRUE(run_setup(shell, managed));
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(c.path), c.kept) << c.path;
    if (c.kept) {
      // Being there is not enough: a kept file must also have its content unchanged.
      EXPECT_EQ(read_text(c.path), c.content) << c.path;
    }
  }
  run_exit(managed);

  // A link of that name is never followed nor removed, and what it names stays.
  const fs::path target = isolated.root / "target";
  // The target is an empty file on purpose. An empty regular file of that pattern was removed
  // above, so here it is being a link that keeps the entry.
  put(target, "");
  fs::create_symlink(target, home_folder() / ".tmpLink01");
  // Called directly, without another start. A result of 0 means that the link was not counted as
  // removed and that the start before had left nothing else to sweep.
  EXPECT_EQ(sweep_start_leftovers(data, home_folder()), 0u);
  EXPECT_TRUE(fs::is_symlink(home_folder() / ".tmpLink01"));
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace quorvane::startup
