/*
 * Tests the mappings that tie a glob pattern to a context node within a project: writing and
 * deleting them, their JSON form, and the lookups and pages built on them. Two lookups start from
 * a path and differ in kind: resolve_file_to_nodes matches it against the globs, while the source
 * path lookup compares it with the whole pattern after normalising both. Results are ordered by
 * created_at, so tests that check order first overwrite it with fixed times.
 */
#include "db/file_mapping.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/graph_fixture.h"

namespace quorvane::db::file_mapping {
namespace {

using FileMappingTest = testing::GraphTest;

TEST_F(FileMappingTest, CreateDeleteAndJsonForm) {
  auto n = node("n");
  auto m = create_file_mapping(conn, "p1", " src/** ", n.id);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->glob_pattern, " src/** ");  // stored as given
  // Repeating the same project, pattern and node is refused by the database, and so is a node that
  // doesn't exist. Both arrive as plain database errors, not as a not-found error.
  EXPECT_EQ(create_file_mapping(conn, "p1", " src/** ", n.id).error().kind(), ErrorKind::Database);
  EXPECT_EQ(create_file_mapping(conn, "p1", "x", "ghost").error().kind(), ErrorKind::Database);

  nlohmann::ordered_json json = *m;
  // Doubled braces are fmt's escape for literal ones. The dump comes from an ordered_json, so the
  // order of the keys is checked as well.
  EXPECT_EQ(json.dump(), fmt::format(R"({{"id":"{}","project_id":"p1","glob_pattern":" src/** ","context_node_id":"{}","created_at":"{}"}})",
                                     m->id, n.id, m->created_at));
  EXPECT_EQ(*file_mapping_from_json(nlohmann::json::parse(json.dump())), *m);
  auto partial = nlohmann::json::parse(json.dump());
  partial.erase("created_at");
  EXPECT_EQ(file_mapping_from_json(partial).error().message(), "missing field `created_at`");
  EXPECT_EQ(*parse_file_mapping(json.dump()), *m);
  // Duplicates are tested on the text parser because a parsed nlohmann::json object holds just one
  // value per key. The text also lacks the other fields, yet the duplicate is what gets reported.
  EXPECT_EQ(parse_file_mapping(R"({"id":"a","id":"b"})").error().message(), "duplicate field `id`");
  EXPECT_EQ(parse_file_mapping("[1]").error().message(), "invalid type: array, expected struct FileMapping");

  EXPECT_TRUE(*node_has_mapping(conn, "p1", n.id));
  EXPECT_EQ(*globs_for_node(conn, "p1", n.id), std::vector<std::string>{" src/** "});
  ASSERT_TRUE(delete_file_mapping(conn, m->id));
  // Deleting twice is an error, not a silent success.
  EXPECT_EQ(delete_file_mapping(conn, m->id).error().message(), fmt::format("file_mapping not found: {}", m->id));
  EXPECT_FALSE(*node_has_mapping(conn, "p1", n.id));
}

TEST_F(FileMappingTest, DeletingTheNodeRemovesItsMappings) {
  auto n = node("n");
  ASSERT_TRUE(create_file_mapping(conn, "p1", "a/**", n.id));
  ASSERT_TRUE(create_file_mapping(conn, "p1", "b/**", n.id));
  ASSERT_TRUE(context_node::delete_context_node(conn, n.id));
  EXPECT_FALSE(*node_has_mapping(conn, "p1", n.id));
  // A node without mappings gives an empty list, not an error.
  EXPECT_TRUE(globs_for_node(conn, "p1", n.id)->empty());
}

TEST_F(FileMappingTest, ResolveListsEachNodeOnceInOrderOfItsOldestMatchingMapping) {
  auto first = node("first");
  auto second = node("second");
  auto unrelated = node("unrelated");
  auto m1 = create_file_mapping(conn, "p1", "src/**", second.id);
  auto m2 = create_file_mapping(conn, "p1", "src/*.rs", first.id);
  auto m3 = create_file_mapping(conn, "p1", "**/*.rs", second.id);
  auto m4 = create_file_mapping(conn, "p1", "docs/**", unrelated.id);
  ASSERT_TRUE(m1 && m2 && m3 && m4);
  set_created_at("file_mapping", m2->id, "2024-01-01T00:00:00.000Z");
  set_created_at("file_mapping", m1->id, "2024-01-02T00:00:00.000Z");
  set_created_at("file_mapping", m3->id, "2024-01-03T00:00:00.000Z");
  auto nodes = resolve_file_to_nodes(conn, "p1", "src/main.rs");
  ASSERT_TRUE(nodes) << nodes.error();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].id, first.id);
  EXPECT_EQ((*nodes)[1].id, second.id);
  EXPECT_TRUE(resolve_file_to_nodes(conn, "p2", "src/main.rs")->empty());

  // The mappings of chosen nodes come oldest first, whatever order the nodes are named in.
  auto of_nodes = list_file_mappings_for_nodes(conn, "p1", {second.id, first.id});
  ASSERT_TRUE(of_nodes) << of_nodes.error();
  std::vector<std::string> ids;
  for (const auto& mapping : *of_nodes) ids.push_back(mapping.id);
  // Unlike the node lookup, this keeps both mappings of node second.
  EXPECT_EQ(ids, (std::vector<std::string>{m2->id, m1->id, m3->id}));
  EXPECT_TRUE(list_file_mappings_for_nodes(conn, "p2", {unrelated.id})->empty());
  // Naming no nodes selects no mappings; it doesn't mean the whole project.
  EXPECT_TRUE(list_file_mappings_for_nodes(conn, "p1", {})->empty());
}

TEST_F(FileMappingTest, SourcePathLookupNormalisesBothSides) {
  auto older = node("older");
  auto newer = node("newer");
  // Trimmed, with backslashes turned into slashes and letters lowercased, this pattern becomes
  // docs/guide.md, the same as the next one. Both then match one path, and the older mapping wins.
  auto m1 = create_file_mapping(conn, "p1", " Docs\\Guide.md ", older.id);
  auto m2 = create_file_mapping(conn, "p1", "docs/guide.md", newer.id);
  ASSERT_TRUE(m1 && m2);
  set_created_at("file_mapping", m1->id, "2024-01-01T00:00:00.000Z");
  set_created_at("file_mapping", m2->id, "2024-01-02T00:00:00.000Z");
  EXPECT_EQ(*find_context_node_id_by_source_path(conn, "p1", "docs/guide.md"), older.id);
  auto pair = find_context_node_id_and_pattern_by_source_path(conn, "p1", "DOCS\\guide.md");
  // The outer check is for a failed query, the inner one for no match.
  ASSERT_TRUE(pair && *pair);
  // Normalising serves the comparison only: the pattern is returned as stored, with its spaces,
  // capitals and backslash.
  EXPECT_EQ((*pair)->second, " Docs\\Guide.md ");
  // Equal times fall back to the smaller id.
  set_created_at("file_mapping", m2->id, "2024-01-01T00:00:00.000Z");
  // Ids aren't known in advance, so the expected node is worked out from the two actual ids.
  EXPECT_EQ(*find_context_node_id_by_source_path(conn, "p1", "docs/guide.md"),
            m1->id < m2->id ? older.id : newer.id);
  // Only ASCII letters are folded.
  ASSERT_TRUE(create_file_mapping(conn, "p1", "DOCS/\xC3\x84.md", older.id));
  // The two byte pairs are the UTF-8 forms of capital and small A with diaeresis. DOCS folds to
  // docs, but these stay different, so nothing matches.
  EXPECT_EQ(*find_context_node_id_by_source_path(conn, "p1", "docs/\xC3\xA4.md"), std::nullopt);
  EXPECT_EQ(*find_context_node_id_by_source_path(conn, "p2", "docs/guide.md"), std::nullopt);
}

TEST_F(FileMappingTest, KeysetPages) {
  auto n = node("n");
  std::vector<FileMapping> made;
  for (int i = 1; i <= 5; ++i) {
    auto m = create_file_mapping(conn, "p1", fmt::format("g{}", i), n.id);
    ASSERT_TRUE(m);
    set_created_at("file_mapping", m->id, fmt::format("2024-01-0{}T00:00:00.000Z", i));
    // The cursor is built from this struct, not from the row, so the copy must carry the same time
    // as the database.
    m->created_at = fmt::format("2024-01-0{}T00:00:00.000Z", i);
    made.push_back(*m);
  }
  auto globs = [](const std::vector<FileMapping>& page) {
    std::vector<std::string> out;
    for (const auto& m : page) out.push_back(m.glob_pattern);
    return out;
  };
  // A page size of 2 returns up to three rows: the extra one shows that more follow. Pages run
  // newest first.
  EXPECT_EQ(globs(*list_file_mappings_paginated(conn, "p1", 2, std::nullopt)),
            (std::vector<std::string>{"g5", "g4", "g3"}));
  // made[3] is g4, and the page starts strictly after it, at g3. A bare created_at is accepted as
  // a cursor too, as the next check shows.
  EXPECT_EQ(globs(*list_file_mappings_paginated(conn, "p1", 2, page_cursor(made[3]))),
            (std::vector<std::string>{"g3", "g2", "g1"}));
  EXPECT_EQ(globs(*list_file_mappings_paginated(conn, "p1", 2, made[3].created_at)),
            (std::vector<std::string>{"g3", "g2", "g1"}));
  // The unpaged list runs the other way and starts with the oldest.
  EXPECT_EQ(list_file_mappings(conn, "p1")->front().glob_pattern, "g1");
}

}  // namespace
}  // namespace quorvane::db::file_mapping
