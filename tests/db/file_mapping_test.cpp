#include "db/file_mapping.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/graph_fixture.h"

namespace quorvane::db::file_mapping {
namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(GlobRuleTest, Table) {
  const GlobCase cases[] = {
      {"src/**", "src", true},
      {"src/**", "src/a.rs", true},
      {"src/**", "src/a/b/c.rs", true},
      {"src/**", "lib/src/a.rs", false},
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "src/main.rs", true},
      {"**/*.rs", "/abs/main.rs", true},
      {"**/*.rs", "main.rsx", false},
      {"src/**/*.rs", "src/a.rs", true},
      {"src/**/*.rs", "src/x/y/a.rs", true},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"*", "README.md", true},
      {"*", "docs/README.md", false},
      {"*", "", false},
      {"src/*/mod.rs", "src/api/mod.rs", true},
      {"src/*/mod.rs", "src//mod.rs", false},
      {"src/*/mod.rs", "src/a/b/mod.rs", false},
      {"src/**/mod.rs", "src/api/mod.rs", true},
      {"src/**/mod.rs", "src//mod.rs", true},
      {"src/**/mod.rs", "src/a/b/mod.rs", true},
      {"***", "", true},
      {"a/***/b", "a//b", true},
      {"*.test.ts", ".test.ts", true},
      {"*.test.ts", "a.b.test.ts", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a**b", "aXYb", true},
      {"a**b", "a/b", false},
      {"*.{ts,tsx}", "a.ts", false},
      {"*.{ts,tsx}", "a.{ts,tsx}", true},
      {"a?.rs", "ab.rs", false},
      {"a?.rs", "a?.rs", true},
      {"[ab].rs", "a.rs", false},
      {"Src/*.rs", "src/a.rs", false},
      {"*.MD", "README.md", false},
      {"src/*.rs", "./src/a.rs", false},
      {"src/*.rs", "/src/a.rs", false},
      {"docs\\guide.md", "docs/guide.md", true},
      {"src/*.rs", "src\\a.rs", true},
      {"src/", "src/", true},
      {"src/", "src", false},
      {"", "", true},
      {"", "a", false},
      {"**/**/x", "x", true},
      {"**/a/**/b", "q/a/r/s/b", true},
      {"**/a/**/b", "q/a/r/s/c", false},
      {"src/**/", "src/a/", true},
      {"src/**/", "src/a", false},
      {"\xC3\xA9*\xC3\xA9", "\xC3\xA9x\xC3\xA9", true},
      {"*\xC3\xA9", "\xC3\xA8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

// The rule as written: plain recursive backtracking over segment and character lists.
bool reference_chars(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p[0] == '*') {
    for (std::size_t n = 0; n <= s.size(); ++n) {
      if (reference_chars(p.substr(1), s.substr(n))) return true;
    }
    return false;
  }
  return !s.empty() && p[0] == s[0] && reference_chars(p.substr(1), s.substr(1));
}

bool reference_parts(const std::vector<std::string>& p, std::size_t i, const std::vector<std::string>& s,
                     std::size_t j) {
  if (i == p.size()) return j == s.size();
  if (p[i] == "**") {
    for (std::size_t k = 0; j + k <= s.size(); ++k) {
      if (reference_parts(p, i + 1, s, j + k)) return true;
    }
    return false;
  }
  if (j == s.size()) return false;
  bool segment = p[i] == "*"                                  ? !s[j].empty()
                 : p[i].find('*') == std::string::npos ? p[i] == s[j]
                                                       : reference_chars(p[i], s[j]);
  return segment && reference_parts(p, i + 1, s, j + 1);
}

std::vector<std::string> split(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '/') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

TEST(GlobRuleTest, AgreesWithPlainBacktracking) {
  const std::vector<std::string> pattern_parts = {"a", "b", "*", "**", "a*", "*b", "***", "", "a*b", "*a*"};
  const std::vector<std::string> path_parts = {"a", "b", "ab", "", "ba", "aab"};
  uint32_t seed = 12345;
  auto next = [&seed](std::size_t bound) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::size_t>((seed >> 16) % bound);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string pattern, path;
    for (std::size_t i = 0, n = 1 + next(5); i < n; ++i) pattern += (i ? "/" : "") + pattern_parts[next(pattern_parts.size())];
    for (std::size_t i = 0, n = 1 + next(6); i < n; ++i) path += (i ? (next(4) ? "/" : "\\") : "") + path_parts[next(path_parts.size())];
    EXPECT_EQ(glob_matches(pattern, path), reference_parts(split(pattern), 0, split(path), 0))
        << pattern << " vs " << path;
  }
}

TEST(GlobRuleTest, ManyWildcardsOnALongPathStayFast) {
  std::string path;
  for (int i = 0; i < 200; ++i) path += "a/";
  path += "b";
  std::string segment(300, 'a');
  // Answers that would take exponential time with plain backtracking.
  EXPECT_FALSE(glob_matches("**/a/**/a/**/a/**/a/**/c", path));
  EXPECT_FALSE(segment_glob_match_inner("*a*a*a*a*a*a*b", segment));
  EXPECT_TRUE(segment_glob_match_inner("*a*a*a*a*a*a*", segment));
}

using FileMappingTest = testing::GraphTest;

TEST_F(FileMappingTest, CreateDeleteAndJsonForm) {
  auto n = node("n");
  auto m = create_file_mapping(conn, "p1", " src/** ", n.id);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->glob_pattern, " src/** ");  // stored as given
  EXPECT_EQ(create_file_mapping(conn, "p1", " src/** ", n.id).error().kind(), ErrorKind::Database);
  EXPECT_EQ(create_file_mapping(conn, "p1", "x", "ghost").error().kind(), ErrorKind::Database);

  nlohmann::ordered_json json = *m;
  EXPECT_EQ(json.dump(), fmt::format(R"({{"id":"{}","project_id":"p1","glob_pattern":" src/** ","context_node_id":"{}","created_at":"{}"}})",
                                     m->id, n.id, m->created_at));
  EXPECT_EQ(*file_mapping_from_json(nlohmann::json::parse(json.dump())), *m);
  auto partial = nlohmann::json::parse(json.dump());
  partial.erase("created_at");
  EXPECT_EQ(file_mapping_from_json(partial).error().message(), "missing field `created_at`");
  EXPECT_EQ(*parse_file_mapping(json.dump()), *m);
  EXPECT_EQ(parse_file_mapping(R"({"id":"a","id":"b"})").error().message(), "duplicate field `id`");
  EXPECT_EQ(parse_file_mapping("[1]").error().message(), "invalid type: array, expected struct FileMapping");

  EXPECT_TRUE(*node_has_mapping(conn, "p1", n.id));
  EXPECT_EQ(*globs_for_node(conn, "p1", n.id), std::vector<std::string>{" src/** "});
  ASSERT_TRUE(delete_file_mapping(conn, m->id));
  EXPECT_EQ(delete_file_mapping(conn, m->id).error().message(), fmt::format("file_mapping not found: {}", m->id));
  EXPECT_FALSE(*node_has_mapping(conn, "p1", n.id));
}

TEST_F(FileMappingTest, DeletingTheNodeRemovesItsMappings) {
  auto n = node("n");
  ASSERT_TRUE(create_file_mapping(conn, "p1", "a/**", n.id));
  ASSERT_TRUE(create_file_mapping(conn, "p1", "b/**", n.id));
  ASSERT_TRUE(context_node::delete_context_node(conn, n.id));
  EXPECT_FALSE(*node_has_mapping(conn, "p1", n.id));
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
  EXPECT_EQ(ids, (std::vector<std::string>{m2->id, m1->id, m3->id}));
  EXPECT_TRUE(list_file_mappings_for_nodes(conn, "p2", {unrelated.id})->empty());
  EXPECT_TRUE(list_file_mappings_for_nodes(conn, "p1", {})->empty());
}

TEST_F(FileMappingTest, SourcePathLookupNormalisesBothSides) {
  auto older = node("older");
  auto newer = node("newer");
  auto m1 = create_file_mapping(conn, "p1", " Docs\\Guide.md ", older.id);
  auto m2 = create_file_mapping(conn, "p1", "docs/guide.md", newer.id);
  ASSERT_TRUE(m1 && m2);
  set_created_at("file_mapping", m1->id, "2024-01-01T00:00:00.000Z");
  set_created_at("file_mapping", m2->id, "2024-01-02T00:00:00.000Z");
  EXPECT_EQ(*find_context_node_id_by_source_path(conn, "p1", "docs/guide.md"), older.id);
  auto pair = find_context_node_id_and_pattern_by_source_path(conn, "p1", "DOCS\\guide.md");
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->second, " Docs\\Guide.md ");
  // Equal times fall back to the smaller id.
  set_created_at("file_mapping", m2->id, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(*find_context_node_id_by_source_path(conn, "p1", "docs/guide.md"),
            m1->id < m2->id ? older.id : newer.id);
  // Only ASCII letters are folded.
  ASSERT_TRUE(create_file_mapping(conn, "p1", "DOCS/\xC3\x84.md", older.id));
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
    m->created_at = fmt::format("2024-01-0{}T00:00:00.000Z", i);
    made.push_back(*m);
  }
  auto globs = [](const std::vector<FileMapping>& page) {
    std::vector<std::string> out;
    for (const auto& m : page) out.push_back(m.glob_pattern);
    return out;
  };
  EXPECT_EQ(globs(*list_file_mappings_paginated(conn, "p1", 2, std::nullopt)),
            (std::vector<std::string>{"g5", "g4", "g3"}));
  EXPECT_EQ(globs(*list_file_mappings_paginated(conn, "p1", 2, page_cursor(made[3]))),
            (std::vector<std::string>{"g3", "g2", "g1"}));
  EXPECT_EQ(globs(*list_file_mappings_paginated(conn, "p1", 2, made[3].created_at)),
            (std::vector<std::string>{"g3", "g2", "g1"}));
  EXPECT_EQ(list_file_mappings(conn, "p1")->front().glob_pattern, "g1");
}

}  // namespace
}  // namespace quorvane::db::file_mapping
