/*
 * Checks which topology nodes and snapshot files a context node governs through its file patterns.
 * The fixture's helpers fill the topology and snapshot tables directly and store patterns through
 * file_mapping; compute_governs then matches the patterns of one node against both tables. Its
 * answer holds ranked nodes, files, totals and the patterns that could not be used. The last
 * argument limits the lists, while the totals still count what was matched before the cut.
 */
#include "db/governs.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/file_mapping.h"
#include "db/graph_fixture.h"

namespace quorvane::db::governs {
namespace {

class GovernsTest : public testing::GraphTest {
 protected:
  void topology_node(const std::string& id, const std::string& name, const std::optional<std::string>& file,
                     const std::string& project = "p1") {
    ASSERT_TRUE(conn.execute("INSERT INTO topology_node (id, project_id, kind, name, source_file) "
                             "VALUES (?1, ?2, 'module', ?3, ?4)",
                             id, project, name, file));
  }
  // The relation text is the two ids joined, so t3 and t4 give "t3t4" and edges between different
  // nodes here get different relations.
  void topology_edge(const std::string& from, const std::string& to) {
    ASSERT_TRUE(conn.execute("INSERT INTO topology_edge (project_id, source_id, target_id, relation, extractor) "
                             "VALUES ('p1', ?1, ?2, ?3, 'x')",
                             from, to, from + to));
  }
  void snapshot_file(const std::string& path) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO fs_snapshot (project_id, relative_path, size, mtime_ms) VALUES ('p1', ?1, 1, 1)", path));
  }
  // Takes the node first and the glob second, the reverse of create_file_mapping. That call also
  // accepts patterns that can never match, which the last test relies on.
  void map(const std::string& node_id, const std::string& glob) {
    auto m = file_mapping::create_file_mapping(conn, "p1", glob, node_id);
    ASSERT_TRUE(m) << m.error();
  }
};

TEST_F(GovernsTest, NoMappingsGiveAnEmptyAnswer) {
  auto n = node("n");
  // A file that a pattern could match is present, so the empty answer comes from the missing
  // mapping and not from an empty topology.
  topology_node("t1", "main", "src/main.rs");
  auto result = compute_governs(conn, "p1", n.id, 25);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->nodes.empty());
  EXPECT_EQ(result->total, 0u);
  EXPECT_FALSE(result->capped);
}

TEST_F(GovernsTest, RanksByDegreeThenNameAndListsEachNodeOnce) {
  auto n = node("n");
  // Two patterns of one node that both match the same files.
  map(n.id, "src/*.rs");
  // src/a.rs matches both patterns, yet zeta and the file must each appear once and count once in
  // the totals.
  map(n.id, "src/**/*.rs");
  topology_node("t1", "zeta", "src/a.rs");
  topology_node("t2", "alpha", "src\\b.rs");  // backslash read as "/", returned as stored
  topology_node("t3", "hub", "src/api/mod.rs");
  topology_node("t4", "outside", "lib/c.rs");
  topology_node("t5", "no file", std::nullopt);
  topology_node("t6", "other project", "src/a.rs", "p2");
  // hub reaches degree 3: one from the edge to t4 and two from the self-edge. alpha and zeta have
  // no edges and fall back to name order. t4 has an edge too, but no pattern matches its file.
  topology_edge("t3", "t4");
  topology_edge("t3", "t3");  // a self-edge counts twice
  snapshot_file("src/a.rs");
  snapshot_file("src/api/mod.rs");
  snapshot_file("README.md");
  snapshot_file("src\\c.rs");  // not rewritten: no match

  auto result = compute_governs(conn, "p1", n.id, 25);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->nodes.size(), 3u);
  EXPECT_EQ(result->nodes[0].name, "hub");
  EXPECT_EQ(result->nodes[1].name, "alpha");
  EXPECT_EQ(result->nodes[1].source_file, "src\\b.rs");
  EXPECT_EQ(result->nodes[2].name, "zeta");
  EXPECT_EQ(result->total, 3u);
  EXPECT_EQ(result->files, (std::vector<std::string>{"src/a.rs", "src/api/mod.rs"}));
  EXPECT_EQ(result->total_files, 2u);
}

TEST_F(GovernsTest, CutsToTheLimit) {
  auto n = node("n");
  map(n.id, "**/*.rs");
  // No edges, so the four nodes tie on degree and the limit alone shortens the list.
  for (int i = 0; i < 4; ++i) topology_node(fmt::format("t{}", i), fmt::format("m{}", i), fmt::format("f{}.rs", i));
  for (int i = 0; i < 5; ++i) snapshot_file(fmt::format("g{}.rs", i));
  auto result = compute_governs(conn, "p1", n.id, 2);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->nodes.size(), 2u);
  EXPECT_EQ(result->total, 4u);
  EXPECT_TRUE(result->capped);
  // The limit of 2 applies to the files separately from the nodes: two of five are listed beside
  // two of four nodes.
  EXPECT_EQ(result->files, (std::vector<std::string>{"g0.rs", "g1.rs"}));
  EXPECT_EQ(result->total_files, 5u);
}

// Patterns stored before they were checked: each one that can never work is named with its
// reason, and the node's good patterns still answer.
TEST_F(GovernsTest, PatternsThatCanNeverWorkAreReportedAndTheRestStillMatch) {
  auto n = node("n");
  map(n.id, "src/**");
  map(n.id, "src/[ab");
  map(n.id, "/etc/passwd");
  topology_node("t1", "main", "src/main.rs");
  snapshot_file("src/main.rs");
  auto result = compute_governs(conn, "p1", n.id, 25);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->nodes.size(), 1u);
  EXPECT_EQ(result->nodes[0].id, "t1");
  EXPECT_EQ(result->files, (std::vector<std::string>{"src/main.rs"}));
  auto invalid = result->invalid_patterns;
  // Sorted on a copy because the test does not fix the order in which patterns are reported; '/'
  // sorts before 's', which settles the indexes below.
  std::sort(invalid.begin(), invalid.end(), [](const auto& a, const auto& b) { return a.pattern < b.pattern; });
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_EQ(invalid[0].pattern, "/etc/passwd");
  EXPECT_TRUE(invalid[0].reason.starts_with("it starts with '/'")) << invalid[0].reason;
  EXPECT_EQ(invalid[1], (InvalidPattern{"src/[ab", "unclosed character class; missing ']'"}));

  // Only bad patterns: an empty answer that still names them.
  auto only_bad = node("only bad");
  // A second node with its own mapping: src/main.rs and the two bad patterns of the first node
  // must not leak into its answer.
  map(only_bad.id, "src/{a,b");
  auto bad = compute_governs(conn, "p1", only_bad.id, 25);
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_TRUE(bad->nodes.empty());
  EXPECT_TRUE(bad->files.empty());
  EXPECT_EQ(bad->invalid_patterns, (std::vector<InvalidPattern>{{"src/{a,b", "unclosed alternate group; missing '}'"}}));
}

}  // namespace
}  // namespace quorvane::db::governs
