// The hook install and uninstall routes as a client meets them, against a project whose root is
// a temporary folder: what is answered, what lands on disk, and what is left alone.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "app/state.h"
#include "core/project_lock.h"
#include "db/hook.h"
#include "db/project_import.h"
#include "support/test_state.h"

namespace quorvane::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test its own state, router and project, with a real folder as the project's root.
// Requests go through the router, while hook targets, origin flags and files are set or read
// directly.
class HookInstallRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set({"127.0.0.1", 4321});
    app = routes::build_router(t.state);
    // The project is made through its own route, so the router has to be built first. Its id is
    // needed by connect below.
    project = json::parse(send("POST", "/api/v1/internal/project", json{{"name", "Alpha"}, {"goal_statement", "g"}}).body)["id"];
    root = t.dir / "repo";
    fs::create_directories(root);
    connect(root);
  }

  void connect(const fs::path& path) {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project, path.string()));
  }

  Response send(std::string method, std::string path, std::optional<json> body = std::nullopt) {
    Request request;
    request.method = std::move(method);
    auto question = path.find('?');
    // Splits at the first question mark: /hooks/install?dry_run=true gives a path ending in
    // /install and the query dry_run=true. The query is copied before the path is cut, because the
    // cut drops it.
    if (question != std::string::npos) {
      request.query = path.substr(question + 1);
      path.resize(question);
    }
    request.full_path = std::move(path);
    // The host must agree with the address given to the state in SetUp.
    request.headers.add("Host", "127.0.0.1:4321");
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();
    }
    return app(request);
  }

  // The query is appended as it stands, so callers include the question mark. Install and
  // uninstall take the same body and differ only in the last part of the path.
  Response install(const std::string& agent, const std::string& query = "", bool uninstall = false) {
    return send("POST", std::string("/api/v1/internal/hooks/") + (uninstall ? "uninstall" : "install") + query,
                json{{"agent_id", agent}, {"project_id", project}});
  }

  // A record of the project, named for the agents given.
  std::string hook(const std::string& trigger, const std::string& action, std::vector<std::string> targets,
                   bool active = true) {
    // The action doubles as the record's name, which keeps the tests short.
    Response created = send("POST", "/api/v1/internal/hook",
                            json{{"project_id", project}, {"name", action}, {"trigger_event", trigger},
                                 {"action", action}, {"active", active}});
    EXPECT_EQ(created.status, 201) << created.body;
    std::string id = json::parse(created.body)["id"];
    // The targets are stored directly, after the request has come back, so the lock is not held
    // while the route needs the database.
    auto conn = t.state->db->lock();
    EXPECT_TRUE(db::hook::set_install_targets(*conn, id, targets));
    return id;
  }
  // Marks the record as a system one by SQL, since uninstall must treat such records differently.
  void make_system(const std::string& id) {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("UPDATE hook SET system_origin = 1 WHERE id = ?1", id));
  }
  // The id must belong to a stored hook, because the result is used without a check.
  std::vector<std::string> targets_of(const std::string& id) {
    auto conn = t.state->db->lock();
    return db::hook::get_hook(*conn, id)->install_targets;
  }

  // Replaces the whole file and makes missing folders. The stream is a temporary that closes at
  // the end of its statement, so the text is on disk before the next request.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << text;
  }
  // Answers nullopt for a file that cannot be opened, which keeps a missing file distinct from an
  // empty one.
  std::optional<std::string> read(const std::string& relative) {
    std::ifstream in(root / relative, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  // The order of a directory listing is not fixed, so comparing it with a list is only sound for a
  // single entry.
  std::vector<std::string> folder(const std::string& relative) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / relative)) names.push_back(entry.path().filename());
    return names;
  }
  // Only for JSON error bodies; a plain-text refusal would fail to parse here.
  static std::string message_of(const Response& response) {
    return json::parse(response.body)["error"]["message"].get<std::string>();
  }

  testing::TestState t;
  App app;
  std::string project;
  fs::path root;
};

// Gemini CLI reads the project's hook settings only from the folder it starts in: its install
// says to start it at the project's root; another agent's says nothing of it.
TEST_F(HookInstallRoutesTest, GeminisInstallSaysToStartItAtTheProjectsRoot) {
  Response gemini = install("gemini");
  ASSERT_EQ(gemini.status, 200) << gemini.body;
  std::string said;
  const json report = json::parse(gemini.body);
  for (const auto& note : report["notes"]) {
    if (note.get<std::string>().starts_with("Start Gemini CLI in the project's root (")) said = note.get<std::string>();
  }
  // Either spelling of the root is accepted, because the temporary folder may itself be reached
  // through a link.
  EXPECT_TRUE(said.find("(" + root.string() + ")") != std::string::npos ||
              said.find("(" + fs::canonical(root).string() + ")") != std::string::npos)
      << gemini.body;
  EXPECT_NE(said.find("a session started in a sub-folder gets no Quorvane context"), std::string::npos) << said;
  Response cursor = install("cursor");
  ASSERT_EQ(cursor.status, 200) << cursor.body;
  EXPECT_EQ(cursor.body.find("project's root ("), std::string::npos) << cursor.body;
}

TEST_F(HookInstallRoutesTest, DryRunAnswersTheProposalAndWritesNothing) {
  hook("pre_shell_execution", "/opt/q/guard.sh", {"claude-code"});
  Response response = install("claude-code", "?dry_run=true");
  ASSERT_EQ(response.status, 200) << response.body;
  // Parsed with the ordered type, since the order of the members is checked too.
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(response.body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dry_run", "agent_id", "file_path", "format", "merged_content", "warnings",
                                            "commit_viable", "best_effort", "notes"}));
  EXPECT_EQ(body["dry_run"], true);
  EXPECT_EQ(body["agent_id"], "claude-code");
  // Only the root is made canonical. The settings file does not exist in a dry run, and
  // fs::canonical fails on a missing path.
  EXPECT_EQ(body["file_path"], (fs::canonical(root) / ".claude/settings.json").string());
  EXPECT_EQ(body["format"], "json");
  // merged_content is a string holding JSON, so it is parsed a second time. The record's
  // pre_shell_execution event comes out under PreToolUse.
  EXPECT_EQ(json::parse(body["merged_content"].get<std::string>())["hooks"]["PreToolUse"][0]["hooks"][0]["command"],
            "/opt/q/guard.sh");
  EXPECT_EQ(body["warnings"], nlohmann::ordered_json::array());
  EXPECT_EQ(body["commit_viable"], true);
  EXPECT_EQ(body["best_effort"], false);
  // Not even the agent's folder may appear.
  EXPECT_FALSE(fs::exists(root / ".claude"));
}

TEST_F(HookInstallRoutesTest, InstallWritesExactlyTheProposalAndAgainChangesNothing) {
  // One record names both agents and the next only Codex, so each install has something to pick
  // out.
  hook("pre_shell_execution", "/opt/q/guard.sh", {"claude-code", "codex"});
  hook("stop", "/opt/q/stop.sh", {"codex"});
  write(".claude/settings.json", R"({"env": {"A": "1"}})");
  Response first = install("claude-code");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string merged = json::parse(first.body)["merged_content"];
  // Compared as text, not as parsed JSON: the file must hold the very bytes that were answered.
  EXPECT_EQ(read(".claude/settings.json"), merged);
  EXPECT_EQ(json::parse(merged)["env"], (json{{"A", "1"}}));
  EXPECT_EQ(folder(".claude"), std::vector<std::string>{"settings.json"});  // no temporary file left
  // This install reads its own earlier output. An equal body shows that it replaces its entries
  // and does not add them again.
  Response second = install("claude-code");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(read(".claude/settings.json"), merged);

  // Codex: records naming it only, into .codex/hooks.json; the block an earlier version wrote
  // inline into config.toml goes, and the user's config stays as it was.
  write(".codex/config.toml", "model = \"x\"\n[features]\nweb_search = true\n\n# quorvane:start\n[[hooks.Stop]]\n"
                              "[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"/old.sh\"\n# quorvane:end\n");
  Response codex = install("codex");
  ASSERT_EQ(codex.status, 200) << codex.body;
  EXPECT_EQ(json::parse(codex.body)["format"], "json");
  // The block goes from its start marker through its end marker, while the text before it stays to
  // the byte, including the blank line.
  EXPECT_EQ(read(".codex/config.toml"), "model = \"x\"\n[features]\nweb_search = true\n\n");
  const json codex_hooks = json::parse(*read(".codex/hooks.json"));
  // The first Stop entry is the record's command; the old /old.sh is not carried over.
  EXPECT_EQ(codex_hooks["hooks"]["Stop"][0]["hooks"][0]["command"], "/opt/q/stop.sh");
}

TEST_F(HookInstallRoutesTest, AUserEntryRunningTheSameCommandBlocksTheWrite) {
  hook("pre_tool_use", "/opt/q/guard.sh", {"claude-code"});
  // The user's command is wrapped in quotes and the record's is not, yet both run the same script
  // and count as a collision. The entry has no _quorvane member, unlike the installed one in
  // TargetsItMustNotTouchAreRefused, so it is taken for the user's.
  const std::string user =
      json{{"hooks", {{"PreToolUse", {{{"hooks", {{{"type", "command"}, {"command", "\"/opt/q/guard.sh\""}}}}}}}}}}.dump();
  write(".claude/settings.json", user);
  Response response = install("claude-code");
  ASSERT_EQ(response.status, 200) << response.body;
  json body = json::parse(response.body);
  // A collision is not an error: the status stays 200, and this flag tells the client that nothing
  // was written.
  EXPECT_EQ(body["commit_viable"], false);
  EXPECT_EQ(body["warnings"],
            json::array({"user-authored entry collides with Quorvane command: PreToolUse: \"/opt/q/guard.sh\""}));
  EXPECT_EQ(read(".claude/settings.json"), user);

  // Formats without JSON entries are never checked.
  write("AGENTS.md", "/opt/q/guard.sh\n");
  EXPECT_EQ(json::parse(install("antigravity").body)["warnings"], json::array());

  // With the user's entry gone, the same record installs, so it was the collision alone that
  // blocked it.
  write(".claude/settings.json", "{}");
  EXPECT_EQ(json::parse(install("claude-code").body)["commit_viable"], true);
  EXPECT_NE(read(".claude/settings.json")->find("/opt/q/guard.sh"), std::string::npos);
}

TEST_F(HookInstallRoutesTest, RefusalsLeaveEverythingAsItWas) {
  hook("stop", "/opt/q/stop.sh", {"claude-code", "codex", "antigravity"});
  struct Case {
    std::string label;
    // A callable, so that each request runs inside the loop, next to its label, and not while the
    // table is being built.
    std::function<Response()> call;
    int status;
    std::string message_start;  // of the error message, or of a plain-text refusal
  };
  // Each target is broken in its own way: invalid JSON, an end marker without a start, and a start
  // marker without an end. Merging into any of them would mean guessing which text is the user's.
  write(".claude/settings.json", "{\"hooks\": {,}");
  write(".codex/config.toml", "a = 1\n# quorvane:end\n");
  write("AGENTS.md", "<!-- quorvane:start -->\n");
  const std::vector<Case> cases = {
      {"agent in another case", [&] { return install("Codex"); }, 400, "unknown agent_id 'Codex'"},
      {"agent with a blank", [&] { return install(" cursor"); }, 400, "unknown agent_id ' cursor'"},
      {"unknown project",
       [&] { return send("POST", "/api/v1/internal/hooks/install", json{{"agent_id", "codex"}, {"project_id", "nope"}}); },
       404, "project not found: nope"},
      {"target not JSON", [&] { return install("claude-code"); }, 400, "parse existing CC settings JSON: "},
      {"stray end marker", [&] { return install("codex"); }, 400, "Codex config has unmatched '# quorvane:end' fence"},
      {"unterminated block on uninstall", [&] { return install("antigravity", "", true); }, 400,
       "Antigravity AGENTS.md has unterminated"},
      {"dry_run not a boolean", [&] { return install("codex", "?dry_run=yes"); }, 400,
       "Failed to deserialize query string: "},
      {"agent missing",
       [&] { return send("POST", "/api/v1/internal/hooks/install", json{{"project_id", project}}); }, 422,
       "Failed to deserialize the JSON body into the target type: missing field `agent_id`"},
  };
  for (const auto& c : cases) {
    Response response = c.call();
    EXPECT_EQ(response.status, c.status) << c.label << ": " << response.body;
    // Refusals come in two shapes: JSON with an error message, or plain text when the query or
    // body cannot be decoded. The opening brace tells them apart.
    std::string text = response.status >= 400 && response.body.starts_with("{") ? message_of(response) : response.body;
    EXPECT_TRUE(text.starts_with(c.message_start)) << c.label << ": " << text;
  }
  EXPECT_EQ(read(".claude/settings.json"), "{\"hooks\": {,}");
  EXPECT_EQ(read(".codex/config.toml"), "a = 1\n# quorvane:end\n");
  EXPECT_EQ(read("AGENTS.md"), "<!-- quorvane:start -->\n");
  // The refused uninstall must not have taken antigravity off the record. The project has this one
  // hook, so the first entry is the right one.
  EXPECT_EQ(targets_of(json::parse(send("GET", "/api/v1/internal/project/" + project + "/hooks").body)["data"][0]["id"]),
            (std::vector<std::string>{"claude-code", "codex", "antigravity"}));
}

// Targets the endpoint must not touch are refused with a clear 400 and stay exactly as they were;
// a pipe answers at once instead of hanging the request.
TEST_F(HookInstallRoutesTest, TargetsItMustNotTouchAreRefused) {
  hook("stop", "/opt/q/stop.sh", {"claude-code", "cursor", "gemini", "antigravity", "codex"});
  const fs::path outside = t.dir / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "settings.json") << "{\"mine\": 1}";
  // The object and its hundred arrays make 101 levels, above the limit of 64. The brackets
  // balance, so depth is the only thing wrong with it.
  const std::string deep = "{\"x\": " + std::string(100, '[') + std::string(100, ']') + "}";

  ASSERT_EQ(::mkfifo((root / "AGENTS.md").c_str(), 0600), 0);
  // The file outside bears the name the Gemini install would write, so following the link would
  // overwrite it.
  fs::create_directory_symlink(outside, root / ".gemini");
  write(".cursor/hooks.json", "[1, 2]");
  write(".claude/settings.json", deep);
  // Holds an installed entry, so that uninstall too would have something to change here.
  const std::string codex_hooks = R"({"hooks":{"Stop":[{"_quorvane":true,"hooks":[{"type":"command","command":"/o"}]}]}})";
  write(".codex/hooks.json", codex_hooks);
  // Replacing a file by renaming another over it needs write permission on the folder only, so the
  // file's own mode would not stop such a write; the route has to look at it.
  ASSERT_EQ(::chmod((root / ".codex/hooks.json").c_str(), 0444), 0);

  struct Case {
    std::string agent;
    std::string message_start;
  };
  // The messages name the resolved path, so the expected texts are built from the canonical root.
  const std::string real = fs::canonical(root).string();
  const std::vector<Case> cases = {
      {"antigravity", "refusing to use \"" + real + "/AGENTS.md\": it is a named pipe, not a regular file"},
      {"gemini", "refusing to use \"" + real + "/.gemini/settings.json\": \"" + real + "/.gemini\" links to "},
      {"cursor", "refusing to rewrite Cursor hooks JSON: its root is not an object"},
      {"claude-code", "parse existing CC settings JSON: JSON nested deeper than 64 levels"},
      {"codex", "refusing to use \"" + real + "/.codex/hooks.json\": the file is read-only"},
  };
  for (const auto& c : cases) {
    // Uninstall rewrites the same files, so it has to refuse them with the same message.
    for (bool uninstall : {false, true}) {
      Response response = install(c.agent, "", uninstall);
      EXPECT_EQ(response.status, 400) << c.agent << ": " << response.body;
      EXPECT_TRUE(message_of(response).starts_with(c.message_start)) << c.agent << ": " << message_of(response);
    }
  }
  // Still a pipe, so it was not replaced by a regular file either.
  EXPECT_TRUE(fs::is_fifo(root / "AGENTS.md"));
  EXPECT_EQ(read(".cursor/hooks.json"), "[1, 2]");
  EXPECT_EQ(read(".claude/settings.json"), deep);
  EXPECT_EQ(read(".codex/hooks.json"), codex_hooks);
  std::ifstream kept(outside / "settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"mine\": 1}");
  // One entry means that no temporary or extra file was left behind the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// The file is read, merged and written while the project's lock is held: while another writer
// holds it, the request waits and writes nothing.
TEST_F(HookInstallRoutesTest, TheWriteWaitsForTheProjectsLock) {
  hook("stop", "/opt/q/stop.sh", {"gemini"});
  auto held = core::project_lock::lock(project);
  // Written by the request's thread and read by the test's, hence atomic.
  std::atomic<bool> answered{false};
  // Needs its own thread: the call blocks until the lock is released, and this thread is the one
  // holding it.
  std::thread request([&] {
    EXPECT_EQ(install("gemini").status, 200);
    answered = true;
  });
  // Gives a request that ignored the lock enough time to answer or to create the folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered);
  EXPECT_FALSE(fs::exists(root / ".gemini"));
  // Must come before the join, which would otherwise wait forever for a request that waits for
  // this lock.
  held.unlock();
  request.join();
  EXPECT_TRUE(fs::exists(root / ".gemini/settings.json"));
}

TEST_F(HookInstallRoutesTest, AProjectWhoseFolderHasGoneIsNotFound) {
  // The connection is still recorded, and only the folder is missing.
  fs::remove_all(root);
  Response response = install("gemini");
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(message_of(response).starts_with("project root not accessible: " + root.string() + " (")) << response.body;
  // The install must not bring the folder back in order to write into it.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(HookInstallRoutesTest, TheRootIsResolvedThroughLinks) {
  // The oldest repository connection wins; here it is the only one, reached through a link.
  fs::path real = t.dir / "real";
  fs::create_directories(real);
  // The recorded path stays the same, but the name has to be free before a link can take its
  // place.
  fs::remove_all(root);
  fs::create_directory_symlink(real, root);
  hook("stop", "/opt/q/stop.sh", {"gemini"});
  Response response = install("gemini");
  ASSERT_EQ(response.status, 200) << response.body;
  // The answer names the folder behind the link, not the path that was recorded.
  EXPECT_EQ(json::parse(response.body)["file_path"], (fs::canonical(real) / ".gemini/settings.json").string());
  EXPECT_TRUE(fs::exists(real / ".gemini/settings.json"));
}

TEST_F(HookInstallRoutesTest, UninstallRemovesOursKeepsTheUsersAndForgetsTheAgent) {
  // Cursor is listed twice on purpose: install must render the hook once, and uninstall must
  // remove both mentions.
  const std::string active = hook("pre_tool_use", "/opt/q/a.sh", {"cursor", "gemini", "cursor"});
  // An inactive record is not rendered, but it still names the agent and has to forget it on
  // uninstall.
  const std::string inactive = hook("stop", "/opt/q/b.sh", {"gemini", "cursor"}, false);
  const std::string system = hook("session_start", "/opt/q/c.sh", {"cursor"});
  // A system record is installed like the others, yet keeps its targets when the agent is
  // uninstalled.
  make_system(system);
  const std::string unrelated = hook("stop", "/opt/q/d.sh", {"gemini"});
  write(".cursor/hooks.json", R"({"version": 1, "hooks": {"stop": [{"command": "./mine.sh"}]}})");

  ASSERT_EQ(install("cursor").status, 200);
  json installed = json::parse(*read(".cursor/hooks.json"));
  EXPECT_EQ(installed["hooks"]["preToolUse"].size(), 1u);
  EXPECT_EQ(installed["hooks"]["sessionStart"][0]["command"], "/opt/q/c.sh");
  // Holds if there is no stop list or if it has a single entry, the user's own. A second entry
  // would mean that the inactive record had been rendered.
  EXPECT_FALSE(installed["hooks"].contains("stop") && installed["hooks"]["stop"].size() > 1);
  EXPECT_EQ(targets_of(active), (std::vector<std::string>{"cursor", "gemini", "cursor"}));  // install changes no record

  Response removed = install("cursor", "", true);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(json::parse(removed.body)["warnings"], json::array());
  // The file is back to the user's content: the lists that held only installed entries are gone,
  // not left empty.
  EXPECT_EQ(json::parse(*read(".cursor/hooks.json")),
            (json{{"version", 1}, {"hooks", {{"stop", json::array({json{{"command", "./mine.sh"}}})}}}}));
  EXPECT_EQ(targets_of(active), std::vector<std::string>{"gemini"});
  EXPECT_EQ(targets_of(inactive), std::vector<std::string>{"gemini"});
  EXPECT_EQ(targets_of(system), std::vector<std::string>{"cursor"});
  EXPECT_EQ(targets_of(unrelated), std::vector<std::string>{"gemini"});

  // No Gemini file: a dry run or an uninstall writes nothing and forgets nothing.
  EXPECT_EQ(install("gemini", "?dry_run=false", true).status, 200);
  EXPECT_FALSE(fs::exists(root / ".gemini"));
  EXPECT_EQ(targets_of(unrelated), std::vector<std::string>{"gemini"});
}

TEST_F(HookInstallRoutesTest, NothingToRenderIntoNoFileCreatesNothing) {
  // The only record is inactive, so there is nothing to render.
  hook("stop", "/opt/q/b.sh", {"claude-code"}, false);
  Response response = install("claude-code");
  ASSERT_EQ(response.status, 200) << response.body;
  // The proposal is still answered, as an empty hooks object, but no file is made just to hold it.
  EXPECT_EQ(json::parse(response.body)["merged_content"], "{\n  \"hooks\": {}\n}");
  EXPECT_FALSE(fs::exists(root / ".claude"));
}

TEST_F(HookInstallRoutesTest, StepsBlockComesAndGoesWithTheFile) {
  hook("pre_compact", "/opt/q/any.sh", {"antigravity"});
  Response installed = install("antigravity");
  ASSERT_EQ(installed.status, 200) << installed.body;
  // Claude Code's install answers false here; the steps written for Antigravity are marked as best
  // effort.
  EXPECT_EQ(json::parse(installed.body)["best_effort"], true);
  EXPECT_EQ(json::parse(installed.body)["format"], "markdown");
  // The file did not exist before, so the block is all it contains.
  EXPECT_TRUE(read("AGENTS.md")->starts_with("<!-- quorvane:start -->\n"));

  Response removed = install("antigravity", "", true);
  ASSERT_EQ(removed.status, 200) << removed.body;
  json body = json::parse(removed.body);
  // Taking the block out leaves no text, so the file is deleted and not kept empty. The answer
  // still names its path.
  EXPECT_EQ(body["merged_content"], "");
  EXPECT_EQ(body["file_path"], (fs::canonical(root) / "AGENTS.md").string());
  EXPECT_FALSE(fs::exists(root / "AGENTS.md"));
}

}  // namespace
}  // namespace quorvane::api
