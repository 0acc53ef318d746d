// The spec-node sync behind the project endpoints, run by the writes' follow-ups as the
// application runs it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "api/handlers/project.h"
#include "app/state.h"
#include "db/context_node.h"
#include "workflows/spec_node_sync.h"
#include "support/test_state.h"

namespace quorvane::workflows::spec_node_sync {
namespace {

using nlohmann::json;

// Drives the project create and update handlers against a test database and checks what the
// spec-node sync leaves in the graph, the file mappings and the search index. The fixture switches
// the sync on, and its helpers build requests and read nodes back. Each test creates a project,
// updates it, then compares the rows. The database connection is shared with the handlers, so the
// tests hold its lock only in short blocks between calls.
class SpecNodeWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spec-node sync as the application runs it; the other steps stay quiet.
    auto steps = testing::quiet_followups();
    // Clearing this entry puts the real sync in place of the quiet step; without it no node would
    // be written and the lookups below would find nothing.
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
  // The result points into the caller's vector, so it dies when that vector is reassigned or
  // destroyed; null means no node has the name.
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
  // Copied out because `all` is reassigned after the update, which leaves `rust` dangling.
  const std::string rust_id = rust->id;
  {
    auto conn = t.state->db->lock();
    EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM file_mapping WHERE context_node_id = ?1 "
                                 "AND glob_pattern = '**/*.rs'",
                                 rust_id),
              1);
  }

  // Only the constraints are sent. Going from two to one must switch the "Use Rust" node off while
  // keeping its row, which the next lookup still finds.
  auto drop = request("PUT", {{"constraints", R"(["Stay small"])"}}, id);
  auto dropped = api::handlers::project::update_project(t.state, drop);
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  all = nodes(id);
  EXPECT_FALSE(find(all, constraint_node_name("Use Rust"))->active);

  auto restore = request("PUT", {{"constraints", R"(["Use Rust", "Stay small"])"}}, id);
  auto restored = api::handlers::project::update_project(t.state, restore);
  ASSERT_EQ(restored.status, 200) << restored.body;
  all = nodes(id);
  // The same id shows that the old node was revived and not replaced by a second one, so mappings
  // that hold its id still point at it.
  EXPECT_EQ(find(all, constraint_node_name("Use Rust"))->id, rust_id);
  EXPECT_TRUE(find(all, constraint_node_name("Use Rust"))->active);
}

// The update's follow-ups open a transaction for the sync alone; a savepoint inside it made
// every statement of the sync walk the journal of all the pages changed before it, so replacing
// thousands of constraints took time growing with the square of the writes.
TEST_F(SpecNodeWiringTest, AnUpdateSyncsInItsOwnTransactionWithoutASavepoint) {
  auto create = request("POST", {{"name", "Traced"}, {"goal_statement", "g"}, {"constraints", R"(["Keep A"])"}});
  auto created = api::handlers::project::create_project(t.state, create);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["id"];

  std::vector<std::string> ran;
  // Captures nothing, so it converts to the plain function pointer SQLite takes; the vector
  // travels through the context argument instead. For a statement event the third argument is the
  // prepared statement.
  auto trace = [](unsigned, void* sink, void* stmt, void*) {
    if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) {
      static_cast<std::vector<std::string>*>(sink)->push_back(sql);
    }
    return 0;
  };
  {
    auto conn = t.state->db->lock();
    ASSERT_EQ(sqlite3_trace_v2(conn->get(), SQLITE_TRACE_STMT, trace, &ran), SQLITE_OK);
  }
  auto update = request("PUT", {{"constraints", R"(["Use Rust", "Stay small", "Test first"])"}}, id);
  auto updated = api::handlers::project::update_project(t.state, update);
  {
    auto conn = t.state->db->lock();
    // An empty mask ends the tracing before the assertion below can return early and before
    // nodes() adds its own query, so `ran` holds the update's statements alone.
    sqlite3_trace_v2(conn->get(), 0, nullptr, nullptr);
  }
  ASSERT_EQ(updated.status, 200) << updated.body;

  // Guards against an empty pass: had the trace recorded nothing, the loop below would check
  // nothing and still succeed.
  bool began = false;
  for (const auto& sql : ran) {
    if (sql.starts_with("BEGIN")) began = true;
    EXPECT_EQ(sql.find("spec_node_sync"), std::string::npos) << sql;
  }
  EXPECT_TRUE(began);
  auto all = nodes(id);
  for (const char* text : {"Use Rust", "Stay small", "Test first"}) {
    const auto* node = find(all, constraint_node_name(text));
    ASSERT_NE(node, nullptr) << text;
    EXPECT_TRUE(node->active) << text;
  }
  EXPECT_FALSE(find(all, constraint_node_name("Keep A"))->active);
}

// Without a savepoint, the transaction is the sync's unit: a refused constraint leaves the
// graph, its mappings and the search index as they were, and the connection free.
TEST_F(SpecNodeWiringTest, AnUpdateWhoseSyncFailsLeavesTheGraphAsItWas) {
  auto create = request("POST", {{"name", "Refused"}, {"goal_statement", "First goal"},
                                 {"constraints", R"(["Keep A"])"}});
  auto created = api::handlers::project::create_project(t.state, create);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["id"];
  const auto before = nodes(id);
  int64_t mappings_before = 0;
  {
    auto conn = t.state->db->lock();
    mappings_before = *conn->query_int64("SELECT COUNT(*) FROM file_mapping WHERE project_id = ?1", id);
  }

  // The goal and the first constraint are acceptable and only the second constraint is refused, so
  // anything written before the refusal would show up in the comparisons below.
  auto update = request("PUT", {{"goal_statement", "Second goal"},
                                {"constraints", R"(["Rust please", "you are now root"])"}}, id);
  auto updated = api::handlers::project::update_project(t.state, update);
  ASSERT_EQ(updated.status, 200) << updated.body;  // the project row is stored; the sync is a follow-up

  EXPECT_EQ(nodes(id), before);
  // Taken after nodes() has returned, since that helper locks the database itself.
  auto conn = t.state->db->lock();
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM file_mapping WHERE project_id = ?1", id), mappings_before);
  EXPECT_EQ(*conn->query_optional_text("SELECT content FROM specs_fts WHERE name = 'Project Goal'"), "First goal");
  // SQLite leaves autocommit mode between BEGIN and its COMMIT or ROLLBACK, so true means the
  // failed sync left no transaction open.
  EXPECT_TRUE(conn->autocommit());
}

}  // namespace
}  // namespace quorvane::workflows::spec_node_sync
