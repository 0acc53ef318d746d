/*
 * Tests which pointers a query yields: first the context nodes that the text search finds, then
 * the topology nodes whose source file falls under a file mapping of those nodes. The searchable
 * nodes, mappings and topology rows a test needs are written before resolve_context_pointers is
 * called. Each reference names its graph, "spec" or "code", which tells the two parts apart.
 */
#include "context_engine/resolver_pointers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "db/search.h"

namespace quorvane::context_engine::resolver_pointers {
namespace {

class ResolverPointersTest : public testing::GraphTest {
 protected:
  // Stores the node and enters it in the search index, since resolving starts from a text search.
  // Every node made here is a spec in the same scope, so only name and content set them apart.
  db::context_node::ContextNode indexed(const std::string& name, const std::string& content) {
    auto n = node(name, "p1", "feature", "auth-login", "spec", content);
    EXPECT_TRUE(db::search::index_entity(conn, "context_node", n.id));
    return n;
  }
  void topology(const std::string& id, const std::string& kind, const std::string& name,
                const std::optional<std::string>& file) {
    ASSERT_TRUE(conn.execute("INSERT INTO topology_node (id, project_id, kind, name, source_file) "
                             "VALUES (?1, 'p1', ?2, ?3, ?4)",
                             id, kind, name, file));
  }
  std::vector<std::string> refs_of(const std::vector<NodeRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.graph + ":" + r.name);
    return out;
  }
};

TEST_F(ResolverPointersTest, SpecPointersThenEachGovernedTopologyNodeOnce) {
  auto login = indexed("login spec", "\n  login flow " + std::string(300, 'x'));
  auto session = indexed("session spec", "login session handling");
  indexed("unmapped", "login without files");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/*.ts", session.id));
  // Both mappings cover src/auth/login.ts, so t1 and t2 are governed twice and must still appear
  // once. Billing lies outside both globs and a node without a file cannot match one: three specs
  // plus two code nodes give the five below.
  topology("t1", "module", "auth", "src/auth/login.ts");
  topology("t2", "function", "check", "src/auth/login.ts");
  topology("t3", "module", "billing", "src/billing.ts");
  topology("t4", "module", "fileless", std::nullopt);

  auto refs = resolve_context_pointers(conn, "p1", "login");
  ASSERT_TRUE(refs) << refs.error();
  ASSERT_EQ(refs->size(), 5u);
  const auto code = refs_of(std::vector<NodeRef>(refs->begin() + 3, refs->end()));
  EXPECT_EQ(code, (std::vector<std::string>{"code:check", "code:auth"}));  // kind, then name
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*refs)[i].graph, "spec");
    ASSERT_TRUE((*refs)[i].score);
  }
  EXPECT_GE(*(*refs)[0].score, *(*refs)[1].score);
  for (const auto& r : *refs) {
    if (r.name != "login spec") continue;
    // A word longer than the summary is left out whole: the cut falls where a word ends.
    EXPECT_EQ(r.summary, "login flow\u2026");
  }
  const auto code_json = nlohmann::ordered_json((*refs)[3]);
  EXPECT_TRUE(code_json["summary"].is_null());
  EXPECT_TRUE(code_json["score"].is_null());
}

TEST_F(ResolverPointersTest, NothingSelectedOrNothingMappedReadsNoTopology) {
  indexed("unmapped", "login without files");
  // With the tables gone a topology query would fail, so a successful result shows that none was
  // made.
  ASSERT_TRUE(conn.exec("DROP TABLE topology_edge; DROP TABLE topology_node"));
  auto refs = resolve_context_pointers(conn, "p1", "login");
  ASSERT_TRUE(refs) << refs.error();
  EXPECT_EQ(refs_of(*refs), (std::vector<std::string>{"spec:unmapped"}));
  auto none = resolve_context_pointers(conn, "p1", "billing");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quorvane::context_engine::resolver_pointers
