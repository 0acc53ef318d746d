#include "db/search.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "db/graph_fixture.h"
#include "db/search_rank.h"

namespace quorvane::db::search {
namespace {

class SearchTest : public testing::GraphTest {
 protected:
  std::set<std::string> ids_of(const std::vector<SearchResult>& hits) {
    std::set<std::string> out;
    for (const auto& hit : hits) out.insert(hit.entity_type + "/" + hit.entity_id);
    return out;
  }
};

TEST(SanitizeFtsQueryTest, EveryPieceBecomesOneQuotedAlternative) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  login \t flow  ", R"("login" OR "flow")"},
      {" \t\n\r\v\f", ""},
      {"", ""},
      {"\u00a0\u2003\u3000", ""},  // Unicode white space only
      {"a\u2003b", R"("a" OR "b")"},
      {"a\"b", R"("a""b")"},
      {"\"", R"("""")"},
      {"x x", R"("x" OR "x")"},
      {"a\"b OR NEAR", R"("a""b" OR "OR" OR "NEAR")"},
      {"NEAR(a b) name:x *^", R"q("NEAR(a" OR "b)" OR "name:x" OR "*^")q"},
      {std::string("a\0b", 3), R"("a b")"},
      {"Caf\u00e9", "\"Caf\u00e9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sanitize_fts_query(c.input), c.expected);
  }
}

TEST_F(SearchTest, StemmingTypesIdsAndOperatorWordsAreAllPlainText) {
  ASSERT_TRUE(index_entity(conn, "project", "p1", "One", "we value testing"));
  ASSERT_TRUE(index_entity(conn, "task", "t1", "Task", "write docs"));
  ASSERT_TRUE(index_entity(conn, "context_node", "n1", "Rule", "keep the near field and the or gate"));
  struct Case {
    std::string query;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"tests", {"project/p1"}},   // porter stemming: tests ~ testing
      {"task", {"task/t1"}},        // the indexed entity_type column
      {"n1", {"context_node/n1"}},  // the indexed entity_id column
      {"a\"b OR NEAR", {"context_node/n1"}},
      {"NEAR( docs", {"task/t1", "context_node/n1"}},
      {"write:docs", {"task/t1"}},  // a column filter is just two words in a row
      {"content:docs", {}},
      {"docs*", {"task/t1"}},
      {"zzz", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = search(conn, c.query);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(ids_of(*hits), c.expected);
  }
}

TEST_F(SearchTest, NoUserTextIsAnErrorOfTheQueryGrammar) {
  ASSERT_TRUE(index_entity(conn, "context_node", "n1", "Rule", "some text"));
  std::vector<std::string> queries = {
      "\"", "\"\"\"", "a\"", "(", ")", "(a OR b", "*", "^", "^a", "a*b", "NEAR", "NEAR/3", "AND", "NOT a", "OR",
      "-a", "+", ":", "name:", "{name content}:x", "a:b:c", "'", "\\", "%", "\u2026", "\xff\xfe", "\xe2\x80",
      std::string("\0", 1), std::string("x\0\"\0", 4)};
  for (char c = 1; c < 0x20; ++c) queries.push_back(std::string("a") + c + "b");
  queries.push_back("\x7f");
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "w" + std::to_string(i) + (i % 2 ? " OR " : " ");
  queries.push_back(many);
  for (const auto& q : queries) {
    SCOPED_TRACE(::testing::PrintToString(q.substr(0, 40)));
    auto hits = search(conn, q);
    EXPECT_TRUE(hits) << hits.error();
    auto scoped = search_scoped(conn, "p1", q);
    EXPECT_TRUE(scoped) << scoped.error();
  }
}

TEST_F(SearchTest, AtMostTwentyHitsBestFirstWithSnippets) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "filler" + std::to_string(i) + " ";
  long_text += "needle";
  ASSERT_TRUE(index_entity(conn, "context_node", "long", "Long", long_text));
  ASSERT_TRUE(index_entity(conn, "context_node", "best", "Best", "needle needle needle"));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(index_entity(conn, "context_node", "n" + std::to_string(i), "Node", "a needle in hay " + std::to_string(i)));
  }
  auto hits = search(conn, "needle");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 20u);
  EXPECT_EQ(hits->front().entity_id, "best");
  EXPECT_EQ(hits->front().content, "needle needle needle");

  auto cut = search(conn, "filler5");
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ(cut->front().name, "Long");
  EXPECT_NE(cut->front().content.find("filler5"), std::string::npos);
  EXPECT_NE(cut->front().content.find("\u2026"), std::string::npos);
  EXPECT_LT(cut->front().content.size(), long_text.size() / 3);
}

TEST_F(SearchTest, ProjectSearchSeesOnlyThatProjectsLiveRecords) {
  ASSERT_TRUE(conn.exec(R"sql(
INSERT INTO phase (id, project_id, name, phase_order) VALUES ('ph1', 'p1', 'Phase', 1), ('ph2', 'p2', 'Phase', 1);
INSERT INTO task (id, phase_id, name) VALUES ('t1', 'ph1', 'Task'), ('t2', 'ph2', 'Task');
)sql"));
  const auto mine = node("Mine", "p1");
  const auto retired = node("Retired", "p1");
  ASSERT_TRUE(conn.execute("UPDATE context_node SET active = 0 WHERE id = ?1", retired.id));
  const auto theirs = node("Theirs", "p2");
  for (const auto& [type, id] : std::vector<std::pair<std::string, std::string>>{
           {"project", "p1"}, {"project", "p2"}, {"phase", "ph1"}, {"phase", "ph2"}, {"task", "t1"}, {"task", "t2"},
           {"context_node", mine.id}, {"context_node", retired.id}, {"context_node", theirs.id},
           // rows whose records do not exist
           {"phase", "ghostphase"}, {"task", "ghosttask"}, {"context_node", "ghostnode"}}) {
    ASSERT_TRUE(index_entity(conn, type, id, "Name", "shared word"));
  }
  auto scoped = search_scoped(conn, "p1", "shared");
  ASSERT_TRUE(scoped) << scoped.error();
  EXPECT_EQ(ids_of(*scoped), (std::set<std::string>{"project/p1", "phase/ph1", "task/t1", "context_node/" + mine.id,
                                                    "context_node/" + retired.id}));
  auto all = search(conn, "shared");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 12u);
  auto none = search_scoped(conn, "nobody", "shared");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SearchTest, ARowThatIsNotTextFailsTheSearch) {
  ASSERT_TRUE(conn.exec("INSERT INTO specs_fts (entity_type, entity_id, name, content) VALUES ('project', 5, 'n', 'odd')"));
  auto hits = search(conn, "odd");
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().kind(), ErrorKind::Database);
}

TEST_F(SearchTest, RankingKeepsTheProjectsActiveNodesBestFirst) {
  const auto strong = node("Strong", "p1", "project", "", "rule", "cache cache cache");
  const auto weak = node("Weak", "p1", "project", "", "rule", "cache and a great many other words here");
  const auto inactive = node("Inactive", "p1", "project", "", "rule", "cache cache cache cache");
  ASSERT_TRUE(conn.execute("UPDATE context_node SET active = 0 WHERE id = ?1", inactive.id));
  const auto foreign = node("Foreign", "p2", "project", "", "rule", "cache cache cache cache");
  for (const auto& n : {strong, weak, inactive, foreign}) ASSERT_TRUE(index_entity(conn, "context_node", n.id, n.name, n.content));
  ASSERT_TRUE(index_entity(conn, "project", "p1", "One", "cache cache cache cache cache"));

  auto ranked = search_rank::rank_context_nodes(conn, "p1", sanitize_fts_query("cache"));
  ASSERT_TRUE(ranked) << ranked.error();
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].first, strong.id);
  EXPECT_EQ((*ranked)[1].first, weak.id);
  EXPECT_GT((*ranked)[0].second, (*ranked)[1].second);
  EXPECT_GT((*ranked)[1].second, 0.0);

  auto empty = search_rank::rank_context_nodes(conn, "p1", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SearchTest, BlankQueriesNeverReachTheDatabase) {
  // Without the table any statement fails; a blank query must answer before preparing one.
  ASSERT_TRUE(conn.exec("DROP TABLE specs_fts"));
  for (auto query : {"", "   ", "\t\n"}) {
    auto hits = search(conn, query);
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
    auto scoped = search_scoped(conn, "p1", query);
    ASSERT_TRUE(scoped);
    EXPECT_TRUE(scoped->empty());
  }
  EXPECT_FALSE(search(conn, "word"));
}

}  // namespace
}  // namespace quorvane::db::search
