/*
 * Calls the list, install, uninstall and reinstall handlers directly, with no router in front, on
 * a project whose root is a real folder under a temporary home. The fixture stores the project and
 * the repository connection that leads the handlers to that folder. The tests then compare the
 * answer with what an operation leaves behind: files on disk, the project's adapter, the manifest
 * in the home, the version history and the log. Handlers and helpers work on one shared state, so
 * the helpers hold a database guard only within their own scope and have dropped it before the
 * next handler runs.
 */
#include "api/handlers/agents.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "core/text_file.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/version.h"
#include "integrations/hook_templates.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

namespace quorvane::api::handlers::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every entry under `dir` (relative path) with a file's bytes, or "<dir>", "<link>", "<other>".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing folder gives an empty map, where the iterator below would throw. The deleted-root
  // case relies on this: empty before and empty after means that nothing created the folder again.
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // The entry's own type is read, without following links. A link to a folder is recorded as
    // "<link>" and the iterator does not go into it, so a tree it points to stays out of the map.
    const auto status = it->symlink_status();
    std::string value = "<other>";
    if (fs::is_symlink(status)) {
      value = "<link>";
    } else if (fs::is_directory(status)) {
      value = "<dir>";
    } else if (fs::is_regular_file(status)) {
      // Only regular files are opened. A named pipe stays "<other>", since opening one to read
      // would wait for a writer.
      value = *core::text_file::read_text(it->path());
      // The mode is part of the value, so a change of permissions shows even when the bytes are
      // equal: a 0444 file holding "x" becomes "x mode 444".
      value += fmt::format(" mode {:o}", static_cast<unsigned>(status.permissions()));
    }
    out[it->path().lexically_relative(dir).string()] = value;
  }
  return out;
}

// One project with a connected, empty root folder, and helpers that call a handler and read back
// what it stored. Tests that need a project without a connection create their own.
class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    auto conn = t.state->db->lock();
    project = *db::project::create_project(*conn, "Alpha", "goal");
    // The connection is what ties the project to `root`; a project without one is looked up in the
    // registry instead, as a later test shows.
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project.id, root.string()));
    t.state->api_address.set({"127.0.0.1", 4321});
  }
  Request post(const std::string& agent, const std::string& body) {
    Request request;
    request.method = "POST";
    // The router would take the agent's id from the path; with the handler called directly it has
    // to be put into the parameters by hand.
    request.params.emplace_back("id", agent);
    request.headers.add("Content-Type", "application/json");
    request.body = body;
    return request;
  }
  Response call(Response (*handler)(const app::StateHandle&, Request&), const std::string& agent, const std::string& project_id) {
    Request request = post(agent, json{{"project_id", project_id}}.dump());
    return handler(t.state, request);
  }
  json list_body() {
    // The request names no project: the list reports on the active one, which a test sets by
    // starting the watcher on it.
    Request request;
    request.method = "GET";
    Response response = list(t.state, request);
    EXPECT_EQ(response.status, 200);
    return json::parse(response.body);
  }
  std::string adapter_of(const std::string& id) {
    auto conn = t.state->db->lock();
    return db::project::get_project(*conn, id)->agent_adapter_id;
  }
  json manifest_projects() {
    auto text = core::text_file::read_text(home.home / ".quorvane" / "manifest.json");
    EXPECT_TRUE(text);
    return text ? json::parse(*text)["projects"] : json();
  }

  // Members are built in this order and destroyed in reverse: the isolated home exists before the
  // state is built and outlives it, and `root` is derived from the home's folder.
  testing::IsolatedHome home;
  testing::TestState t;
  // The space in the folder's name means that the path comparisons below also hold for a root with
  // a space in it.
  fs::path root = home.root.path() / "project root";
  db::project::Project project;
};

TEST_F(AgentsTest, ListWithoutAnActiveProjectNamesWhatToOpen) {
  const json body = list_body();
  ASSERT_EQ(body.size(), 3u);
  const char* names[] = {"Claude Code", "Codex", "Cursor"};
  const char* ids[] = {"claude-code", "codex", "cursor"};
  for (std::size_t i = 0; i < 3; ++i) {
    const json expected = {{"id", ids[i]},
                           {"name", names[i]},
                           {"detection",
                            {{"detected", false},
                             {"detected_paths", json::array()},
                             {"note", std::string("Open a project to detect ") + names[i]}}},
                           {"installed", false}};
    // Compared as parsed JSON, which ignores the order of keys; the raw text check after the loop
    // is what pins that order.
    EXPECT_EQ(body[i], expected);
  }
  // Keys in record order.
  Request again;
  EXPECT_TRUE(list(t.state, again).body.starts_with(R"([{"id":"claude-code","name":"Claude Code","detection":{"detected":false,"detected_paths":[],"note":)"));
}

// Claude Code reads the project's hook settings only from the folder it starts in; Codex finds its
// files from a sub-folder too: only Claude Code's install says where to start it.
TEST_F(AgentsTest, TheInstallSaysWhereAnAgentThatReadsOnlyItsStartFolderMustStart) {
  // Gives the first note that says where to start Claude Code, or an empty string when the report
  // has none, in which case the searches in it below fail.
  const auto starts_at_root = [](const Response& response) {
    const json report = json::parse(response.body);
    for (const auto& note : report["notes"]) {
      if (note.get<std::string>().starts_with("Start Claude Code in the project's root (")) return note.get<std::string>();
    }
    return std::string();
  };
  Response claude = call(install, "claude-code", project.id);
  ASSERT_EQ(claude.status, 200) << claude.body;
  const std::string note = starts_at_root(claude);
  // Either spelling of the root is accepted, since the temporary folder may itself be reached
  // through a link and the canonical path then differs from the one stored.
  EXPECT_TRUE(note.find("(" + root.string() + ")") != std::string::npos ||
              note.find("(" + fs::canonical(root).string() + ")") != std::string::npos)
      << claude.body;
  EXPECT_NE(note.find("a session started in a sub-folder gets no Quorvane context"), std::string::npos) << note;
  Response codex = call(install, "codex", project.id);
  ASSERT_EQ(codex.status, 200) << codex.body;
  // The whole answer is searched, so the advice may not turn up among Codex's warnings either.
  EXPECT_EQ(codex.body.find("project's root ("), std::string::npos) << codex.body;
}

TEST_F(AgentsTest, InstallRecordsTheAdapterRewritesTheManifestAndFillsTheDigest) {
  Response response = call(install, "codex", project.id);
  ASSERT_EQ(response.status, 200) << response.body;
  // The ordered JSON type keeps the keys as the answer wrote them; the plain type sorts them by
  // name and could not show their order.
  const auto report = nlohmann::ordered_json::parse(response.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "files_written", "gitignore_updated", "warnings", "notes"}));
  EXPECT_EQ(report["agent_id"], "codex");
  EXPECT_EQ(report["files_written"][0], (root / ".codex/config.toml").string());
  EXPECT_EQ(adapter_of(project.id), "codex");

  const json projects = manifest_projects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["adapter_hint"], "codex");

  const auto envelope = json::parse(*core::text_file::read_text(root / ".quorvane/hooks/codex-session-start.json"));
  // The install fills the envelope with the project's real digest, so its heading ends in this
  // project's name, "Alpha"; the three escaped bytes are a UTF-8 em dash.
  EXPECT_TRUE(envelope["hookSpecificOutput"]["additionalContext"].get<std::string>().starts_with(
      "# Quorvane Project Ground Truth \xE2\x80\x94 Alpha"));
  const auto config = core::text_file::read_text(root / ".codex/config.toml");
  EXPECT_NE(config->find("url = \"http://127.0.0.1:" + std::to_string(uint16_t(t.state->mcp_port)) + "/mcp\""),
            std::string::npos);

  // The active project's list shows it installed.
  ASSERT_TRUE(t.state->watcher_manager->start(project.id, root, t.state->change_tx));
  // With the watcher started, this project is the active one, so detection looks in its root.
  // Index 1 is Codex and index 0 is Claude Code, the order the first test fixes.
  const json body = list_body();
  EXPECT_EQ(body[1]["installed"], true);
  EXPECT_EQ(body[1]["detection"]["detected_paths"], json::array({(root / ".codex").string()}));
  EXPECT_EQ(body[0]["installed"], false);

  // Uninstall answers its report and leaves the adapter as it was.
  Response removed = call(uninstall, "codex", project.id);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(json::parse(removed.body)["gitignore_cleaned"], true);
  EXPECT_EQ(adapter_of(project.id), "codex");
  EXPECT_EQ(list_body()[1]["installed"], false);

  // Reinstall is install under another name.
  Response again = call(reinstall, "cursor", project.id);
  // Cursor was not installed here before, so a reinstall does not need an earlier install, and it
  // records the adapter just as an install does.
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(adapter_of(project.id), "cursor");
}

// The project's history keeps each install and each uninstall that removed something, naming the
// agent; a failed install or an uninstall of an agent never installed leaves no line.
TEST_F(AgentsTest, InstallsAndUninstallsAreInTheProjectsHistory) {
  // Turns each event into one line, with "-" for an absent value. An install has only a new value
  // and an uninstall only an old one, so removing Codex reads "update agent_uninstall codex -> -
  // by user".
  auto history = [&] {
    auto conn = t.state->version_db.lock();
    auto events = db::version::get_events(*conn, "project", project.id, -1);
    EXPECT_TRUE(events) << events.error();
    std::vector<std::string> lines;
    for (const auto& e : events ? *events : std::vector<db::version::SpecEvent>{}) {
      lines.push_back(fmt::format("{} {} {} -> {} by {}", e.event_type, e.field_changed.value_or("-"),
                                  e.old_value.value_or("-"), e.new_value.value_or("-"), e.actor));
    }
    // The events arrive newest first; reversed, they can be compared in the order of the calls
    // below.
    std::reverse(lines.begin(), lines.end());
    return lines;
  };
  ASSERT_EQ(call(uninstall, "cursor", project.id).status, 200);  // nothing of Cursor's there
  ASSERT_EQ(call(install, "codex", project.id).status, 200);
  ASSERT_EQ(call(install, "claude-code", project.id).status, 200);
  ASSERT_EQ(call(uninstall, "codex", project.id).status, 200);
  // A plain file in place of the `.cursor` folder makes the installer fail, which gives the 500
  // whose absence from the history is checked next.
  std::ofstream(root / ".cursor") << "a file where the folder should be";
  EXPECT_EQ(call(install, "cursor", project.id).status, 500);
  EXPECT_EQ(history(), (std::vector<std::string>{"update agent_install - -> codex by user",
                                                 "update agent_install - -> claude-code by user",
                                                 "update agent_uninstall codex -> - by user"}));
}

TEST_F(AgentsTest, RefusalsComeInOrderAndChangeNothing) {
  struct Case {
    Response (*handler)(const app::StateHandle&, Request&);
    std::string agent;
    std::string project_id;
    int status;
    std::string message;
  };
  // In the first case both the agent and the project are wrong and the answer names the agent, so
  // the agent is checked first. The capital C also shows that ids are matched with case.
  const Case cases[] = {
      {install, "Claude-Code", "nope", 404, "unknown agent: Claude-Code"},
      {uninstall, "Claude-Code", project.id, 404, "unknown agent: Claude-Code"},
      {reinstall, "claude-code", "nope", 404, "project not found: nope"},
      {uninstall, "cursor", "nope", 404, "project not found: nope"},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Response response = call(c.handler, c.agent, c.project_id);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(json::parse(response.body)["error"]["message"], c.message);
  }
  // One line for each route's refusals: the second uninstall refusal in the same window is only
  // counted, so a flood of refusals cannot fill the log.
  EXPECT_EQ(logs.find("install").size(), 1u);
  EXPECT_EQ(logs.find("uninstall").size(), 1u);
  EXPECT_EQ(logs.find("reinstall").size(), 1u);
  EXPECT_TRUE(fs::is_empty(root));
  // "generic-mcp" is the adapter of a project in which no install has succeeded; the tests use it
  // to show that a refusal or a failure recorded nothing.
  EXPECT_EQ(adapter_of(project.id), "generic-mcp");

  // The body is valid JSON but lacks `project_id`, so it is refused with 422 before there is a
  // project to look up.
  Request bad = post("codex", R"({"project":"x"})");
  EXPECT_EQ(install(t.state, bad).status, 422);
}

TEST_F(AgentsTest, ProjectsWithoutRepositoryResolveThroughTheRegistry) {
  // The lambda is called on the spot and returns a copy of the project, so its database guard is
  // gone before the install below runs.
  auto conn_project = [&] {
    auto conn = t.state->db->lock();
    return *db::project::create_project(*conn, "Beta", "goal");
  }();
  Response missing = call(install, "cursor", conn_project.id);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"]["message"], "registry entry not found for project: " + conn_project.id);

  const fs::path registry_root = home.root.path() / "registered";
  fs::create_directories(registry_root);
  {
    auto registry = t.state->registry_db->lock();
    ASSERT_TRUE(registry->exec("INSERT OR IGNORE INTO account (id, email) VALUES ('acct', 'a@example.com')"));
    // The registry row names an account, so that account is inserted first. The path stored here
    // is the one the next install must use as the root.
    ASSERT_TRUE(registry->execute("INSERT INTO project_registry (id, name, path, account_id) VALUES (?1, ?2, ?3, 'acct')",
                                  conn_project.id, "Beta", registry_root.string()));
  }
  Response installed = call(install, "cursor", conn_project.id);
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_TRUE(fs::exists(registry_root / ".cursor/mcp.json"));

  // A state without a registry database gives a different answer from a registry that lacks the
  // project: 500 here, 404 above.
  testing::TestState no_registry(false);
  auto lone = [&] {
    auto conn = no_registry.state->db->lock();
    return *db::project::create_project(*conn, "Lone", "goal");
  }();
  Request request = post("cursor", json{{"project_id", lone.id}}.dump());
  Response unavailable = install(no_registry.state, request);
  EXPECT_EQ(unavailable.status, 500);
  EXPECT_EQ(json::parse(unavailable.body)["error"]["message"],
            "no repo_connection for project and registry database is unavailable");
}

// The adapter and the manifest may be written only once the installer has succeeded. Here
// `.claude` is a file, the install stops with an io error, and neither of the two has been
// touched.
TEST_F(AgentsTest, AnInstallerFailureLeavesAdapterAndManifestAlone) {
  std::ofstream(root / ".claude") << "a file where the folder should be";
  Response response = call(install, "claude-code", project.id);
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(json::parse(response.body)["error"]["message"].get<std::string>().starts_with("io error at "))
      << response.body;
  EXPECT_EQ(adapter_of(project.id), "generic-mcp");
  EXPECT_FALSE(fs::exists(home.home / ".quorvane" / "manifest.json"));
}

// Files in the project that an install must not touch answer a clear 400 and stay as they were;
// a project folder that is gone answers 404 and is not created again. Nothing hangs on a pipe.
TEST_F(AgentsTest, InstallsRefuseTargetsTheyMustNotTouch) {
  const fs::path outside = home.root.path() / "outside";
  fs::create_directories(outside);
  // The linked folder holds a settings file that an install could merge into, so following the
  // link would change these bytes and show in the last comparison.
  std::ofstream(outside / "settings.json") << "{}";
  const auto outside_before = snapshot(outside);
  // `prepare` spoils a fresh, empty root. `status` and `message_start` are what install must
  // answer; uninstall must give the same answer only where the status is 404.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* agent;
    int status;
    std::string message_start;
  };
  const Case cases[] = {
      {"pipe named .mcp.json", [&] { ASSERT_EQ(::mkfifo((root / ".mcp.json").c_str(), 0600), 0); }, "claude-code", 400,
       "refusing to use \"" + (root / ".mcp.json").string() + "\": it is a named pipe, not a regular file"},
      {".claude linked out of the project", [&] { fs::create_directory_symlink(outside, root / ".claude"); },
       "claude-code", 400, "refusing to use \"" + (root / ".claude/settings.json").string() + "\": "},
      {"read-only config", [&] {
         fs::create_directories(root / ".codex");
         std::ofstream(root / ".codex/config.toml") << "model = \"x\"\n";
         ASSERT_EQ(::chmod((root / ".codex/config.toml").c_str(), 0444), 0);
       }, "codex", 400, "refusing to use \"" + (root / ".codex/config.toml").string() + "\": the file is read-only"},
      {"folder deleted", [&] { fs::remove_all(root); }, "cursor", 404, "project root not accessible: " + root.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root whatever the one before left. Removing a linked
    // `.claude` removes the link and not the folder it points to.
    fs::remove_all(root);
    fs::create_directories(root);
    c.prepare();
    // Taken after `prepare`, so the pipe, the link or the read-only file belongs to the state that
    // both handlers must leave as it is.
    const auto before = snapshot(root);
    for (auto handler : {install, uninstall}) {
      Response response = call(handler, c.agent, project.id);
      if (handler == uninstall && c.status == 400) {
        // An uninstall passes over what it may not read (with a warning) and has nothing to write.
        EXPECT_EQ(response.status, 200) << response.body;
        // Skips only the status and message checks for this handler; the snapshot after the loop
        // still shows that the uninstall changed nothing.
        continue;
      }
      EXPECT_EQ(response.status, c.status) << response.body;
      const std::string message = json::parse(response.body)["error"]["message"];
      EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    }
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(adapter_of(project.id), "generic-mcp");
  }
  // This depends on the deleted folder being the last case: each earlier one leaves a root behind,
  // and a case added after it would too.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(snapshot(outside), outside_before);
}

}  // namespace
}  // namespace quorvane::api::handlers::agents
