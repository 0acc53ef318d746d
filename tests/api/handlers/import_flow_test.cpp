// The whole import on a real source tree: a copy of this repository's own sources (src/, ui/
// without its installed packages, scripts/, README.md, CMakeLists.txt) is connected, scanned,
// accepted as a whole and applied; then the agents' routes serve what was imported.
#include <gtest/gtest.h>

#include "api/handlers/import_fixture.h"
#include "db/file_mapping.h"
#include "support/build_paths.h"

namespace quorvane::api::handlers::project_import {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ImportFlowTest : public testing::ImportRoutesTest {
 protected:
  // Copies src and scripts whole but ui entry by entry, so that its top-level node_modules and
  // dist can be left out. The fs calls throw when a source is missing or a target file already
  // exists, so the target must not hold these files yet.
  void copy_sources(const fs::path& to) {
    const fs::path from = quorvane::testing::source_root();
    fs::create_directories(to);
    for (const char* dir : {"src", "scripts"}) fs::copy(from / dir, to / dir, fs::copy_options::recursive);
    for (const char* file : {"README.md", "CMakeLists.txt"}) fs::copy_file(from / file, to / file);
    fs::create_directories(to / "ui");
    for (const auto& entry : fs::directory_iterator(from / "ui")) {
      if (entry.path().filename() == "node_modules" || entry.path().filename() == "dist") continue;
      fs::copy(entry.path(), to / "ui" / entry.path().filename(), fs::copy_options::recursive);
    }
  }
};

TEST_F(ImportFlowTest, ConnectScanAcceptAllApplyThenAgentsReceiveTheImportedContext) {
  copy_sources(repo_dir());
  json scanned = connect_and_scan(project, repo_dir());
  const std::string scan_id = scanned["scan_id"];
  json found = items(scan_id);
  ASSERT_GT(found.size(), 3u);
  // Counts the items that must end as nodes: a tech_stack item is accepted like the rest but
  // yields no node. Five items with one tech_stack among them give four.
  std::size_t nodes_expected = 0;
  for (const auto& item : found) {
    accept(item["id"]);
    if (item["category"] != "tech_stack") ++nodes_expected;
  }
  auto applied = apply(project, scan_id);
  ASSERT_EQ(applied.status, 200) << applied.body;
  json result = body_of(applied);
  // Only the sum is fixed, because an accepted item may create a node or update one that is
  // already there.
  EXPECT_EQ(result["nodes_created"].get<std::size_t>() + result["nodes_updated"].get<std::size_t>(), nodes_expected)
      << applied.body;
  EXPECT_EQ(result["nodes_skipped"], 0) << applied.body;
  EXPECT_EQ(repo_connection(project)["scan_status"], "complete");

  const std::string file = "ui/src/main.tsx";
  std::string node_id;
  std::string content;
  {
    // The lock ends with this block, before the requests below are sent, so the id and the content
    // are copied out to outlive it.
    auto conn = t.state->db->lock();
    auto governing = db::file_mapping::resolve_file_to_nodes(*conn, project, file);
    ASSERT_TRUE(governing);
    ASSERT_FALSE(governing->empty()) << "the entry point became a mapped node";
    node_id = governing->front().id;
    content = governing->front().content;
  }

  auto resolved = send("GET", "/api/v1/mcp/context-resolve?scope=file:" + file);
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_NE(resolved.body.find(node_id), std::string::npos) << resolved.body;

  auto hook = post("/hook/pre-tool-use", {{"agent_session_id", "agent-flow"},
                                          {"project_id", project},
                                          {"tool", "Edit"},
                                          {"target", file}});
  ASSERT_EQ(hook.status, 200) << hook.body;
  // The hook must hand the agent the node's whole content, not just its id as checked for the
  // resolve route.
  EXPECT_NE(body_of(hook)["context"].get<std::string>().find(content), std::string::npos) << hook.body;
}

}  // namespace
}  // namespace quorvane::api::handlers::project_import
