// The per-project graph stamp: every write to a project's nodes, edges or mappings renews the
// project's stamp, and only the projects it touches.
#include "db/context_graph_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/context_edge.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"

namespace quorvane::db {
namespace {

using testing::GraphTest;

class ContextGraphVersionTest : public GraphTest {
 protected:
  // Gives an empty value for a project without a stamp. A failed read is also returned as empty,
  // but it has been recorded as a test failure by then, so the two cannot be confused in the
  // result.
  std::optional<int64_t> stamp(const std::string& project) {
    auto read = context_graph_version::read_context_graph_version(conn, project);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::nullopt;
  }
};

TEST_F(ContextGraphVersionTest, EveryGraphWriteRenewsTheStampsOfTheProjectsItTouches) {
  EXPECT_EQ(stamp("p1"), std::nullopt);  // nothing written yet
  // These three nodes go in before the loop, so that both projects own a stamp and the first step
  // already compares two real values.
  const auto a = node("a");
  const auto b = node("b", "p1", "feature", "auth");
  const auto other = node("other", "p2");
  // The steps capture these ids by reference: the insert steps fill them in and later steps use
  // them, so an insert must stay ahead of the update and delete of the same row.
  std::string mapping_id;
  std::string edge_id;

  struct Step {
    const char* what;
    std::function<void()> write;
    bool p1_renewed;
    bool p2_renewed;
  };
  // The steps build on one another. The edge across projects is still there when node a is
  // deleted, and its removal along with the node is why that step renews p2 as well, though a
  // belongs to p1. Some steps write plain SQL, so renewal cannot depend on the calling function.
  const std::vector<Step> steps = {
      {"node insert", [&] { node("c"); }, true, false},
      {"node content update",
       [&] { ASSERT_TRUE(context_node::update_context_node(conn, a.id, {.content = std::string("new")})); }, true,
       false},
      {"node deactivated",
       [&] { ASSERT_TRUE(context_node::update_context_node(conn, b.id, {.active = false})); }, true, false},
      {"edge within the project",
       [&] {
         auto edge = context_edge::create_context_edge(conn, a.id, b.id, "depends_on");
         ASSERT_TRUE(edge) << edge.error();
         edge_id = edge->id;
       },
       true, false},
      {"edge update", [&] { ASSERT_TRUE(conn.execute("UPDATE context_edge SET confidence = 0.5 WHERE id = ?1", edge_id)); },
       true, false},
      {"edge delete", [&] { ASSERT_TRUE(conn.execute("DELETE FROM context_edge WHERE id = ?1", edge_id)); }, true,
       false},
      {"edge across projects",
       [&] { ASSERT_TRUE(context_edge::create_context_edge(conn, a.id, other.id, "related_to")); }, true, true},
      {"mapping insert",
       [&] {
         auto mapping = file_mapping::create_file_mapping(conn, "p1", "src/**", a.id);
         ASSERT_TRUE(mapping) << mapping.error();
         mapping_id = mapping->id;
       },
       true, false},
      {"mapping update",
       [&] { ASSERT_TRUE(conn.execute("UPDATE file_mapping SET glob_pattern = 'lib/**' WHERE id = ?1", mapping_id)); },
       true, false},
      {"mapping delete", [&] { ASSERT_TRUE(file_mapping::delete_file_mapping(conn, mapping_id)); }, true, false},
      {"node delete (its edges go with it)", [&] { ASSERT_TRUE(context_node::delete_context_node(conn, a.id)); },
       true, true},
      {"other project's node", [&] { node("d", "p2"); }, false, true},
  };
  for (const auto& step : steps) {
    const auto p1_before = stamp("p1");
    const auto p2_before = stamp("p2");
    step.write();
    const auto p1_after = stamp("p1");
    const auto p2_after = stamp("p2");
    ASSERT_TRUE(p1_after.has_value()) << step.what;
    ASSERT_TRUE(p2_after.has_value()) << step.what;
    // Both directions count: a stamp that should change must differ, and one that should not must
    // be identical. Stamps are compared only for equality, so nothing here relies on them growing.
    EXPECT_EQ(p1_after != p1_before, step.p1_renewed) << step.what;
    EXPECT_EQ(p2_after != p2_before, step.p2_renewed) << step.what;
  }

  // The stamp goes with its project.
  ASSERT_TRUE(conn.exec("DELETE FROM project WHERE id = 'p1'"));
  EXPECT_EQ(stamp("p1"), std::nullopt);
  EXPECT_TRUE(stamp("p2").has_value());
}

TEST_F(ContextGraphVersionTest, EnsuringStampsAProjectThatPredatesTheStamp) {
  node("a");
  // With the table gone but the node still there, the database looks like one filled before stamps
  // existed, and the next call has to derive p1's stamp from the rows it finds.
  ASSERT_TRUE(conn.exec("DROP TABLE context_graph_version"));
  ASSERT_TRUE(context_graph_version::ensure_context_graph_version(conn));
  const auto first = stamp("p1");
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(stamp("p2"), std::nullopt);  // no nodes, no mappings
  // Idempotent: a second run keeps the stamp, and the triggers still renew it.
  ASSERT_TRUE(context_graph_version::ensure_context_graph_version(conn));
  EXPECT_EQ(stamp("p1"), first);
  // A write after the second run shows that running it again did not disable the renewal.
  node("b");
  EXPECT_NE(stamp("p1"), first);
}

}  // namespace
}  // namespace quorvane::db
