// A pre-tool-use hook over a project of 100,000 file mappings: answered from the project's graph
// copy, whose compiled pattern sets hold every pattern (none left to the rule one by one), and
// exactly as the glob rule decides.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/handlers/runtime_fixture.h"
#include "context_engine/graph_snapshot.h"
#include "db/file_mapping.h"
#include "fmt/format.h"

namespace quorvane::api::handlers {
namespace {

std::string scale_pattern(std::mt19937& random) {
  const std::string pkg = "pkg" + std::to_string(random() % 300);
  const std::string mod = "mod" + std::to_string(random() % 40);
  const char* exts[] = {".ts", ".rs", ".md", ".config.ts"};
  const std::string ext = exts[random() % 4];
  switch (random() % 9) {
    case 0: return "packages/" + pkg + "/src/" + mod + "/file" + std::to_string(random() % 20) + ext;
    case 1: return "packages/" + pkg + "/**";
    case 2: return "packages/" + pkg + "/src/**/*" + ext;
    case 3: return "**/" + mod + "/**/*" + ext;
    case 4: return "apps/*/src/" + mod + "/**";
    case 5: return "packages\\" + pkg + "\\*\\" + mod + "\\*";
    case 6: return "packages/*/" + mod + "*/index" + ext;
    case 7: return "docs/**/guide" + std::to_string(random() % 20) + ".md";
    default: return "packages/" + pkg + "/src/" + mod + "/**/test/*";
  }
}

std::string scale_path(std::mt19937& random) {
  std::string path = std::string(random() % 4 == 0 ? "apps/app" : "packages/pkg") + std::to_string(random() % 300);
  for (int depth = static_cast<int>(random() % 4); depth > 0; --depth) {
    path += random() % 3 == 0 ? "/src" : "/mod" + std::to_string(random() % 40);
  }
  const char* leaves[] = {"/index.ts", "/file3.rs", "/test/x.md", "/guide7.md", "/file11.config.ts"};
  return path + leaves[random() % 5];
}

// The node names of a hook's context, in order.
std::vector<std::string> headings(const std::string& context) {
  std::vector<std::string> names;
  for (std::size_t at = context.find("### "); at != std::string::npos; at = context.find("### ", at + 4)) {
    names.push_back(context.substr(at + 4, context.find('\n', at) - at - 4));
  }
  return names;
}

class HookScaleTest : public testing::RuntimeRoutesTest {};

TEST_F(HookScaleTest, AHookOverAHundredThousandMappingsAnswersFromCompiledSetsAsTheRuleDoes) {
  std::vector<std::string> nodes;
  for (int i = 0; i < 300; ++i) {
    nodes.push_back(node(project, "Node " + std::to_string(i), "rule", "feature", "s" + std::to_string(i), "r").id);
  }
  std::mt19937 random(100000);
  {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("BEGIN"));
    auto insert = conn->prepare(
        "INSERT OR IGNORE INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert);
    // A pattern may come up twice for one node; such a repeat adds nothing.
    for (int i = 0, stored = 0; stored < 100000; ++i) {
      insert->reset();
      ASSERT_TRUE(insert->bind_all("m" + std::to_string(i), project, scale_pattern(random), nodes[random() % 300]));
      ASSERT_TRUE(insert->run());
      stored += conn->changes();
    }
    ASSERT_TRUE(conn->exec("COMMIT"));
    ASSERT_EQ(*conn->query_int64("SELECT COUNT(*) FROM file_mapping"), 100000);
  }
  start_session(project);
  context_engine::graph_snapshot::wait_for_builds();
  {
    auto conn = t.state->db->lock();
    auto snapshot = context_engine::graph_snapshot::current_snapshot(*conn, project);
    ASSERT_TRUE(snapshot);
    const auto stats = snapshot->matcher_stats();
    EXPECT_EQ(stats.one_by_one, 0u);
    EXPECT_GT(stats.sets, 100u);
  }

  std::size_t matched = 0;
  for (int i = 0; i < 15; ++i) {
    const std::string path = scale_path(random);
    std::vector<std::string> expected;
    {
      auto conn = t.state->db->lock();
      auto governing = db::file_mapping::resolve_file_to_nodes(*conn, project, path);  // the rule, one by one
      ASSERT_TRUE(governing);
      for (const auto& n : *governing) expected.push_back(n.name);
    }
    matched += expected.size();
    auto answer = pre_tool_use(start_session(project), path);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(headings(body_of(answer)["context"]), expected) << path;
  }
  EXPECT_GT(matched, 15u);
  auto conn = t.state->db->lock();
  auto snapshot = context_engine::graph_snapshot::current_snapshot(*conn, project);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->matcher_stats().runtime_fallbacks, 0u);
}


// An import writes hundreds of nodes and mappings per transaction. Hooks of that project keep
// answering from its graph copy, brought up to date from the journal, and never miss what
// committed before they began.
TEST_F(HookScaleTest, HooksDuringBulkWritesOfTheirProjectAnswerTheCommittedStateFromTheCopy) {
  const auto base = node(project, "Base", "rule", "feature", "base", "b");
  map(project, "src/**", base.id);
  start_session(project);
  context_engine::graph_snapshot::wait_for_builds();

  // One import batch: `count` nodes, each with its own mapping "bulk/{round}/{k}/**".
  auto write_batch = [&](int round, int count) {
    auto conn = t.state->db->lock();
    ASSERT_TRUE(conn->exec("BEGIN"));
    for (int k = 0; k < count; ++k) {
      auto made = db::context_node::create_context_node(
          *conn, {.project_id = project, .name = fmt::format("Bulk {}-{}", round, k), .type = "rule",
                  .scope_level = "feature", .scope_name = fmt::format("bulk-{}-{}", round, k), .content = "bulk"});
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(db::file_mapping::create_file_mapping(*conn, project, fmt::format("bulk/{}/{}/**", round, k), made->id));
    }
    ASSERT_TRUE(conn->exec("COMMIT"));
  };

  // A batch of 1,200 changes reaches the copy on the hook's own read, not through a new read of
  // the whole graph (which would leave no overlay).
  write_batch(0, 600);
  auto answer = pre_tool_use(start_session(project), "bulk/0/599/a.rs");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(headings(body_of(answer)["context"]), std::vector<std::string>{"Bulk 0-599"});
  {
    auto conn = t.state->db->lock();
    auto held = context_engine::graph_snapshot::held_snapshot(*conn, project);
    ASSERT_TRUE(held);
    EXPECT_GE(held->overlay_size(), 1200u);
  }

  // Batches committed while hooks run: each hook hands over the newest batch committed before
  // it began.
  constexpr int kRounds = 8;
  std::atomic<int> committed{1};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 1; round < kRounds && !::testing::Test::HasFailure(); ++round) {
      write_batch(round, 300);
      committed = round + 1;
    }
    done = true;
  });
  for (int i = 0; !done.load() || i == 0; ++i) {
    const int newest = committed.load() - 1;
    const int k = i % 300;
    auto during = pre_tool_use(start_session(project), fmt::format("bulk/{}/{}/x.rs", newest, k));
    ASSERT_EQ(during.status, 200) << during.body;
    EXPECT_EQ(headings(body_of(during)["context"]), std::vector<std::string>{fmt::format("Bulk {}-{}", newest, k)})
        << "round " << newest;
    if (::testing::Test::HasFailure()) break;
  }
  writer.join();
}

}  // namespace
}  // namespace quorvane::api::handlers
