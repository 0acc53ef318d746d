/*
 * Tests how findings of a new scan are compared with the nodes a project already has. A finding is
 * looked up by the normalised path of a file mapping, or by exact title among nodes without a
 * usable mapping, and equal content then tells "unchanged" from "updated"; without a match it is
 * "new". Mapped paths that no finding accounts for come back as orphans. The fixture writes nodes
 * and mappings with fixed creation times, since the newer of two candidates wins, and `diff` runs
 * the comparison on p1.
 */
#include "ingest/rescan_diff.h"

#include <gtest/gtest.h>

#include "db/graph_fixture.h"

namespace quorvane::ingest::rescan_diff {
namespace {

using scan::ScannedItem;

class RescanDiffTest : public testing::GraphTest {
 protected:
  // Creates just the node; it has no mapping until `map` is called with the returned id. Tests of
  // matching by title rely on leaving that call out.
  std::string mapped_node(const std::string& name, const std::string& content, const std::string& at) {
    auto created = node(name, "p1", "project", "", "rule", content);
    set_created_at("context_node", created.id, at);
    return created.id;
  }
  // Inserts the row directly so that the test sets the id and the time, and the pattern is stored
  // exactly as spelled, with its backslashes, capitals or spaces.
  void map(const std::string& id, const std::string& pattern, const std::string& node_id, const std::string& at) {
    ASSERT_TRUE(
        conn.execute("INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id, created_at) VALUES (?1, "
                     "'p1', ?2, ?3, ?4)",
                     id, pattern, node_id, at));
  }
  DiffResult diff(const std::vector<ScannedItem>& items) {
    auto result = diff_against_existing(conn, "p1", items);
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(*result) : DiffResult{};
  }
};

ScannedItem finding(const std::string& path, const std::string& title, const std::string& content) {
  return {"doc", path, title, content, 1.0};
}

TEST(RescanMappingKey, Normalises) {
  // Outer white space goes, backslashes become slashes and ASCII letters become lower case, so
  // Windows and Unix spellings of one path share a key.
  EXPECT_EQ(mapping_key("  Src\\Lib.RS \t"), "src/lib.rs");
  EXPECT_EQ(mapping_key("\xC3\x89t\xC3\xA9/A.md"), "\xC3\x89t\xC3\xA9/a.md") << "non-ASCII letters keep their case";
  EXPECT_EQ(mapping_key("\xE2\x80\x83x\xE2\x80\x83"), "x") << "Unicode white space";
}

TEST_F(RescanDiffTest, NodesWithoutMappingsMatchByTitle) {
  mapped_node("README.md", "same", "2024-01-01T00:00:00.000Z");
  auto older = mapped_node("Twin", "old twin", "2024-01-01T00:00:01.000Z");
  auto newer = mapped_node("Twin", "new twin", "2024-01-01T00:00:02.000Z");
  // The second finding has the newer twin's content; matched with the older one it would read as
  // "updated". The fourth has a path equal to a node's name, but its title differs in case, and
  // the path does not help because that node has no mapping.
  auto result = diff({finding("README.md", "README.md", "same"), finding("x", "Twin", "new twin"),
                      finding("y", "Other", "z"), finding("README.md", "readme.md", "same")});
  ASSERT_EQ(result.items.size(), 4u);
  EXPECT_EQ(result.items[0].change_type, "unchanged");
  EXPECT_EQ(result.items[1].change_type, "unchanged");
  EXPECT_EQ(result.items[1].existing_node_id, newer) << "the newer of two nodes with one name";
  EXPECT_NE(result.items[1].existing_node_id, older);
  EXPECT_EQ(result.items[2].change_type, "new");
  EXPECT_EQ(result.items[2].existing_node_id, std::nullopt);
  EXPECT_EQ(result.items[3].change_type, "new") << "titles compare exactly";
  EXPECT_TRUE(result.orphans.empty());
}

TEST_F(RescanDiffTest, MappingsMatchByNormalisedPath) {
  auto id = mapped_node("Lib", "content", "2024-01-01T00:00:00.000Z");
  map("m1", "Src\\Lib.rs", id, "2024-01-01T00:00:00.000Z");
  // The first two paths both normalise to "src/lib.rs", so two findings match one node, and each
  // is judged by its own content. The title of the first plays no part.
  auto result = diff({finding("src/lib.rs", "other title", "content"), finding(" SRC/LIB.RS ", "x", "contenT"),
                      finding("z", "Lib", "content")});
  EXPECT_EQ(result.items[0].change_type, "unchanged");
  EXPECT_EQ(result.items[0].existing_node_id, id);
  EXPECT_EQ(result.items[1].change_type, "updated") << "one byte differs";
  EXPECT_EQ(result.items[2].change_type, "new") << "a mapped node is never matched by its name";
  EXPECT_TRUE(result.orphans.empty());
}

TEST_F(RescanDiffTest, OrphansAreLiteralMappingsNoFindingMatched) {
  auto gone = mapped_node("Gone", "g", "2024-01-01T00:00:00.000Z");
  map("m1", "docs/gone.md", gone, "2024-01-01T00:00:00.000Z");
  auto pattern = mapped_node("Pattern", "p", "2024-01-01T00:00:01.000Z");
  // Patterns with * or ? name no single file, so their lack of a finding says nothing about a
  // deletion and they are not reported.
  map("m2", "src/**/*.rs", pattern, "2024-01-01T00:00:01.000Z");
  map("m3", "lib/?.rs", pattern, "2024-01-01T00:00:02.000Z");
  auto kept = mapped_node("Kept", "k", "2024-01-01T00:00:03.000Z");
  map("m4", "a.md", kept, "2024-01-01T00:00:03.000Z");
  // Kept has two mappings and the scan finds a.md alone. One match is enough: the node is still in
  // use, so b.md makes no orphan.
  map("m5", "b.md", kept, "2024-01-01T00:00:04.000Z");
  auto blank = mapped_node("Blank", "b", "2024-01-01T00:00:05.000Z");
  map("m6", "   ", blank, "2024-01-01T00:00:05.000Z");
  auto result = diff({finding("a.md", "t", "k"), finding("q", "Blank", "b")});
  EXPECT_EQ(result.items[1].change_type, "unchanged") << "a blank mapping leaves its node matched by name";
  ASSERT_EQ(result.orphans.size(), 1u);
  EXPECT_EQ(result.orphans[0].node_id, gone);
  EXPECT_EQ(result.orphans[0].name, "Gone");
  EXPECT_EQ(result.orphans[0].source_path, "docs/gone.md");
}

TEST_F(RescanDiffTest, NoFindingsOrphanEveryLiteralKeyOnce) {
  auto first = mapped_node("First", "1", "2024-01-01T00:00:00.000Z");
  auto second = mapped_node("Second", "2", "2024-01-01T00:00:01.000Z");
  map("m1", "Docs/X.md", first, "2024-01-01T00:00:00.000Z");
  // Both spellings give the key "docs/x.md". The later row stands for it, so the orphan is Second
  // with the path as stored in m2, and First is not reported.
  map("m2", "docs\\x.md", second, "2024-01-01T00:00:01.000Z");
  // Orphans are counted by key and not by node: Second appears twice, once for each of its paths.
  map("m3", "c.md", second, "2024-01-01T00:00:02.000Z");
  ASSERT_TRUE(
      conn.exec("INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
                "VALUES ('foreign', 'p2', 'F', 'rule', 'project', 'f')"));
  ASSERT_TRUE(
      conn.exec("INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) "
                "VALUES ('m9', 'p2', 'f.md', 'foreign')"));
  auto result = diff({});
  EXPECT_TRUE(result.items.empty());
  // Collecting into a map keeps the check independent of the order in which orphans are returned.
  std::map<std::string, std::string> orphans;
  for (const auto& orphan : result.orphans) orphans[orphan.source_path] = orphan.node_id;
  EXPECT_EQ(orphans, (std::map<std::string, std::string>{{"docs\\x.md", second}, {"c.md", second}}))
      << "one key for two spellings, the newer mapping reported; another project's mappings play no part";
}

}  // namespace
}  // namespace quorvane::ingest::rescan_diff
