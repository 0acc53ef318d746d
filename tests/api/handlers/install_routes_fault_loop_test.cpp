// The fault loops of the routes that write a project's agent files: the agents' install route
// (install and re-install of each agent, with the project's adapter record), their uninstall route,
// and the native hook install route (install and uninstall for each agent, with the hook records
// that name it). The 1st, 2nd, ... change fails, of the files (the project's and the data folder's)
// or of the databases, only that one or every one from it on (a full disk). After each, once the
// next writer of the project has put back what a lasting fault kept the request from putting back,
// the files and the records hold what they held before or what the request without a fault leaves,
// as the answer says: 200 the whole change, any other answer none of it. The same request without a
// fault then succeeds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api/routes.h"
#include "app/state.h"
#include "core/project_file.h"
#include "core/project_lock.h"
#include "db/hook.h"
#include "db/project.h"
#include "db/project_import.h"
#include "integrations/leftovers.h"
#include "integrations/undo.h"
#include "support/fault_files.h"
#include "support/fault_vfs.h"
#include "support/file_tree.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::api::install_route_faults {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one state is made of: the project's files, the record of their first states, the records.
struct Place {
  testing::Tree files;
  testing::Tree originals;
  std::string records;
};

class InstallRoutesFaultLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.state->api_address.set({"127.0.0.1", 4321});
    app = routes::build_router(t.state);
    Response created = send("/api/v1/internal/project", json{{"name", "Alpha"}, {"goal_statement", "g"}});
    ASSERT_EQ(created.status, 201) << created.body;
    project = json::parse(created.body)["id"];
    fs::create_directories(root);
    {
      auto conn = t.state->db->lock();
      ASSERT_TRUE(db::project_import::create_repo_connection(*conn, project, root.string()));
    }
    // What a user already has in the folder.
    std::ofstream(root / ".gitignore") << "node_modules/\n";
    std::ofstream(root / ".mcp.json") << R"({"mcpServers": {"mine": {"command": "my-server"}}})";
    fs::create_directories(root / ".claude");
    std::ofstream(root / ".claude/settings.json") << R"({"model": "opus"})";
    fs::create_directories(root / ".codex");
    std::ofstream(root / ".codex/config.toml") << "model = \"o3\"\n";
    std::ofstream(root / "AGENTS.md") << "# Our agents\n";
    fs::create_directories(originals);
  }

  Response send(std::string path, const json& body) {
    Request request;
    request.method = "POST";
    request.full_path = std::move(path);
    request.headers.add("Host", "127.0.0.1:4321");
    request.headers.add("X-Quorvane-Local-Token", t.state->local_api_token);
    request.headers.add("Content-Type", "application/json");
    request.body = body.dump();
    return app(request);
  }

  std::string adapter() {
    auto conn = t.state->db->lock();
    return db::project::get_project(*conn, project)->agent_adapter_id;
  }
  void set_adapter(const std::string& id) {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->execute("UPDATE project SET agent_adapter_id = ?1 WHERE id = ?2", id, project));
  }

  // The loops compare states through `records` (what the request writes in the databases) and
  // bring them back through `set_records`.
  Place place(const std::function<std::string()>& records) {
    return Place{testing::tree_of(root), testing::tree_of(originals), records()};
  }
  void bring_back(const Place& to, const std::function<void(const std::string&)>& set_records) {
    testing::restore_tree(root, to.files);
    testing::restore_tree(originals, to.originals);
    fs::remove_all(home.app_data() / "undo");
    set_records(to.records);
  }
  static testing::Tree shape(const testing::Tree& tree) { return testing::in_any_order(testing::masked_tree(tree)); }

  // What the next writer of the project does first.
  void next_writer() {
    auto held = core::project_lock::lock(project);
    if (auto opened = core::project_file::Root::open(root)) integrations::leftovers::sweep(*opened, {});
    (void)integrations::undo::recover(project);
  }

  // Every loop of one request from `from`: file faults and, for a request that writes records,
  // database faults, transient and lasting.
  void every_fault(const std::function<Response()>& request, const Place& from, const Place& to,
                   const std::function<std::string()>& records,
                   const std::function<void(const std::string&)>& set_records) {
    const bool writes_records = from.records != to.records;
    auto check = [&](int status, const std::string& body) {
      const Place now = place(records);
      if (status == 200) {
        EXPECT_EQ(testing::differences(shape(now.files), shape(to.files)), "");
        EXPECT_EQ(now.records, to.records);
      } else {
        EXPECT_EQ(testing::differences(shape(now.files), shape(from.files)), "") << "after the answer " << body;
        EXPECT_EQ(now.records, from.records) << "after the answer " << body;
      }
    };
    auto again = [&] {
      Response retried = request();
      ASSERT_EQ(retried.status, 200) << "the request after the fault: " << retried.body;
      EXPECT_EQ(testing::differences(shape(testing::tree_of(root)), shape(to.files)), "");
      EXPECT_EQ(records(), to.records);
    };
    for (bool lasting : {false, true}) {
      SCOPED_TRACE(lasting ? "lasting faults" : "one fault");
      {
        SCOPED_TRACE("file changes");
        testing::FaultFiles faults;
        const int changes = testing::run_fault_loop(faults, 400, [&](int n) {
          bring_back(from, set_records);
          faults.arm({root, home.app_data()}, n,
                     lasting ? testing::FaultFiles::Mode::Persistent : testing::FaultFiles::Mode::Transient);
          Response answer = request();
          faults.disarm();
          next_writer();
          check(answer.status, answer.body);
          again();
        });
        EXPECT_GT(changes, 5);
      }
      if (writes_records) {
        SCOPED_TRACE("database writes");
        const int writes = testing::run_fault_loop(vfs, 200, [&](int n) {
          bring_back(from, set_records);
          vfs.arm(n, lasting ? testing::FaultVfs::Mode::Persistent : testing::FaultVfs::Mode::Transient);
          Response answer = request();
          vfs.disarm();
          next_writer();
          check(answer.status, answer.body);
          again();
        });
        EXPECT_GT(writes, 0);
      }
    }
  }

  testing::IsolatedHome home;
  // Before the state: its connections go through the database layer's faults.
  testing::FaultVfs vfs;
  testing::TestState t;
  std::function<Response(Request&)> app;
  std::string project;
  fs::path root = home.root / "repo";
  fs::path originals = home.app_data() / "originals";
};

TEST_F(InstallRoutesFaultLoopTest, TheAgentInstallRouteWritesFilesAndAdapterAllOrNothing) {
  const auto records = [&] { return adapter(); };
  const auto set_records = [&](const std::string& id) { set_adapter(id); };
  for (const char* agent : {"claude-code", "cursor", "codex"}) {
    SCOPED_TRACE(agent);
    const std::string route = std::string("/api/v1/internal/agents/") + agent + "/install";
    const auto request = [&] { return send(route, json{{"project_id", project}, {"approve_mcp", true}}); };
    const Place users = place(records);
    ASSERT_EQ(request().status, 200);
    const Place installed = place(records);
    ASSERT_NE(installed.records, users.records);
    // Installed at another port, while another agent was the project's adapter: the re-install
    // rewrites what names the port and records the agent again.
    t.state->mcp_port = 1111;
    ASSERT_EQ(request().status, 200);
    set_adapter("generic-mcp");
    const Place earlier = place(records);
    t.state->mcp_port = 0;
    {
      SCOPED_TRACE("install");
      every_fault(request, users, installed, records, set_records);
    }
    {
      SCOPED_TRACE("re-install");
      every_fault(request, earlier, installed, records, set_records);
    }
    {
      // The uninstall hands the user's files back and leaves the adapter as it was.
      SCOPED_TRACE("uninstall");
      const std::string uninstall_route = std::string("/api/v1/internal/agents/") + agent + "/uninstall";
      const auto uninstall = [&] { return send(uninstall_route, json{{"project_id", project}}); };
      bring_back(installed, set_records);
      ASSERT_EQ(uninstall().status, 200);
      const Place uninstalled = place(records);
      EXPECT_EQ(testing::differences(uninstalled.files, users.files), "");
      EXPECT_EQ(uninstalled.records, installed.records);
      every_fault(uninstall, installed, uninstalled, records, set_records);
    }
    bring_back(users, set_records);
  }
}

TEST_F(InstallRoutesFaultLoopTest, TheHookInstallRouteWritesFilesAndRecordsAllOrNothing) {
  // One record per agent, another for every agent.
  std::vector<std::string> hooks;
  for (const auto& [trigger, action] : {std::pair{"stop", "/opt/q/stop.sh"}, std::pair{"pre_tool_use", "/opt/q/guard.sh"}}) {
    Response created = send("/api/v1/internal/hook", json{{"project_id", project},
                                                          {"name", action},
                                                          {"trigger_event", trigger},
                                                          {"action", action}});
    ASSERT_EQ(created.status, 201) << created.body;
    hooks.push_back(json::parse(created.body)["id"]);
  }
  const auto records = [&] {
    auto conn = t.state->db->lock();
    json targets = json::array();
    for (const auto& id : hooks) targets.push_back(db::hook::get_hook(*conn, id)->install_targets);
    return targets.dump();
  };
  const auto set_records = [&](const std::string& text) {
    const json targets = json::parse(text);
    auto conn = t.state->db->lock();
    for (std::size_t i = 0; i < hooks.size(); ++i) {
      ASSERT_TRUE(db::hook::set_install_targets(*conn, hooks[i], targets[i].get<std::vector<std::string>>()));
    }
  };
  for (const char* agent : {"claude-code", "codex", "cursor", "gemini", "antigravity"}) {
    SCOPED_TRACE(agent);
    set_records(json::array({json::array({agent}), json::array({"claude-code", "codex", "cursor", "gemini", "antigravity"})}).dump());
    const auto install = [&] { return send("/api/v1/internal/hooks/install", json{{"agent_id", agent}, {"project_id", project}}); };
    const auto uninstall = [&] {
      return send("/api/v1/internal/hooks/uninstall", json{{"agent_id", agent}, {"project_id", project}});
    };
    const Place users = place(records);
    ASSERT_EQ(install().status, 200);
    const Place installed = place(records);
    ASSERT_NE(testing::differences(installed.files, users.files), "");
    ASSERT_EQ(uninstall().status, 200);
    const Place uninstalled = place(records);
    ASSERT_NE(uninstalled.records, installed.records);
    {
      SCOPED_TRACE("install");
      every_fault(install, users, installed, records, set_records);
    }
    {
      SCOPED_TRACE("uninstall");
      every_fault(uninstall, installed, uninstalled, records, set_records);
    }
    bring_back(users, set_records);
  }
}

}  // namespace
}  // namespace quorvane::api::install_route_faults
