// The agents' files in a user's project over the routes that install into them and take the
// install out again (/hooks/install and /hooks/uninstall for the five agents, /agents/{id}/...
// for the three installers): what the user had comes back byte for byte, an operation that
// removes nothing writes nothing, and a file an install cannot merge into is refused by name
// before anything is written.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/routes.h"
#include "app/state.h"
#include "db/hook.h"
#include "db/project_import.h"
#include "support/git_repo.h"
#include "support/test_state.h"

namespace quorvane::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kHookAgents[] = {"claude-code", "codex", "cursor", "gemini", "antigravity"};
constexpr const char* kInstallerAgents[] = {"claude-code", "codex", "cursor"};

// Every regular file under `dir` (relative path) with its bytes and modification time.
struct Entry {
  std::string bytes;
  fs::file_time_type modified;
  bool operator==(const Entry&) const = default;
};

std::map<std::string, Entry> files_under(const fs::path& dir) {
  std::map<std::string, Entry> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    out[it->path().lexically_relative(dir).string()] = Entry{bytes.str(), fs::last_write_time(it->path())};
  }
  return out;
}

std::vector<std::string> folders_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class AgentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set({"127.0.0.1", 4321});
    app = routes::build_router(t.state);
    project = json::parse(send("POST", "/api/v1/internal/project", json{{"name", "Alpha"}, {"goal_statement", "g"}}).body)["id"];
    auto conn = t.state->db->lock();
    ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project, root().string()));
  }

  fs::path root() const { return repo.path(); }

  Response send(std::string method, std::string path, json body) {
    Request request;
    request.method = std::move(method);
    request.full_path = std::move(path);
    request.headers.add("Host", "127.0.0.1:4321");
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    request.headers.add("Content-Type", "application/json");
    request.body = body.dump();
    return app(request);
  }
  Response hooks(const std::string& agent, bool uninstall) {
    return send("POST", std::string("/api/v1/internal/hooks/") + (uninstall ? "uninstall" : "install"),
                json{{"agent_id", agent}, {"project_id", project}});
  }
  Response agents(const std::string& agent, bool uninstall, bool approve = false) {
    json body{{"project_id", project}};
    if (approve) body["approve_mcp"] = true;
    return send("POST", "/api/v1/internal/agents/" + agent + (uninstall ? "/uninstall" : "/install"), body);
  }
  void put(const std::string& relative, const std::string& bytes) const { repo.write(relative, bytes); }
  void record_for_every_agent() {
    Response created = send("POST", "/api/v1/internal/hook",
                            json{{"project_id", project}, {"name", "guard"}, {"trigger_event", "pre_tool_use"},
                                 {"action", "/opt/q/guard.sh"}, {"active", true}});
    ASSERT_EQ(created.status, 201) << created.body;
    auto conn = t.state->db->lock();
    const std::string id = json::parse(created.body)["id"];
    ASSERT_TRUE(db::hook::set_install_targets(*conn, id,
                                              {"claude-code", "codex", "cursor", "gemini", "antigravity"}));
  }
  std::string git_status() const {
    const std::string command = "cd '" + root().string() + "' && git status --porcelain --untracked-files=all 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
    return out;
  }
  // Every file an hour old, so that a rewrite shows in its time whatever the clock's grain.
  void age_files() const {
    for (const auto& [relative, entry] : files_under(root())) {
      fs::last_write_time(root() / relative, entry.modified - std::chrono::hours(1));
    }
  }
  // Every file of `before` holds its bytes again; any other file is a backup a malformed file
  // was set aside to ("<file>.quorvane-backup-<stamp>", holding that file's bytes); the folders
  // are the same.
  void expect_given_back(const std::map<std::string, Entry>& before, const std::vector<std::string>& folders) const {
    const auto after = files_under(root());
    for (const auto& [relative, entry] : before) {
      ASSERT_TRUE(after.contains(relative)) << relative;
      EXPECT_EQ(after.at(relative).bytes, entry.bytes) << relative;
    }
    for (const auto& [relative, entry] : after) {
      if (before.contains(relative)) continue;
      const auto backup = relative.find(".quorvane-backup-");
      ASSERT_NE(backup, std::string::npos) << relative << " was left behind";
      const std::string of = relative.substr(0, backup);
      ASSERT_TRUE(before.contains(of)) << relative;
      EXPECT_EQ(entry.bytes, before.at(of).bytes) << relative;
    }
    EXPECT_EQ(folders_under(root()), folders);
  }
  static std::string message_of(const Response& response) {
    return json::parse(response.body)["error"]["message"].get<std::string>();
  }

  testing::TestState t;
  testing::GitRepo repo;
  App app;
  std::string project;
};

// The user's own files as they might be committed: unsorted keys, four-space indents, CR LF, no
// final line end, a Codex opt-out, a Cursor hooks file without "version".
const std::map<std::string, std::string> kUsersFiles = {
    {".claude/settings.json", "{\n    \"permissions\": {\"allow\": [\"Bash\"]},\n    \"env\": {\"A\": \"1\"}\n}"},
    {".gemini/settings.json", "{\r\n  \"theme\": \"dark\",\r\n  \"model\": {\"name\": \"x\"}\r\n}\r\n"},
    {".codex/hooks.json", "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"echo bye\"}]}]}}\n"},
    {".codex/config.toml", "model = \"o3\"\n\n\n\n[features]\nhooks = false\n"},
    {".cursor/hooks.json", "{\"hooks\": {\"stop\": [{\"command\": \"echo\"}]}, \"x\": 1}\n"},
    {".mcp.json", "{\"mcpServers\": {\"other\": {\"command\": \"x\"}}}"},
    {"AGENTS.md", "# Notes\r\n\r\nKeep it short.\r\n\r\n\r\n"},
    {".gitignore", "node_modules/\r\n*.log"},
};

// Every uninstall route over a folder where nothing is installed: not one file is rewritten,
// git sees no change, and no file's time moves.
TEST_F(AgentFilesTest, UninstallsWithNothingInstalledWriteNothing) {
  for (const auto& [relative, bytes] : kUsersFiles) put(relative, bytes);
  repo.commit("the user's files");
  record_for_every_agent();
  age_files();
  const auto before = files_under(root());
  ASSERT_EQ(git_status(), "");

  for (const char* agent : kHookAgents) {
    Response response = hooks(agent, true);
    EXPECT_EQ(response.status, 200) << agent << ": " << response.body;
  }
  for (const char* agent : kInstallerAgents) {
    Response response = agents(agent, true);
    ASSERT_EQ(response.status, 200) << agent << ": " << response.body;
    EXPECT_EQ(json::parse(response.body)["files_modified"], json::array()) << agent;
  }
  EXPECT_EQ(git_status(), "");
  const auto after = files_under(root());
  for (const auto& [relative, entry] : before) {
    ASSERT_TRUE(after.contains(relative)) << relative;
    EXPECT_EQ(after.at(relative).bytes, entry.bytes) << relative;
    EXPECT_TRUE(after.at(relative).modified == entry.modified) << relative << " was rewritten";
  }
  EXPECT_EQ(after.size(), before.size());
}

// Install and uninstall of each agent, over each route, on the user's own files: every file they
// had comes back with its own bytes, and nothing the install made is left.
TEST_F(AgentFilesTest, InstallThenUninstallGivesTheUsersBytesBack) {
  record_for_every_agent();
  struct Case {
    std::string label;
    std::map<std::string, std::string> files;
  };
  const std::vector<Case> cases = {
      {"committed settings", kUsersFiles},
      {"byte order mark and lone CR",
       {{"AGENTS.md", "\xEF\xBB\xBF# Notes\rmore\r"}, {".codex/config.toml", "a = 1\r\r[tui]\rx = 2\r"},
        {".gitignore", "\xEF\xBB\xBF" "dist/\r"}}},
      {"no final line end",
       {{".cursor/hooks.json", "{\"version\": 1, \"hooks\": {}}"}, {".codex/config.toml", "[features]\nweb_search = true"},
        {".claude/settings.local.json", "{\"permissions\": {\"deny\": [\"Read\"]}}"}}},
  };
  for (const auto& c : cases) {
    for (const auto& [relative, bytes] : c.files) put(relative, bytes);
    const auto before = files_under(root());
    const auto folders = folders_under(root());
    for (const char* agent : kHookAgents) {
      SCOPED_TRACE(c.label + ", hooks route, " + agent);
      ASSERT_EQ(hooks(agent, false).status, 200);
      Response removed = hooks(agent, true);
      ASSERT_EQ(removed.status, 200) << removed.body;
      expect_given_back(before, folders);
    }
    for (const char* agent : kInstallerAgents) {
      SCOPED_TRACE(c.label + ", agents route, " + agent);
      Response installed = agents(agent, false, /*approve=*/true);
      ASSERT_EQ(installed.status, 200) << installed.body;
      ASSERT_EQ(agents(agent, true).status, 200);
      expect_given_back(before, folders);
    }
    for (const auto& [relative, entry] : files_under(root())) fs::remove(root() / relative);
  }
}

// The user's Codex opt-out: the install turns the hooks on and says so, the uninstall puts the
// user's line back.
TEST_F(AgentFilesTest, TheCodexOptOutIsToldAndGivenBack) {
  const std::string config = "[features]\nhooks = false  # not in this repo\nweb_search = true\n";
  put(".codex/config.toml", config);
  Response installed = agents("codex", false);
  ASSERT_EQ(installed.status, 200) << installed.body;
  const json warnings = json::parse(installed.body)["warnings"];
  ASSERT_EQ(warnings.size(), 1u) << warnings;
  EXPECT_EQ(warnings[0],
            "Codex's hooks were turned off in .codex/config.toml (`hooks = false  # not in this repo` under [features]); "
            "the install turned them on (`hooks = true`), since Quorvane's hooks need them. Uninstalling puts your "
            "setting back");
  ASSERT_EQ(agents("codex", true).status, 200);
  std::ifstream in(root() / ".codex/config.toml", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), config);
}

// An install over a file it cannot merge into: 400 naming the file and what to do, and not one
// file written (no token file, no .gitignore line, no envelope). A file that is not JSON at all
// is set aside as a backup, with a warning, as the rule for malformed configuration says.
TEST_F(AgentFilesTest, AFileTheInstallCannotMergeIsRefusedByNameBeforeAnyWrite) {
  struct Case {
    std::string agent;
    std::string file;
    std::string bytes;
    bool approve;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"claude-code", ".claude/settings.json", "[]", false, "its root is not a JSON object"},
      {"cursor", ".cursor/hooks.json", "[]", false, "its root is not a JSON object"},
      {"claude-code", ".claude/settings.local.json", "{\n  // mine\n  \"env\": {}\n}", true, "it is not JSON ("},
      {"codex", ".codex/hooks.json", "{\"hooks\": {\"PreToolUse\": 1}}", false,
       "its \"hooks.PreToolUse\" member is not a JSON array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    put(c.file, c.bytes);
    const auto before = files_under(root());
    Response response = agents(c.agent, false, c.approve);
    ASSERT_EQ(response.status, 400) << response.body;
    const std::string message = message_of(response);
    EXPECT_TRUE(message.starts_with("refusing to use \"" + (root() / c.file).string() + "\": " + c.problem)) << message;
    EXPECT_TRUE(message.ends_with("; fix the file or move it aside, then install again")) << message;
    EXPECT_EQ(files_under(root()), before);
    fs::remove(root() / c.file);
  }

  put(".claude/settings.json", "{\n  // mine\n}");
  Response set_aside = agents("claude-code", false);
  ASSERT_EQ(set_aside.status, 200) << set_aside.body;
  const json warnings = json::parse(set_aside.body)["warnings"];
  ASSERT_EQ(warnings.size(), 1u) << warnings;
  EXPECT_TRUE(warnings[0].get<std::string>().starts_with((root() / ".claude/settings.json").string() +
                                                         " was malformed; backed up to "))
      << warnings;
}

}  // namespace
}  // namespace quorvane::api
