/*
 * Drives the commands the desktop page can call, by name and JSON arguments, through dispatch. The
 * fixture assembles a CommandContext from an isolated home, a test state with its own databases, a
 * headless shell, and a sidecar and restart hook that only record; tests swap single parts of it
 * to reach a refusal. Success is a JSON value, null where there is nothing to tell, and failure is
 * a text checked word for word. Later tests replace the desktop dialogs with scripts and serve
 * signed updates from a local release server, where a check must come before an install.
 */
#include "desktop/command_table.h"

#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/state.h"
#include "context_engine/topology/deriver.h"
#include "db/open.h"
#include "db/project_import.h"
#include "db/registry.h"
#include "workflows/ipc.h"
#include "workflows/project_root.h"
#include "shell/headless.h"
#include "support/log_capture.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes as they are, which archives need. A file that cannot be opened
  // reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set(app::state::SocketAddress{"127.0.0.1", 43210});
    // Reads the member at call time, so a test changes the reported status just by assigning
    // sidecar_word.
    sidecar->status_word = [this] { return sidecar_word; };
    sidecar->stop = [this]() -> Status {
      // The call is counted before the prepared outcome is returned, so failing stops are counted
      // as well.
      ++stops;
      return stop_result;
    };
    context.app = &shell;
    context.updater = std::make_shared<shell::updater::Updater>(shell::updater::UpdaterSettings{});
    // A restart is counted and not carried out, since the test process has to live on.
    context.restart = [this] { ++restarts; };
    context.state = t.state;
    context.sidecar_manager = sidecar;
    context.pending = pending;
  }

  CommandResult call(std::string_view name, const json& args = json::object(), const Channel& channel = {}) {
    // The context is read afresh on each call, so a part replaced in the middle of a test takes
    // effect with the next command.
    return dispatch(context, name, args, channel);
  }

  // A registry entry in the application's registry, the one set_project_path changes.
  void register_entry(const std::string& id, const std::string& path) {
    auto registry = t.state->registry_db->lock();
    // OR IGNORE because some tests register two projects, and the second call finds the account
    // already there.
    ASSERT_TRUE(registry->execute("INSERT OR IGNORE INTO account (id, email) VALUES ('acct', 'a@example.com')"));
    ASSERT_TRUE(registry->execute(
        "INSERT INTO project_registry (id, name, path, account_id, last_opened, agent_adapter) "
        "VALUES (?1, 'Named', ?2, 'acct', '2026-01-01T00:00:00.000Z', 'cursor')",
        id, path));
  }

  db::registry::ProjectRegistry registry_entry(const std::string& id) {
    auto registry = t.state->registry_db->lock();
    auto entry = db::registry::get_registry_entry(*registry, id);
    EXPECT_TRUE(entry) << entry.error();
    // On failure a default entry is returned after the failure is recorded, so the caller's
    // comparison can still run.
    return entry ? *entry : db::registry::ProjectRegistry{};
  }

  // Members are initialised in this order, so the isolated home is in place before the state and
  // the shell are built.
  testing::IsolatedHome home;
  testing::TestState t;
  shell::HeadlessShell shell;
  std::shared_ptr<desktop::SidecarControl> sidecar = std::make_shared<desktop::SidecarControl>();
  std::string sidecar_word = "running";
  Status stop_result;
  int stops = 0;
  int restarts = 0;
  // The slot shared by check and install: a check fills it and an install empties it.
  std::shared_ptr<shell::updater::PendingUpdate> pending = std::make_shared<shell::updater::PendingUpdate>();
  CommandContext context;
};

TEST_F(CommandTableTest, NamesMatchExactly) {
  // The desktop shell's eighteen and the page's own folder chooser, each once.
  std::set<std::string_view> names;
  for (const auto& command : commands()) names.insert(command.name);
  EXPECT_EQ(names.size(), 19u);
  // The set merges equal names, so equal sizes mean that no command is listed twice.
  EXPECT_EQ(names.size(), commands().size());
  EXPECT_TRUE(names.contains("install_update"));
  EXPECT_TRUE(names.contains("list_subfolders"));
  auto base = call("get_api_base");
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(*base, "http://127.0.0.1:43210");
  // Other capitals, a trailing space and plugin names must all miss. The name is repeated in the
  // error exactly as it came.
  for (const char* name :
       {"Get_api_base", "get_api_base ", "GET_API_BASE", "", "plugin:updater|check", "plugin:shell|execute"}) {
    auto refused = call(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), fmt::format("Command {} not found", name));
  }
}

TEST_F(CommandTableTest, AddressAndTokenForTheInterface) {
  testing::TestState unbound;
  // The copy shares all other parts with the fixture; only the state differs, one whose API
  // address was never set.
  CommandContext before = context;
  before.state = unbound.state;
  auto not_yet = dispatch(before, "get_api_base", json::object());
  ASSERT_FALSE(not_yet);
  EXPECT_EQ(not_yet.error(), "API server has not bound yet");

  // An argument the command does not know is ignored.
  auto token = call("get_local_api_token", {{"unused", 1}});
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, t.state->local_api_token);
}

TEST_F(CommandTableTest, WireArgumentsAreRequiredByTheirExactNames) {
  register_entry("P", "/before");
  struct Case {
    const char* name;
    json args;
    const char* error;
  };
  // A missing key and a key of the wrong type get different messages, and null counts as a wrong
  // type, not as missing. An array has no keys at all; with both absent, projectId is the one
  // reported.
  const Case cases[] = {
      {"path missing", {{"projectId", "P"}},
       "invalid args `path` for command `set_project_path`: command set_project_path missing required key path"},
      {"projectId missing", {{"path", "/tmp"}},
       "invalid args `projectId` for command `set_project_path`: command set_project_path missing required key "
       "projectId"},
      {"snake case", {{"project_id", "P"}, {"path", "/tmp"}},
       "invalid args `projectId` for command `set_project_path`: command set_project_path missing required key "
       "projectId"},
      {"wrong type", {{"projectId", 5}, {"path", "/tmp"}},
       "invalid args `projectId` for command `set_project_path`: invalid type: number, expected a string"},
      {"null", {{"projectId", "P"}, {"path", nullptr}},
       "invalid args `path` for command `set_project_path`: invalid type: null, expected a string"},
      {"not an object", json::array({"P", "/tmp"}),
       "invalid args `projectId` for command `set_project_path`: command set_project_path missing required key "
       "projectId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = call("set_project_path", c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  EXPECT_EQ(registry_entry("P").path, "/before") << "the registry is untouched on refusal";
}

TEST_F(CommandTableTest, ProjectPathIsResolvedAndMustBeAFolder) {
  const fs::path real = home.root / "real-project";
  fs::create_directories(real);
  // The link lets the test tell a resolved path from one stored as given.
  fs::create_symlink(real, home.root / "link-to-project");
  std::ofstream(home.root / "a-file") << "x";
  register_entry("P", "/before");

  struct Case {
    const char* name;
    std::string path;
    const char* error;  // nullptr: stored
  };
  // The reason is the system's own error text, and an empty path is answered like a missing
  // folder.
  const Case refusals[] = {
      {"missing", (home.root / "nowhere").string(), "Invalid project path: No such file or directory"},
      {"a file", (home.root / "a-file").string(), "Invalid project path: Not a directory"},
      {"empty", "", "Invalid project path: No such file or directory"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = call("set_project_path", {{"projectId", "P"}, {"path", c.path}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(registry_entry("P").path, "/before");
  }

  testing::LogCapture logs;
  // The path goes through a link and ends in a dot; the stored path must be the real folder, with
  // neither left in it.
  auto stored = call("set_project_path", {{"projectId", "P"}, {"path", (home.root / "link-to-project" / "." ).string()}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, nlohmann::ordered_json::array());
  auto entry = registry_entry("P");
  EXPECT_EQ(entry.path, fs::canonical(real).string());
  // Only the path changes: the name, the time, the adapter and the active flag keep the values
  // they had when the entry was registered.
  EXPECT_EQ(entry.name, "Named");
  EXPECT_EQ(entry.last_opened, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(entry.agent_adapter, "cursor");
  EXPECT_TRUE(entry.active);
  ASSERT_TRUE(logs.contains("project path set in registry"));

  // A folder of its own: P's folder would be refused as another project's.
  const fs::path elsewhere = home.root / "unregistered-project";
  fs::create_directories(elsewhere);
  auto unknown = call("set_project_path", {{"projectId", "nope"}, {"path", elsewhere.string()}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "registry entry not found: nope");
}

// The folders that may never be a project's root are refused with their reason, and the
// project keeps its folder everywhere its root is read.
TEST_F(CommandTableTest, ProjectPathRefusesFoldersThatMayNeverBeARoot) {
  const fs::path own = home.root / "own-project";
  const fs::path theirs = home.root / "their-project";
  fs::create_directories(own);
  fs::create_directories(theirs);
  // Has to exist, because a missing folder would be refused with "No such file or directory"
  // before its place is judged.
  fs::create_directories(home.home / ".quorvane");
  {
    // The braces end the lock before call runs, since the command works on the same database.
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g'), "
                           "('p2', 'Two', 'g')"));
    // Gives p1 a folder in the main database as well, so each refusal can be checked against both
    // places that hold a root.
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, "p1", own.string()));
  }
  register_entry("p1", own.string());
  register_entry("p2", theirs.string());

  struct Case {
    std::string path;
    std::string error;
  };
  // Paths are reported in resolved form: "/etc/" comes back as /etc, and the other project's
  // folder without its trailing slash. The name "Two" is from the project table; the registry
  // entry that register_entry wrote is called "Named".
  const Case cases[] = {
      {t.dir.path().string(),
       "Invalid project path: " + fs::canonical(t.dir.path()).string() + " is a data folder of the application"},
      {(home.home / ".quorvane").string(), "Invalid project path: " +
                                               fs::canonical(home.home / ".quorvane").string() +
                                               " is a data folder of the application"},
      {"/", "Invalid project path: / is the root of the file system"},
      {"/etc/", "Invalid project path: /etc is a system folder"},
      {"/var", "Invalid project path: /var is a system folder"},
      {theirs.string() + "/",
       "project path already in use: " + fs::canonical(theirs).string() + " is the folder of project \"Two\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = call("set_project_path", {{"projectId", "p1"}, {"path", c.path}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(registry_entry("p1").path, own.string());
    // Taken after the command has returned and released at the end of each round, so the next call
    // finds the database free.
    auto conn = t.state->db->lock();
    auto root = db::project_import::get_repo_connection_by_project(*conn, "p1");
    ASSERT_TRUE(root && *root);
    EXPECT_EQ((*root)->path, own.string());
  }
  EXPECT_EQ(registry_entry("p2").path, theirs.string());
  // Giving a project its own folder again is no conflict with itself.
  auto again = call("set_project_path", {{"projectId", "p1"}, {"path", own.string()}});
  EXPECT_TRUE(again) << again.error();
}

// A moved folder: the project's repository connection follows the registry entry, so every
// reader of the root (hooks, installs, activation) finds the new folder; a project the
// registry does not hold yet is registered on the way.
TEST_F(CommandTableTest, ProjectPathMovesTheRepositoryConnectionWithTheRegistryEntry) {
  const fs::path moved = home.root / "moved-project";
  fs::create_directories(moved);
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g')"));
    // Two connections, both to folders that do not exist: the old place need not be there for a
    // move to succeed.
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, "p1", "/gone/old-place"));
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, "p1", "/gone/second"));
  }
  auto stored = call("set_project_path", {{"projectId", "p1"}, {"path", moved.string()}});
  ASSERT_TRUE(stored) << stored.error();
  {
    auto conn = t.state->db->lock();
    auto root = db::project_import::get_repo_connection_by_project(*conn, "p1");
    ASSERT_TRUE(root && *root);
    EXPECT_EQ((*root)->path, fs::canonical(moved).string());
    // No connection may keep an old path. Looking at a single one would miss the second.
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM repo_connection WHERE path <> ?1", fs::canonical(moved).string()),
              0);
  }
  auto entry = registry_entry("p1");
  EXPECT_EQ(entry.path, fs::canonical(moved).string());
  // The test registers nothing itself, so this entry was made by the command and took its name
  // from the project row.
  EXPECT_EQ(entry.name, "One");
}

// A project given its folder only here has that folder as its repository too: the import's
// connection is made (as its connect makes it), so the topology, the edge signals and the scan
// read the folder rather than finding no repository and deriving nothing.
TEST_F(CommandTableTest, ProjectPathGivesAProjectWithoutARepositoryItsFolderAsOne) {
  const fs::path folder = home.root / "exported-project";
  fs::create_directories(folder / "src");
  std::ofstream(folder / "src" / "main.ts") << "export const x = 1;\n";
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g')"));
  }
  // Registered, but with an empty path and no repository connection: the state of a project that
  // has not been given a folder.
  register_entry("p1", "");
  auto stored = call("set_project_path", {{"projectId", "p1"}, {"path", folder.string()}});
  ASSERT_TRUE(stored) << stored.error();
  auto conn = t.state->db->lock();
  auto connection = db::project_import::get_repo_connection_by_project(*conn, "p1");
  ASSERT_TRUE(connection && *connection);
  EXPECT_EQ((*connection)->path, fs::canonical(folder).string());
  EXPECT_EQ((*connection)->scan_status, "idle");
  // Asks the topology code itself, so the new connection is shown to serve a real reader and not
  // only to exist as a row.
  EXPECT_EQ(*context_engine::topology::deriver::TopologyDeriver().find_repo_path(*conn, "p1"),
            fs::canonical(folder).string());
  // The main database is still locked here; that does no harm, because the registry is a separate
  // database with its own lock.
  EXPECT_EQ(registry_entry("p1").path, fs::canonical(folder).string());
}

// The registry is a database of its own: when its change fails, the main database's change is
// rolled back, so the two never disagree.
TEST_F(CommandTableTest, ProjectPathFailingInTheRegistryLeavesTheConnectionAlone) {
  const fs::path moved = home.root / "moved-project";
  fs::create_directories(moved);
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g')"));
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, "p1", "/old-place"));
  }
  register_entry("p1", "/old-place");
  {
    auto registry = t.state->registry_db->lock();
    // The trigger aborts an update of the path column with a known text, which makes the registry
    // fail at the moment its path would change.
    ASSERT_TRUE(registry->execute(
        "CREATE TRIGGER refuse_path BEFORE UPDATE OF path ON project_registry BEGIN SELECT RAISE(ABORT, 'disk full'); "
        "END"));
  }
  auto refused = call("set_project_path", {{"projectId", "p1"}, {"path", moved.string()}});
  ASSERT_FALSE(refused);
  // The registry's own reason has to reach the caller, whatever words stand around it.
  EXPECT_NE(refused.error().find("disk full"), std::string::npos) << refused.error();
  auto conn = t.state->db->lock();
  auto root = db::project_import::get_repo_connection_by_project(*conn, "p1");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->path, "/old-place");
  EXPECT_EQ(registry_entry("p1").path, "/old-place");
  // A refused change is no change a restart should finish.
  EXPECT_FALSE(fs::exists(workflows::project_root::folder_move_journal_path(t.state->data_dir)));
}

TEST_F(CommandTableTest, HealthReportsExactlyItsFiveMembers) {
  // Restores the environment when the test ends, so these settings do not leak into other tests.
  testing::ScopedEnv env("QUORVANE_CLERK_FRONTEND_API", "https://clerk.example.com");
  env.set("QUORVANE_CLERK_OAUTH_CLIENT_ID", "client-1");
  auto health = call("get_health_status");
  ASSERT_TRUE(health);
  // Comparing the dump fixes the number, names and order of the members, so an added one fails
  // here too.
  EXPECT_EQ(health->dump(),
            R"({"auth_db_available":false,"clerk_configured":true,"gateway_configured":false,)"
            R"("registry_db_available":true,"sidecar_status":"running"})");

  // Addresses left over from a template count as not configured, even though the variable is set.
  for (const char* placeholder : {"https://PLACEHOLDER.example", "https://your-app.clerk.accounts.dev"}) {
    env.set("QUORVANE_CLERK_FRONTEND_API", placeholder);
    EXPECT_EQ(call("get_health_status")->at("clerk_configured"), false) << placeholder;
  }
  sidecar_word = "failed";
  EXPECT_EQ(call("get_health_status")->at("sidecar_status"), "failed");

  CommandContext without_sidecar = context;
  // The error names the part that is absent from the context, so the command answers a refusal
  // instead of using a null pointer.
  without_sidecar.sidecar_manager = nullptr;
  auto refused = dispatch(without_sidecar, "get_health_status", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "state `sidecarManager` is not registered for command `get_health_status`");
}

TEST_F(CommandTableTest, StoppingTheSidecarAnswersItsOutcome) {
  // A command with nothing to report answers JSON null on success.
  EXPECT_EQ(call("stop_sidecar"), CommandResult(nlohmann::ordered_json(nullptr)));
  stop_result = fail_other("failed to kill sidecar: Operation not permitted");
  auto refused = call("stop_sidecar");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to kill sidecar: Operation not permitted");
  // Both calls reached the sidecar, the one that failed included.
  EXPECT_EQ(stops, 2);
}

TEST_F(CommandTableTest, FrontendLinesLandUnderTheFrontendTarget) {
  struct Case {
    json args;
    logging::Level level;
    const char* fields;
  };
  // Levels match in exact lower case; "WARN" and "warning" are still logged, but as Trace. Absent
  // and null fields both give an empty field, while a plain string is kept as JSON with its
  // quotes.
  const Case cases[] = {
      {{{"level", "warn"}, {"target", "ui::x"}, {"message", "m"}, {"fields", {{"a", 1}}}}, logging::Level::Warn,
       R"({"a":1})"},
      {{{"level", "error"}, {"target", "ui::x"}, {"message", "m"}}, logging::Level::Error, ""},
      {{{"level", "info"}, {"target", "ui::x"}, {"message", "m"}, {"fields", nullptr}}, logging::Level::Info, ""},
      {{{"level", "debug"}, {"target", "ui::x"}, {"message", "m"}, {"fields", "text"}}, logging::Level::Debug,
       R"("text")"},
      {{{"level", "WARN"}, {"target", "ui::x"}, {"message", "m"}}, logging::Level::Trace, ""},
      {{{"level", "warning"}, {"target", "ui::x"}, {"message", "m"}, {"extra", true}}, logging::Level::Trace, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // A fresh capture for each case, as they all log the same message and the count of one would
    // otherwise grow.
    testing::LogCapture logs;
    EXPECT_EQ(call("log_from_frontend", c.args), CommandResult(nlohmann::ordered_json(nullptr)));
    auto lines = logs.find("m");
    ASSERT_EQ(lines.size(), 1u) << "one line, not two";
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].target, "quorvane::frontend");
    // The page's own target travels as a field, since the line's target is the same for each case.
    EXPECT_EQ(lines[0].field("js_target"), "ui::x");
    EXPECT_EQ(lines[0].field("fields"), c.fields);
  }
  auto refused = call("log_from_frontend", {{"level", "info"}, {"message", "m"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `target` for command `log_from_frontend`: command log_from_frontend missing required key "
            "target");
}

TEST_F(CommandTableTest, FolderPickerAnswersThePathAsChosen) {
  {
    testing::LogCapture cancelled;
    // No folder answer has been set yet, so the headless shell behaves as if the user had
    // cancelled. That is a null success, not an error.
    EXPECT_EQ(call("select_project_directory"), CommandResult(nlohmann::ordered_json(nullptr))) << "cancelled";
    auto lines = cancelled.find("project directory selection cancelled");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Info);
    EXPECT_TRUE(lines[0].fields.empty());
    EXPECT_TRUE(cancelled.find("project directory selected").empty());
  }
  fs::create_directories(home.root / "real");
  fs::create_symlink(home.root / "real", home.root / "link");
  shell.set_folder_answer(home.root / "link");
  testing::LogCapture logs;
  auto chosen = call("select_project_directory");
  ASSERT_TRUE(chosen) << chosen.error();
  // The picker hands back the link itself; set_project_path is the command that resolves it.
  EXPECT_EQ(*chosen, (home.root / "link").string()) << "not resolved";
  EXPECT_EQ(logs.find("project directory selected").at(0).field("path"), (home.root / "link").string());

  CommandContext without_app = context;
  without_app.app = nullptr;
  auto refused = dispatch(without_app, "select_project_directory", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "state `app` is not registered for command `select_project_directory`");
}

// An executable shell script standing in for a desktop program.
void write_desktop_stub(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
  // The owner needs the execute permission, or the stub could not be started as a program.
  fs::permissions(dir / name, fs::perms::owner_all);
}

TEST_F(CommandTableTest, OnADesktopTheDialogsAreZenitys) {
  const fs::path bin = home.root / "bin";
  const fs::path saved = home.root / "chosen.zip";
  // The stub writes its arguments, one to a line, to a file named after itself and its second
  // argument, so the --directory and --save calls leave separate records. It then prints a path,
  // as the real program does with the user's choice: the archive's path for a save and /tmp/x for
  // a folder.
  write_desktop_stub(bin, "zenity",
                     fmt::format("printf '%s\\n' \"$@\" > \"$0.$2\"\n"
                                 "if [ \"$2\" = --save ]; then printf '{}\\n'; else printf '/tmp/x\\n'; fi",
                                 saved.string()));
  // Only the stub's folder is searched, so an installed zenity cannot answer instead. The stub
  // still runs, because its shell has an absolute path and printf is built into common shells.
  testing::ScopedEnv path("PATH", bin.string());
  shell.use_desktop({.graphical = true, .open_page = false, .opener_dir = {}});

  auto chosen = call("select_project_directory");
  ASSERT_TRUE(chosen) << chosen.error();
  // The stub ends its answer with a newline, which must not become part of the path.
  EXPECT_EQ(*chosen, "/tmp/x");
  // The comparison is exact, so any further option passed to the folder dialog would fail here.
  EXPECT_EQ(read_file(bin / "zenity.--directory"), "--file-selection\n--directory\n") << "no title, no filter";

  fs::create_directories(home.data / "quorvane" / "logs");
  auto exported = call("export_diagnostic_logs");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, saved.string());
  EXPECT_TRUE(fs::is_regular_file(saved));
  const std::string args = read_file(bin / "zenity.--save");
  // The middle of the suggested file name varies, so only the start and the end of the arguments
  // are fixed.
  EXPECT_TRUE(args.starts_with("--file-selection\n--save\n--confirm-overwrite\n--filename=quorvane-logs-")) << args;
  EXPECT_TRUE(args.ends_with(".zip\n--file-filter=ZIP Archive | *.zip\n")) << args;

  // Cancelling answers null, as the native picker's cancel does.
  write_desktop_stub(bin, "zenity", "exit 1");
  EXPECT_EQ(call("select_project_directory"), CommandResult(nlohmann::ordered_json(nullptr)));
}

TEST_F(CommandTableTest, WithoutADialogThePageChoosesAndSavesGoToDownloads) {
  for (bool graphical : {false, true}) {
    SCOPED_TRACE(graphical ? "desktop without a dialog program" : "headless");
    // Points to a folder the test does not create, so no dialog program is found, whether or not
    // the desktop is graphical.
    testing::ScopedEnv path("PATH", (home.root / "empty-bin").string());
    shell.use_desktop({.graphical = graphical, .open_page = false, .opener_dir = {}});
    // This must be an error and not null, because null already means that the user cancelled; the
    // page can then offer its own chooser.
    auto refused = call("select_project_directory");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "shell error: no folder dialog on this desktop");

    fs::create_directories(home.data / "quorvane" / "logs");
    auto exported = call("export_diagnostic_logs");
    ASSERT_TRUE(exported) << exported.error();
    const fs::path target(exported->get<std::string>());
    // A save needs no choice to succeed: without a dialog the archive gets a generated name in
    // Downloads.
    EXPECT_EQ(target.parent_path(), home.home / "Downloads");
    EXPECT_TRUE(target.filename().string().starts_with("quorvane-logs-")) << target;
    EXPECT_TRUE(fs::is_regular_file(target));
  }
  // A test's scripted answer still wins.
  shell.set_folder_answer(home.home);
  EXPECT_EQ(*call("select_project_directory"), home.home.string());
}

TEST_F(CommandTableTest, SubfoldersAreListedNeverFiles) {
  const fs::path top = home.root / "top";
  // gamma gets a folder of its own to show that the listing stops at one level: inner may not
  // appear.
  for (const char* folder : {"beta", "Alpha", ".hidden", "gamma/inner"}) fs::create_directories(top / folder);
  std::ofstream(top / "file.txt") << "contents stay unread";
  // One link leads to a folder and one to a file; links are judged by what they point to, so only
  // the first is listed.
  fs::create_symlink(top / "beta", top / "link-to-beta");
  fs::create_symlink(top / "file.txt", top / "link-to-file");

  struct Case {
    const char* name;
    json args;
    std::vector<std::string> folders;
  };
  // showHidden is optional, and null means the same as leaving it out. In the last case "gamma/.."
  // leads back to top, so the folders are again those of top.
  const Case cases[] = {
      {"visible", {{"path", top.string()}}, {"Alpha", "beta", "gamma", "link-to-beta"}},
      {"hidden too", {{"path", top.string()}, {"showHidden", true}}, {".hidden", "Alpha", "beta", "gamma", "link-to-beta"}},
      {"dots resolved", {{"path", (top / "gamma" / "..").string()}, {"showHidden", nullptr}},
       {"Alpha", "beta", "gamma", "link-to-beta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = call("list_subfolders", c.args);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["path"], fs::canonical(top).string());
    // The parent is given so that the page can go one level up; for the root it is null.
    EXPECT_EQ((*listed)["parent"], fs::canonical(top).parent_path().string());
    EXPECT_EQ((*listed)["folders"].get<std::vector<std::string>>(), c.folders);
    // Searches the whole answer, so the text of a file would be noticed under any key.
    EXPECT_EQ(listed->dump().find("contents stay unread"), std::string::npos);
  }

  // Without a path: the home folder. The root has no parent.
  fs::create_directories(home.home / "projects");
  auto at_home = call("list_subfolders");
  ASSERT_TRUE(at_home) << at_home.error();
  EXPECT_EQ((*at_home)["path"], fs::canonical(home.home).string());
  // Exactly one folder is expected, so anything else visible that appears in the isolated home
  // would break this.
  EXPECT_EQ((*at_home)["folders"], json::array({"projects"}));
  EXPECT_EQ((*call("list_subfolders", {{"path", "/"}}))["parent"], nullptr);

  struct Refusal {
    json args;
    std::string error;
  };
  // Leaving the path out is allowed, but a value of the wrong type is refused and not replaced by
  // the home folder. Relative paths are refused as well, and a link to a file is reported under
  // the link's name.
  const Refusal refusals[] = {
      {{{"path", (top / "file.txt").string()}}, (top / "file.txt").string() + " is not a folder"},
      {{{"path", (top / "link-to-file").string()}}, (top / "link-to-file").string() + " is not a folder"},
      {{{"path", (top / "nowhere").string()}}, "cannot open " + (top / "nowhere").string() + ": No such file or directory"},
      {{{"path", "top"}}, "top is not an absolute path"},
      {{{"path", 5}}, "invalid args `path` for command `list_subfolders`: invalid type: number, expected a string"},
      {{{"path", top.string()}, {"showHidden", "yes"}},
       "invalid args `showHidden` for command `list_subfolders`: invalid type: string, expected a boolean"},
  };
  for (const auto& r : refusals) {
    auto refused = call("list_subfolders", r.args);
    ASSERT_FALSE(refused) << r.args.dump();
    EXPECT_EQ(refused.error(), r.error);
  }
}

TEST_F(CommandTableTest, CodebaseScanResolvesThePathFirst) {
  std::vector<fs::path> scanned;
  // Stands in for the real scan: it records the root it was given and answers with a fixed shape.
  context.scan_codebase = [&](const fs::path& root) -> Result<nlohmann::ordered_json> {
    scanned.push_back(root);
    nlohmann::ordered_json shaped = nlohmann::ordered_json::object();
    shaped["directory_tree"] = "";
    shaped["selected_file_contents"] = nlohmann::ordered_json::object();
    shaped["imported_context"] = "";
    return shaped;
  };
  auto missing = call("novicoder_scan_codebase", {{"path", (home.root / "nowhere").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Invalid project path: No such file or directory");
  // The path is checked before the scan starts, so a missing folder never reaches the scanner.
  EXPECT_TRUE(scanned.empty()) << "nothing scanned";

  auto relative = call("novicoder_scan_codebase", {{"path", "."}});
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->dump(), R"({"directory_tree":"","selected_file_contents":{},"imported_context":""})");
  ASSERT_EQ(scanned.size(), 1u);
  // Unlike list_subfolders, this command accepts a relative path and resolves it against the
  // process's current folder.
  EXPECT_EQ(scanned[0], fs::current_path());

  // An exception from the scanner must not escape dispatch; its text becomes part of an ordinary
  // error.
  context.scan_codebase = [](const fs::path&) -> Result<nlohmann::ordered_json> { throw std::runtime_error("walk"); };
  auto died = call("novicoder_scan_codebase", {{"path", "."}});
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "scan task panicked: walk");

  // An empty function means that the scanner is not wired, which is answered as not available
  // instead of being called.
  context.scan_codebase = nullptr;
  EXPECT_EQ(call("novicoder_scan_codebase", {{"path", "."}}).error(),
            "novicoder_scan_codebase is not available in this build");
}

std::vector<std::string> archive_names(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // With 0 as the third argument libzip neither copies nor frees the buffer, so bytes must stay
  // alive until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS adds stricter consistency checks, so a damaged archive fails to open instead of
  // listing some names.
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  std::vector<std::string> names;
  if (!archive) {
    // A successful open hands the source to the archive, which frees it on closing. After a failed
    // open it still belongs to the caller.
    if (source) zip_source_free(source);
    ADD_FAILURE() << "not a readable archive";
    return names;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) names.emplace_back(zip_get_name(archive, i, 0));
  zip_close(archive);
  return names;
}

TEST_F(CommandTableTest, DiagnosticLogsAreSavedWhereTheUserChooses) {
  const fs::path logs_dir = home.data / "quorvane" / "logs";
  fs::create_directories(logs_dir);
  std::ofstream(logs_dir / "quorvane.log.2026-01-01") << "{\"message\":\"one\"}\n";
  const fs::path target = home.root / "saved.zip";
  // An existing file at the target shows that the export replaces it in full; leftover text would
  // spoil the archive or its size.
  std::ofstream(target) << "an older file";

  // Runs before a save answer is set, so the shell reports a cancelled dialog.
  EXPECT_EQ(call("export_diagnostic_logs"), CommandResult(nlohmann::ordered_json(nullptr))) << "cancelled";
  shell.set_save_answer(target);
  testing::LogCapture logs;
  auto saved = call("export_diagnostic_logs");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, target.string());
  // The log folder holds one file; system_info.json is added by the export itself.
  EXPECT_EQ(archive_names(read_file(target)), (std::vector<std::string>{"quorvane.log.2026-01-01", "system_info.json"}));
  // The logs are 0600, and so is the archive that holds them, whatever the file it replaced was.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto exported = logs.find("diagnostic logs exported");
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].field("path"), target.string());
  // The logged number is the size of the finished file, not that of the logs before packing.
  EXPECT_EQ(exported[0].field("bytes"), std::to_string(fs::file_size(target)));

  // The parent folder does not exist. Only the prefix is checked, as the rest is the reason for
  // the failed write.
  shell.set_save_answer(home.root / "no-such-folder" / "x.zip");
  auto unwritable = call("export_diagnostic_logs");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with("write zip: ")) << unwritable.error();
}

TEST_F(CommandTableTest, ActivationCommandsEmitToTheInterface) {
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('p1', 'P', 'g', '" +
                           std::string(64, 'c') + "')"));
    // Activation needs a folder to work with, and the temporary one exists for the whole test.
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, "p1", t.dir.path().string()));
  }
  EXPECT_EQ(call("set_active_project", {{"projectId", "p1"}}), CommandResult(nlohmann::ordered_json(nullptr)));
  auto events = shell.events().events_after(0);
  // Reading from 0 returns every event so far, so activation emitted this one and no other.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "changes-reconciled");
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), "p1");

  auto unknown = call("set_active_project", {{"projectId", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "registry entry not found: nope");
  // An unknown project is refused before the switch, so the earlier one stays active.
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), "p1");

  EXPECT_EQ(call("clear_active_project"), CommandResult(nlohmann::ordered_json(nullptr)));
  // Cleared means no id at all, not an empty one.
  EXPECT_EQ(t.state->watcher_manager->active_project_id(), std::nullopt);
}

TEST_F(CommandTableTest, SignInCommandsAnswerThatTheyAreMissingUntilWired) {
  auto refused = call("get_session_token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "get_session_token is not available in this build");
  // Arguments are checked before the hook: the missing token is reported even though the command
  // is not wired yet.
  auto missing_token = call("store_session_token");
  ASSERT_FALSE(missing_token);
  EXPECT_EQ(missing_token.error(),
            "invalid args `token` for command `store_session_token`: command store_session_token missing required key "
            "token");

  std::string stored;
  // Once the hook is set the same command works; it passes the token on unchanged, and an empty
  // Status becomes null.
  context.session.store_session_token = [&](const app::StateHandle&, const std::string& token) -> Status {
    stored = token;
    return {};
  };
  EXPECT_EQ(call("store_session_token", {{"token", "tok"}}), CommandResult(nlohmann::ordered_json(nullptr)));
  EXPECT_EQ(stored, "tok");
}

// ---- Updates --------------------------------------------------------------------------------

class UpdateCommandTest : public CommandTableTest {
 protected:
  void SetUp() override {
    // Runs first because it builds the whole context, including a plain updater that is replaced
    // below.
    CommandTableTest::SetUp();
    // The signature covers the archive's bytes and is filed under the current target, so the
    // manifest fits whichever platform runs the test.
    manifest = {{"version", "0.2.0"},
                {"notes", "Fixes"},
                {"pub_date", "2026-05-01T12:30:05Z"},
                {"platforms",
                 {{shell::updater::current_target(), {{"url", server.url("/q.tar.gz")}, {"signature", key.sign(archive)}}}}}};
    server.set("/latest.json", {200, {manifest.dump()}, true, std::chrono::milliseconds(0)});
    // The 60 bytes go out in pieces of 10, 20 and 30 with a pause between them, so that each
    // arrives as a chunk of its own and the progress messages can be predicted.
    server.set("/q.tar.gz", {200, {archive.substr(0, 10), archive.substr(10, 20), archive.substr(30)}, true,
                             std::chrono::milliseconds(250)});
    // Version 0.1.43 is the running one, so the manifest's 0.2.0 counts as newer. Downloads go to
    // a folder inside the isolated home.
    context.updater = std::make_shared<shell::updater::Updater>(shell::updater::UpdaterSettings{
        server.url("/latest.json"), key.public_key(), "0.1.43", shell::updater::current_target(), home.root / "updates",
        std::chrono::seconds(10)});
  }

  std::vector<std::string> install(CommandResult* result) {
    // Collects what the channel receives as text, in order of arrival; the command's own outcome
    // goes out through the pointer.
    std::vector<std::string> messages;
    *result = call("install_update", {{"onEvent", "__CHANNEL__:1"}},
                   [&messages](const nlohmann::ordered_json& message) { messages.push_back(message.dump()); });
    return messages;
  }

  testing::ReleaseServer server;
  testing::SigningKey key;
  const std::string archive = std::string(60, 'z');
  json manifest;
};

TEST_F(UpdateCommandTest, InstallNeedsAPrecedingCheck) {
  CommandResult result;
  auto messages = install(&result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no pending update; call check_for_update first");
  EXPECT_TRUE(messages.empty());

  // The missing channel is reported before the empty slot, so the argument check comes first.
  auto no_channel = call("install_update");
  ASSERT_FALSE(no_channel);
  EXPECT_EQ(no_channel.error(),
            "invalid args `onEvent` for command `install_update`: command install_update missing required key onEvent");
}

TEST_F(UpdateCommandTest, ANewerReleaseIsDownloadedWithProgressAndInstalled) {
  auto checked = call("check_for_update");
  ASSERT_TRUE(checked) << checked.error();
  // Notes and date come from the manifest, while currentVersion comes from the updater's settings.
  EXPECT_EQ(checked->dump(),
            R"({"version":"0.2.0","currentVersion":"0.1.43","notes":"Fixes","date":"2026-05-01T12:30:05Z"})");

  CommandResult result;
  auto messages = install(&result);
  ASSERT_TRUE(result) << result.error();
  // downloaded is a running total: 10, then 10 + 20 = 30, then 30 + 30 = 60, which equals
  // contentLength. Finished carries no data.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          R"({"event":"Started","data":{"contentLength":60}})",
                          R"({"event":"Progress","data":{"chunkLength":10,"downloaded":10}})",
                          R"({"event":"Progress","data":{"chunkLength":20,"downloaded":30}})",
                          R"({"event":"Progress","data":{"chunkLength":30,"downloaded":60}})",
                          R"({"event":"Finished"})",
                      }));
  EXPECT_EQ(restarts, 1);
  // The file is named after the new version and must hold the pieces joined in order.
  EXPECT_EQ(read_file(home.root / "updates" / "quorvane-0.2.0.update"), archive);

  // A successful install uses up the pending update, so a second one needs a new check.
  auto again = call("install_update", {{"onEvent", "__CHANNEL__:2"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no pending update; call check_for_update first");
}

TEST_F(UpdateCommandTest, AFailedInstallLeavesNothingPending) {
  // Signed with the right key but over other bytes, so the failure lies in the mismatch and not in
  // an unknown key.
  manifest["platforms"][shell::updater::current_target()]["signature"] = key.sign("another archive");
  // The server was given a finished text during SetUp, so the changed manifest has to be set
  // again.
  server.set("/latest.json", {200, {manifest.dump()}, true, std::chrono::milliseconds(0)});
  ASSERT_TRUE(call("check_for_update"));
  CommandResult result;
  auto messages = install(&result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "signature verification failed");
  EXPECT_EQ(messages.back(), R"({"event":"Finished"})") << "the download finished before the check";
  // A rejected archive must neither restart the application nor stay on disk.
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(fs::exists(home.root / "updates" / "quorvane-0.2.0.update"));
  // The slot was emptied by the failed attempt too, so trying again stops before any download and
  // sends no message.
  EXPECT_EQ(install(&result).size(), 0u);
  EXPECT_EQ(result.error(), "no pending update; call check_for_update first");
}

TEST_F(UpdateCommandTest, ACheckThatFindsNothingEmptiesTheSlot) {
  // Fills the slot first, so that the next check has something to clear.
  ASSERT_TRUE(call("check_for_update")->is_object());
  // Equal to the running version and therefore not newer: the check succeeds with null and drops
  // the release found before.
  manifest["version"] = "0.1.43";
  server.set("/latest.json", {200, {manifest.dump()}, true, std::chrono::milliseconds(0)});
  EXPECT_EQ(call("check_for_update"), CommandResult(nlohmann::ordered_json(nullptr)));
  CommandResult result;
  install(&result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no pending update; call check_for_update first");

  // A failing check leaves the slot as it was.
  manifest["version"] = "0.2.0";
  server.set("/latest.json", {200, {manifest.dump()}, true, std::chrono::milliseconds(0)});
  ASSERT_TRUE(call("check_for_update")->is_object());
  // An unreadable manifest says nothing about releases, so the update found just before may still
  // be installed.
  server.set("/latest.json", {200, {"not json"}, true, std::chrono::milliseconds(0)});
  auto failed = call("check_for_update");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "invalid update manifest: not a JSON object");
  // Succeeds with the release from the last good check, without another look at the broken
  // manifest.
  install(&result);
  EXPECT_TRUE(result) << result.error();
}

// With no release manifest address there is nothing to compare against: the check says so
// instead of answering "no newer release".
TEST_F(UpdateCommandTest, ACheckWithoutAnUpdateAddressSaysChecksAreNotConfigured) {
  // Shows that the check works with an address, so the refusals below come from the address alone.
  ASSERT_TRUE(call("check_for_update")->is_object());
  // An absent address and an empty one are treated alike.
  for (const std::optional<std::string>& endpoint : {std::optional<std::string>(), std::optional<std::string>("")}) {
    context.updater = std::make_shared<shell::updater::Updater>(shell::updater::UpdaterSettings{
        endpoint, key.public_key(), "0.1.43", shell::updater::current_target(), home.root / "updates", std::chrono::seconds(10)});
    auto checked = call("check_for_update");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "update checks are not configured");
  }
}

}  // namespace
}  // namespace quorvane::desktop
