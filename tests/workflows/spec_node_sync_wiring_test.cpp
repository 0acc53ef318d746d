// The spec-node sync behind the project endpoints, run by the writes' follow-ups as the
// application runs it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/handlers/project.h"
#include "app/state.h"
#include "db/context_node.h"
#include "workflows/spec_node_sync.h"
#include "support/test_state.h"

namespace quorvane::workflows::spec_node_sync {
namespace {

using nlohmann::json;

class SpecNodeWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spec-node sync as the application runs it; the other steps stay quiet.
    auto steps = testing::quiet_followups();
    steps.sync_spec_nodes = nullptr;
    t.set_followups(std::move(steps));
  }

  api::Request request(std::string method, const json& body, const std::string& id = "") {
    api::Request r;
    r.method = std::move(method);
    r.headers.add("Content-Type", "application/json");
    r.body = body.dump();
    if (!id.empty()) r.params.emplace_back("id", id);
    return r;
  }
  std::vector<db::context_node::ContextNode> nodes(const std::string& project_id) {
    auto conn = t.state->db->lock();
    return *db::context_node::list_context_nodes(*conn, project_id);
  }
  const db::context_node::ContextNode* find(const std::vector<db::context_node::ContextNode>& all,
                                            const std::string& name) {
    for (const auto& n : all) {
      if (n.name == name) return &n;
    }
    return nullptr;
  }

  testing::TestState t;
};

TEST_F(SpecNodeWiringTest, ProjectCreateAndUpdateKeepTheSpecNodes) {
  auto create = request("POST", {{"name", "Wired"}, {"goal_statement", "Ship the store"},
                                 {"constraints", R"(["Use Rust", "Stay small"])"}});
  auto created = api::handlers::project::create_project(t.state, create);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["id"];
  auto all = nodes(id);
  ASSERT_NE(find(all, "Project Goal"), nullptr);
  EXPECT_EQ(find(all, "Project Goal")->content, "Ship the store");
  const auto* rust = find(all, constraint_node_name("Use Rust"));
  ASSERT_NE(rust, nullptr);
  const std::string rust_id = rust->id;
  {
    auto conn = t.state->db->lock();
    EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM file_mapping WHERE context_node_id = ?1 "
                                 "AND glob_pattern = '**/*.rs'",
                                 rust_id),
              1);
  }

  auto drop = request("PUT", {{"constraints", R"(["Stay small"])"}}, id);
  auto dropped = api::handlers::project::update_project(t.state, drop);
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  all = nodes(id);
  EXPECT_FALSE(find(all, constraint_node_name("Use Rust"))->active);

  auto restore = request("PUT", {{"constraints", R"(["Use Rust", "Stay small"])"}}, id);
  auto restored = api::handlers::project::update_project(t.state, restore);
  ASSERT_EQ(restored.status, 200) << restored.body;
  all = nodes(id);
  EXPECT_EQ(find(all, constraint_node_name("Use Rust"))->id, rust_id);
  EXPECT_TRUE(find(all, constraint_node_name("Use Rust"))->active);
}

}  // namespace
}  // namespace quorvane::workflows::spec_node_sync
