#include "db/topology.h"

#include <gtest/gtest.h>

#include "db/graph_fixture.h"
#include "db/topology_run.h"

namespace quorvane::db::topology {
namespace {

namespace runs = db::topology_run;

class TopologyStoreTest : public testing::GraphTest {
 protected:
  TopologyNode node(const std::string& kind, const std::string& name, std::optional<std::string> qualifier = {},
                    const std::string& project = "p1", std::optional<std::string> file = "a.rs") {
    auto stored = upsert_topology_node(conn, {project, kind, name, std::move(qualifier), std::move(file), 1, "{}"});
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : TopologyNode{};
  }
  TopologyEdge edge(const TopologyNode& from, const TopologyNode& to, const std::string& relation = "imports",
                    const std::string& extractor = "rust_use") {
    auto stored = upsert_topology_edge(conn, {"p1", from.id, to.id, relation, extractor, "a.rs", 3, "{}"});
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : TopologyEdge{};
  }
};

TEST_F(TopologyStoreTest, NodeUpsertKeepsIdentityAndOverwritesPlace) {
  TopologyNode first = node("rust_module", "src/a.rs");
  ASSERT_TRUE(conn.execute("UPDATE topology_node SET created_at = '2020-01-01T00:00:00.000Z', updated_at = "
                           "'2020-01-01T00:00:00.000Z' WHERE id = ?1",
                           first.id));
  auto again = upsert_topology_node(conn, {"p1", "rust_module", "src/a.rs", std::nullopt, std::nullopt, 7, R"({"x":1})"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first.id);
  EXPECT_EQ(again->created_at, "2020-01-01T00:00:00.000Z");
  EXPECT_GT(again->updated_at, "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(again->source_file, std::nullopt);  // an absent new value clears the stored one
  EXPECT_EQ(again->source_line, 7);
  EXPECT_EQ(again->attrs_json, R"({"x":1})");

  // Absent and empty qualifiers are different nodes; two absent ones are the same.
  TopologyNode absent = node("route", "/x");
  TopologyNode empty = node("route", "/x", "");
  TopologyNode get = node("route", "/x", "GET");
  EXPECT_EQ(node("route", "/x").id, absent.id);
  EXPECT_NE(absent.id, empty.id);
  EXPECT_NE(empty.id, get.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE project_id = 'p1'"), 4);
}

TEST_F(TopologyStoreTest, EdgeIdentityIncludesRelationAndExtractor) {
  TopologyNode a = node("m", "a");
  TopologyNode b = node("m", "b");
  TopologyEdge first = edge(a, b);
  auto again = upsert_topology_edge(conn, {"p1", a.id, b.id, "imports", "rust_use", std::nullopt, 9, R"({"k":2})"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first.id);
  EXPECT_EQ(again->source_file, std::nullopt);
  EXPECT_EQ(again->source_line, 9);
  EXPECT_NE(edge(a, b, "calls").id, first.id);
  EXPECT_NE(edge(a, b, "imports", "ts_import").id, first.id);
  EXPECT_EQ(list_topology_edges(conn, "p1")->size(), 3u);

  // An edge whose endpoint names no node is refused by the foreign keys.
  auto dangling = upsert_topology_edge(conn, {"p1", a.id, "nope", "imports", "x", std::nullopt, std::nullopt, "{}"});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), ErrorKind::Database);
}

TEST_F(TopologyStoreTest, ListsOrdersNodeEdgesAndOrphanSweep) {
  TopologyNode b = node("table", "b");
  TopologyNode a = node("table", "a");
  TopologyNode m = node("module", "z");
  node("table", "lonely");
  node("module", "other", {}, "p2");
  edge(a, b);
  edge(a, a, "self");

  auto nodes = list_topology_nodes(conn, "p1");
  ASSERT_TRUE(nodes);
  std::vector<std::string> names;
  for (const auto& n : *nodes) names.push_back(n.kind + ":" + n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"module:z", "table:a", "table:b", "table:lonely"}));

  auto of_a = list_topology_edges_for_node(conn, "p1", a.id);
  ASSERT_TRUE(of_a);
  EXPECT_EQ(of_a->size(), 2u);  // the self edge is listed once

  EXPECT_TRUE(get_topology_node_by_id(conn, "p1", a.id)->has_value());
  EXPECT_FALSE(get_topology_node_by_id(conn, "p2", a.id)->has_value());

  auto deleted = delete_orphan_topology_nodes(conn, "p1");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 2);  // z and lonely; p2's node is left alone
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE project_id = 'p2'"), 1);
  EXPECT_EQ(*delete_orphan_topology_nodes(conn, "p1"), 0);

  // Deleting a node deletes its edges.
  ASSERT_TRUE(conn.execute("DELETE FROM topology_node WHERE id = ?1", b.id));
  EXPECT_EQ(list_topology_edges(conn, "p1")->size(), 1u);
  (void)m;
}

TEST_F(TopologyStoreTest, JsonFormsKeepFieldOrderAndNulls) {
  TopologyNode n = node("route", "/x", std::nullopt, "p1", std::nullopt);
  const auto json = nlohmann::ordered_json(n);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "kind", "name", "qualifier", "source_file",
                                            "source_line", "attrs_json", "created_at", "updated_at"}));
  EXPECT_TRUE(json["qualifier"].is_null());
  EXPECT_TRUE(json["source_file"].is_null());
  EXPECT_EQ(json["attrs_json"], "{}");

  auto run = runs::open_extraction_run(conn, {"p1", "manual"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(nlohmann::ordered_json(*run).dump(),
            nlohmann::ordered_json({{"id", run->id},
                                    {"project_id", "p1"},
                                    {"started_at", run->started_at},
                                    {"finished_at", nullptr},
                                    {"trigger", "manual"},
                                    {"files_processed", 0},
                                    {"nodes_upserted", 0},
                                    {"edges_upserted", 0},
                                    {"nodes_deleted", 0},
                                    {"edges_deleted", 0},
                                    {"errors_json", "[]"}})
                .dump());
}

TEST_F(TopologyStoreTest, RunsCloseListAndLatest) {
  EXPECT_FALSE(runs::latest_extraction_run(conn, "p1")->has_value());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto run = runs::open_extraction_run(conn, {"p1", "watcher"});
    ASSERT_TRUE(run);
    ASSERT_TRUE(conn.execute("UPDATE topology_extraction_run SET started_at = ?1 WHERE id = ?2",
                             "2026-01-0" + std::to_string(i + 1) + "T00:00:00.000Z", run->id));
    ids.push_back(run->id);
  }
  ASSERT_TRUE(runs::close_extraction_run(conn, {ids[3], 5, 4, 3, 2, 1, R"(["x: y"])"}));
  auto closed = runs::get_extraction_run(conn, ids[3]);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->finished_at.has_value());
  EXPECT_EQ(closed->files_processed, 5);
  EXPECT_EQ(closed->edges_deleted, 1);
  EXPECT_EQ(closed->errors_json, R"(["x: y"])");
  EXPECT_TRUE(runs::close_extraction_run(conn, {"no-such-run", 0, 0, 0, 0, 0, "[]"}));
  EXPECT_FALSE(runs::get_extraction_run(conn, "no-such-run"));

  auto two = runs::list_extraction_runs(conn, "p1", 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, ids[3]);
  EXPECT_EQ((*two)[1].id, ids[2]);
  EXPECT_TRUE(runs::list_extraction_runs(conn, "p1", 0)->empty());
  EXPECT_EQ((*runs::latest_extraction_run(conn, "p1"))->id, ids[3]);
}

}  // namespace
}  // namespace quorvane::db::topology
