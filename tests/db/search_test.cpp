/*
 * Checks full-text search over the specs_fts table from user text to hit list: quoting the text
 * into an FTS5 query, global and per-project search, ranking, paging and the cap on ranked rows.
 * Rows enter through index_entity or plain SQL on the fixture's `conn` and come back through
 * search or search_scoped, where tests compare them as ids or as type/id strings. The fixtures
 * stack: one adds a mixed set of 45 scored rows, another a large block of rows sharing a word with
 * two nodes' names. Rows must be indexed in the order the tests give, because the cap keeps the
 * ones indexed last.
 */
#include "db/search.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/graph_fixture.h"
#include "db/search_rank.h"

namespace quorvane::db::search {
namespace {

class SearchTest : public testing::GraphTest {
 protected:
  // Joins type and id, so rows of different types cannot be mistaken for one another. The set
  // drops order and repeats, so a check through it says nothing about ranking or about a row
  // returned twice.
  std::set<std::string> ids_of(const std::vector<SearchResult>& hits) {
    std::set<std::string> out;
    for (const auto& hit : hits) out.insert(hit.entity_type + "/" + hit.entity_id);
    return out;
  }
};

// The text is cut at white space, each piece is put in double quotes with its inner quotes
// doubled, and the pieces are joined with a bare OR. An OR or NEAR typed by the user ends up
// inside quotes, so FTS5 reads it as a word and not as an operator.
TEST(SanitizeFtsQueryTest, EveryPieceBecomesOneQuotedAlternative) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Repeated words stay repeated, and text of white space alone gives an empty string, not a pair
  // of quotes. A NUL becomes a space inside its piece instead of splitting it, hence one quoted "a
  // b"; that input needs its explicit length 3, since a plain literal would end at the NUL.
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
  // Holds both "near" and "or" as ordinary words, so the operator-like queries below have
  // something to find when they are taken as text.
  ASSERT_TRUE(index_entity(conn, "context_node", "n1", "Rule", "keep the near field and the or gate"));
  struct Case {
    std::string query;
    std::set<std::string> expected;
  };
  // A quoted piece that the tokenizer splits becomes a phrase, its words in a row. So write:docs
  // finds "write docs" in t1, while content:docs finds nothing because no row has "content"
  // followed by "docs". In NEAR( docs the bracket is dropped and the two words are alternatives:
  // "near" brings n1 and "docs" brings t1.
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
  // Unbalanced quotes and brackets, bare operators, column filters and broken or cut-off UTF-8.
  // The strings with a NUL carry an explicit length, because otherwise they would end before it.
  std::vector<std::string> queries = {
      "\"", "\"\"\"", "a\"", "(", ")", "(a OR b", "*", "^", "^a", "a*b", "NEAR", "NEAR/3", "AND", "NOT a", "OR",
      "-a", "+", ":", "name:", "{name content}:x", "a:b:c", "'", "\\", "%", "\u2026", "\xff\xfe", "\xe2\x80",
      std::string("\0", 1), std::string("x\0\"\0", 4)};
  // Covers the control characters from 1 to 31 inside a word; NUL is already in the list above.
  for (char c = 1; c < 0x20; ++c) queries.push_back(std::string("a") + c + "b");
  queries.push_back("\x7f");
  std::string many;
  // Even numbers are followed by a space and odd ones by OR, giving "w0 w1 OR w2 w3 OR ...". Since
  // a typed OR counts as a word too, this makes 3000 + 1500 = 4500 quoted alternatives in one
  // query.
  for (int i = 0; i < 3000; ++i) many += "w" + std::to_string(i) + (i % 2 ? " OR " : " ");
  queries.push_back(many);
  for (const auto& q : queries) {
    // Printed escaped and cut to 40 bytes, because some queries hold control bytes or invalid
    // UTF-8 and the last one runs to thousands of words.
    SCOPED_TRACE(::testing::PrintToString(q.substr(0, 40)));
    auto hits = search(conn, q);
    // Only success is checked: a query may find nothing, but it must not come back as an error.
    EXPECT_TRUE(hits) << hits.error();
    auto scoped = search_scoped(conn, "p1", q);
    EXPECT_TRUE(scoped) << scoped.error();
  }
}

TEST_F(SearchTest, AtMostTwentyHitsBestFirstWithSnippets) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "filler" + std::to_string(i) + " ";
  // The word stands once at the end of 300 others, so this row matches "needle" but is far longer
  // than the remaining rows, which bm25 counts against it.
  long_text += "needle";
  ASSERT_TRUE(index_entity(conn, "context_node", "long", "Long", long_text));
  ASSERT_TRUE(index_entity(conn, "context_node", "best", "Best", "needle needle needle"));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(index_entity(conn, "context_node", "n" + std::to_string(i), "Node", "a needle in hay " + std::to_string(i)));
  }
  auto hits = search(conn, "needle");
  ASSERT_TRUE(hits) << hits.error();
  // 32 rows match: the long one, the best one and the 30 of the loop. The answer stops at 20.
  ASSERT_EQ(hits->size(), 20u);
  EXPECT_EQ(hits->front().entity_id, "best");
  // Text this short comes back whole, with no ellipsis.
  EXPECT_EQ(hits->front().content, "needle needle needle");

  auto cut = search(conn, "filler5");
  ASSERT_TRUE(cut);
  // Words match as whole tokens, so "filler5" does not also stand for "filler50", and only the
  // long row has it.
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ(cut->front().name, "Long");
  EXPECT_NE(cut->front().content.find("filler5"), std::string::npos);
  // The ellipsis marks where text was left out, which together with the size check shows that a
  // long record is returned as an excerpt around the match.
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
  // Sets the node inactive in its record before indexing it. The scoped search below still expects
  // it, so the active flag does not remove a row there, unlike in rank_context_nodes.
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
  // The scoped search needs a record that leads to the project: a phase directly, a task through
  // its phase. The ghost rows have no record and so belong to no project.
  EXPECT_EQ(ids_of(*scoped), (std::set<std::string>{"project/p1", "phase/ph1", "task/t1", "context_node/" + mine.id,
                                                    "context_node/" + retired.id}));
  auto all = search(conn, "shared");
  ASSERT_TRUE(all);
  // The global search applies no such test: 2 projects, 2 phases, 2 tasks, 3 nodes and 3 ghost
  // rows make 12, which still fits on one page.
  EXPECT_EQ(all->size(), 12u);
  // An unknown project is an empty answer, not an error.
  auto none = search_scoped(conn, "nobody", "shared");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SearchTest, ARowThatIsNotTextFailsTheSearch) {
  // The id is stored as the integer 5. The row matches through its content, so the failure comes
  // from reading the hit, and it fails the whole search instead of being skipped or converted.
  ASSERT_TRUE(conn.exec("INSERT INTO specs_fts (entity_type, entity_id, name, content) VALUES ('project', 5, 'n', 'odd')"));
  auto hits = search(conn, "odd");
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().kind(), ErrorKind::Database);
}

TEST_F(SearchTest, RankingKeepsTheProjectsActiveNodesBestFirst) {
  const auto strong = node("Strong", "p1", "project", "", "rule", "cache cache cache");
  const auto weak = node("Weak", "p1", "project", "", "rule", "cache and a great many other words here");
  // The inactive and the foreign node repeat the word more often than the strong one, and the
  // project row more often still. If a filter were lost, they would come out on top and not merely
  // at the end.
  const auto inactive = node("Inactive", "p1", "project", "", "rule", "cache cache cache cache");
  ASSERT_TRUE(conn.execute("UPDATE context_node SET active = 0 WHERE id = ?1", inactive.id));
  const auto foreign = node("Foreign", "p2", "project", "", "rule", "cache cache cache cache");
  for (const auto& n : {strong, weak, inactive, foreign}) ASSERT_TRUE(index_entity(conn, "context_node", n.id, n.name, n.content));
  ASSERT_TRUE(index_entity(conn, "project", "p1", "One", "cache cache cache cache cache"));

  // Takes the already quoted query, not the user's text, and answers pairs of node id and score.
  auto ranked = search_rank::rank_context_nodes(conn, "p1", sanitize_fts_query("cache"));
  ASSERT_TRUE(ranked) << ranked.error();
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].first, strong.id);
  EXPECT_EQ((*ranked)[1].first, weak.id);
  // Here a larger score is better and scores are positive, whereas FTS5's own bm25 gives lower
  // numbers to better matches. Code that sorts or combines these must not assume the FTS5
  // direction.
  EXPECT_GT((*ranked)[0].second, (*ranked)[1].second);
  EXPECT_GT((*ranked)[1].second, 0.0);

  // The empty string is what sanitize_fts_query makes of blank text, so it has to give an empty
  // list and not an error.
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
  // Proves that the dropped table does make a real query fail; without this the loop above could
  // pass for another reason.
  EXPECT_FALSE(search(conn, "word"));
}

TEST(ProjectKeyTest, OneTokenPerProjectIdInCodeAndInSql) {
  auto opened = Connection::open_read_write(":memory:");
  ASSERT_TRUE(opened);
  Connection& conn = *opened;
  // The ids differ by case only, contain a space or a non-ASCII letter, or are empty. These are
  // the inputs where a key built from the id's text as it stands would collide or break into
  // several tokens.
  const std::vector<std::string> ids = {"p1", "ABC", "abc", "", "a b", "caf\u00e9", "0123456789abcdef"};
  std::set<std::string> keys;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const std::string key = project_key(id);
    keys.insert(key);
    EXPECT_TRUE(key.starts_with("p") && key.ends_with("0"));
    // Only lowercase hex digits and the letter p may occur, so the tokenizer finds no separator in
    // a key and no capitals to fold.
    EXPECT_EQ(key.find_first_not_of("0123456789abcdefp"), std::string::npos);
    // Rows can be keyed from C++ or inside a statement, so both ways must give the same key for
    // the same id, or rows keyed one way would be missed by the other.
    auto in_sql = conn.query_optional_text("SELECT " + project_key_sql("?1"), id);
    ASSERT_TRUE(in_sql) << in_sql.error();
    EXPECT_EQ(in_sql->value_or("(null)"), key);
  }
  // Seven ids must give seven different keys; the set would be smaller if two of them met.
  EXPECT_EQ(keys.size(), ids.size());
  // The bytes of "p1" are 70 and 31 in hex, which stand between the leading p and the closing 0.
  EXPECT_EQ(project_key("p1"), "p70310");
  auto null_key = conn.query_optional_text("SELECT " + project_key_sql("NULL"));
  ASSERT_TRUE(null_key);
  // The query succeeded, but its value is NULL: a missing project id yields no key, which differs
  // from the key of the empty id.
  EXPECT_FALSE(*null_key);
}

TEST_F(SearchTest, ProjectsWhoseIdsReadAlikeToTheTokenizerStayApart) {
  // Case folding, stemming and punctuation make these ids alike as words, never as keys.
  const std::vector<std::string> projects = {"ABC", "abc", "test", "tests", "testing", "a-b", "a b", "ab"};
  for (const auto& id : projects) {
    ASSERT_TRUE(conn.execute("INSERT INTO project (id, name, goal_statement) VALUES (?1, ?2, '')", id, "Project " + id));
    const auto n = node("Node of " + id, id, "project", "", "rule", "common words");
    // No name or content is passed here; they are taken from the node's record, as the check on
    // the hit's name below relies on.
    ASSERT_TRUE(index_entity(conn, "context_node", n.id));
  }
  for (const auto& id : projects) {
    SCOPED_TRACE(id);
    auto hits = search_scoped(conn, id, "common");
    ASSERT_TRUE(hits) << hits.error();
    // Eight nodes share the same content, so a key that met another project's would show up as a
    // second hit.
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().name, "Node of " + id);
  }
}

TEST_F(SearchTest, AScopedSearchRanksAsTheGlobalOneDoes) {
  // Rows of both projects with every degree of match, so any score the scope filter added
  // would reorder them.
  for (int i = 0; i < 12; ++i) {
    std::string content;
    // Row 7, for example, gets 7 % 5 + 1 = 3 times "alpha", 7 fillers and no "beta", and goes to
    // p2 because 7 is odd.
    for (int w = 0; w <= i % 5; ++w) content += "alpha ";
    for (int w = 0; w < i; ++w) content += "filler" + std::to_string(w) + " ";
    if (i % 3 == 0) content += "beta";
    const auto n = node("N" + std::to_string(i), i % 2 ? "p2" : "p1", "project", "", "rule", content);
    ASSERT_TRUE(index_entity(conn, "context_node", n.id));
  }
  for (auto query : {"alpha", "alpha beta", "beta"}) {
    SCOPED_TRACE(query);
    // There are 12 rows in all, fewer than the page limit, so the global answer is complete and
    // dropping the rows of p2 leaves the full order expected of the scoped search.
    auto all = search(conn, query);
    ASSERT_TRUE(all) << all.error();
    std::vector<std::string> expected;
    for (const auto& hit : *all) {
      if (count(fmt::format("SELECT COUNT(*) FROM context_node WHERE id = '{}' AND project_id = 'p1'", hit.entity_id)))
        expected.push_back(hit.entity_id);
    }
    auto scoped = search_scoped(conn, "p1", query);
    ASSERT_TRUE(scoped) << scoped.error();
    std::vector<std::string> got;
    for (const auto& hit : *scoped) got.push_back(hit.entity_id);
    // Keeps the comparison from passing on two empty lists.
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, expected);
  }
}

// Rows of three types whose scores spread over many values and tie in places (same length, same
// count of the word), indexed in an order that is not their rank's.
class CappedSearchTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    const char* types[] = {"task", "phase", "context_node"};
    for (int i = 0; i < 45; ++i) {
      std::string content;
      // Runs from 1 to 4 times and never 0, so all 45 rows match "paging". The counts repeat every
      // 12 rows: r1 and r13 get the same text and type, which gives a tie.
      for (int w = 0; w <= (i * 7) % 4; ++w) content += "paging ";
      for (int w = 0; w < (i * 5) % 6; ++w) content += "filler" + std::to_string(w) + " ";
      if (i % 4 == 0) content += "rare";
      if (i % 9 == 0) content += " word";
      ASSERT_TRUE(index_entity(conn, types[i % 3], "r" + std::to_string(i), "Row", content));
    }
  }

  // Every row the search answers for one type (or all), page after page.
  std::vector<std::string> all_pages(std::string_view query, std::optional<std::string> type, int64_t candidates) {
    // Pages until one comes back short: 45 rows take pages of 20, 20 and 5. A total that is a
    // multiple of the limit costs one more, empty page.
    std::vector<std::string> out;
    for (int64_t offset = 0;; offset += kSearchLimit) {
      auto hits = search(conn, query, {.entity_type = type, .offset = offset, .candidates = candidates});
      EXPECT_TRUE(hits) << hits.error();
      // Also leaves on an error, because EXPECT_TRUE does not stop the function and an error has
      // no hits to read.
      if (!hits || hits->empty()) return out;
      for (const auto& hit : *hits) out.push_back(hit.entity_type + "/" + hit.entity_id);
      if (hits->size() < static_cast<std::size_t>(kSearchLimit)) return out;
    }
  }
};

TEST_F(CappedSearchTest, BelowTheCapTheAnswerIsTheOneOfRankingEveryRow) {
  // bm25 over every matching row, ordered by FTS5 itself: the statement before the cap.
  auto uncapped = [&](std::string_view query, const std::optional<std::string>& type, int64_t offset) {
    // The weights go by column, and the fifth is 0, so a match in that column adds nothing to the
    // score. A NULL type switches the type filter off. The selected columns must keep this order,
    // since row_to_result reads them below.
    auto stmt = conn.prepare(
        "SELECT entity_type, entity_id, name, snippet(specs_fts, 3, '', '', '\u2026', 64) FROM specs_fts "
        "WHERE specs_fts MATCH ?1 AND rank MATCH 'bm25(1.0, 1.0, 1.0, 1.0, 0.0)' "
        "AND (?3 IS NULL OR entity_type = ?3) ORDER BY rank LIMIT ?2 OFFSET ?4");
    EXPECT_TRUE(stmt);
    // Values are bound by position: query, limit, type and offset fill ?1 to ?4, although ?3
    // stands before ?2 in the statement.
    EXPECT_TRUE(stmt->bind_all(text_match(sanitize_fts_query(query)), kSearchLimit, type, offset));
    std::vector<SearchResult> out;
    while (true) {
      auto more = stmt->step();
      EXPECT_TRUE(more);
      if (!more || !*more) return out;
      out.push_back(*row_to_result(*stmt));
    }
  };
  struct Case {
    std::string query;
    std::optional<std::string> type;
    int64_t offset;
  };
  const Case cases[] = {
      {"paging", std::nullopt, 0}, {"paging", std::nullopt, 20}, {"paging", std::nullopt, 40},
      {"paging", "task", 0},       {"paging", "phase", 3},       {"rare word", std::nullopt, 0},
      {"rare", "context_node", 0}, {"filler3 rare", std::nullopt, 5}, {"nothing", std::nullopt, 0},
      {"paging", "task", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.type.value_or("all") + " " + std::to_string(c.offset));
    auto expected = uncapped(c.query, c.type, c.offset);
    auto got = search(conn, c.query, {.entity_type = c.type, .offset = c.offset});
    ASSERT_TRUE(got) << got.error();
    // Compares whole results in order, so excerpts and the order among equal scores must agree
    // too, not just the ids.
    EXPECT_EQ(*got, expected);
  }
  // With 45 matching rows the first page must be full; this rules out a reference statement that
  // agrees only because it finds nothing.
  EXPECT_EQ(uncapped("paging", std::nullopt, 0).size(), 20u);
}

TEST_F(CappedSearchTest, TheCapCutsTheRankedRowsAndATypesPagesFollowTheMixedOrder) {
  // All 45 rows match "paging"; a cap of 30 ranks the 30 indexed last only.
  const auto everything = all_pages("paging", std::nullopt, kSearchCandidates);
  ASSERT_EQ(everything.size(), 45u);
  const auto capped = all_pages("paging", std::nullopt, 30);
  ASSERT_EQ(capped.size(), 30u);
  std::set<std::string> last_thirty;
  // Rows were indexed from r0 to r44, so the last thirty are r15 to r44.
  for (int i = 15; i < 45; ++i) {
    const char* types[] = {"task", "phase", "context_node"};
    last_thirty.insert(std::string(types[i % 3]) + "/r" + std::to_string(i));
  }
  EXPECT_EQ(std::set<std::string>(capped.begin(), capped.end()), last_thirty);
  // The ranked ones keep the order they have when every row is ranked.
  std::vector<std::string> expected_order;
  for (const auto& id : everything) {
    if (last_thirty.contains(id)) expected_order.push_back(id);
  }
  // The cap chooses which rows get a score but does not change the score: bm25 takes its word and
  // length figures from the whole table, so the order between two ranked rows stays the same.
  EXPECT_EQ(capped, expected_order);

  // One type's pages are the mixed answer's hits of that type, in its order, whatever the cap.
  for (int64_t cap : {int64_t{30}, int64_t{7}, kSearchCandidates}) {
    // The cap counts rows before the type is looked at. With a cap of 7 the ranked rows are r38 to
    // r44, of which only r39 and r42 are tasks, so the task pages hold those two and not seven.
    const auto mixed = all_pages("paging", std::nullopt, cap);
    for (const std::string& type : std::vector<std::string>{"task", "phase", "context_node"}) {
      SCOPED_TRACE(type + " cap " + std::to_string(cap));
      std::vector<std::string> expected;
      for (const auto& id : mixed) {
        if (id.starts_with(type + "/")) expected.push_back(id);
      }
      EXPECT_EQ(all_pages("paging", type, cap), expected);
    }
  }
  // Past the ranked rows there is nothing, and no cap answers nothing at all.
  auto past = search(conn, "paging", {.entity_type = std::nullopt, .offset = 30, .candidates = 30});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
  auto none = search(conn, "paging", {.entity_type = std::nullopt, .offset = 0, .candidates = 0});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quorvane::db::search

namespace quorvane::db::search {
namespace {

// Nodes that all carry a common word, written after the one named by it and the one whose name
// starts with it: past the cap on ranked rows, those two are outside the rows ranked.
class NameTierTest : public SearchTest {
 protected:
  void bulk(int64_t rows) {
    // Neither this node nor the next has "config" in its content; they match it through their
    // names alone. Bulk rows have it three times in their content and names that start with
    // "Rule".
    exact = node("Config", "p1", "project", "", "rule", "how the settings are read").id;
    prefixed = node("Config loader", "p1", "project", "", "rule", "reads the settings file").id;
    ASSERT_TRUE(conn.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
        "SELECT printf('bulk%05d', i), 'p1', printf('Rule %d', i), 'rule', 'project', "
        "'the config of part ' || i || ' config config' FROM n",
        rows)));
    // The named two first: the index's newest rows are the bulk ones.
    ASSERT_TRUE(index_entity(conn, "context_node", exact));
    ASSERT_TRUE(index_entity(conn, "context_node", prefixed));
    // Writes to the index directly, so it has to fill project_key itself. The ids are padded to
    // five digits, which makes their text order the numeric one and bulk00001 the oldest of the
    // block.
    ASSERT_TRUE(conn.exec(fmt::format(
        "INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) "
        "SELECT 'context_node', id, name, content, {} FROM context_node WHERE id LIKE 'bulk%' ORDER BY id",
        project_key_sql("project_id"))));
  }

  // Keeps order and repeats, unlike ids_of, for checks on ranking and on rows returned twice.
  static std::vector<std::string> ids(const std::vector<SearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.entity_id);
    return out;
  }

  // Empty until bulk() has run, so a test has to call it before using them.
  std::string exact, prefixed;
};

TEST_F(NameTierTest, AnExactNameThenItsPrefixesComeFirstPastTheCap) {
  bulk(kSearchCandidates + 50);
  // The common word matches more rows than are ranked: the named nodes are not among those.
  ASSERT_EQ(count("SELECT COUNT(*) FROM specs_fts WHERE specs_fts MATCH 'config'"), kSearchCandidates + 52);
  // Neither case nor white space around the query may change which name counts as exact.
  for (const char* query : {"config", "Config", "  CONFIG\t"}) {
    SCOPED_TRACE(query);
    auto hits = search(conn, query);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), static_cast<std::size_t>(kSearchLimit));
    EXPECT_EQ((*hits)[0].entity_id, exact);
    EXPECT_EQ((*hits)[0].name, "Config");
    EXPECT_EQ((*hits)[0].content, "how the settings are read");
    EXPECT_EQ((*hits)[1].entity_id, prefixed);
    EXPECT_TRUE((*hits)[2].entity_id.starts_with("bulk")) << (*hits)[2].entity_id;
    auto scoped = search_scoped(conn, "p1", query);
    ASSERT_TRUE(scoped) << scoped.error();
    // All nodes here belong to p1, so limiting the search to it must change neither the hits nor
    // their order.
    EXPECT_EQ(ids(*scoped), ids(*hits));
  }
  // A name found by its beginning alone, though its last word is no word of the index.
  auto loader = search(conn, "config loa");
  ASSERT_TRUE(loader) << loader.error();
  // The word "config" also matches the bulk rows, so only the match on the start of the name can
  // put this node first. The node named just "Config" does not begin with the query.
  EXPECT_EQ(loader->front().entity_id, prefixed);
}

TEST_F(NameTierTest, PagesTypesAndProjectsKeepTheNameTierOnce) {
  bulk(100);
  const int64_t cap = 40;
  auto page = [&](std::string_view query, int64_t offset, std::optional<std::string> type = std::nullopt) {
    auto hits = search(conn, query, {.entity_type = std::move(type), .offset = offset, .candidates = cap});
    EXPECT_TRUE(hits) << hits.error();
    // A failed search is reported above and then becomes an empty page, which also ends the paging
    // loop below.
    return hits ? ids(*hits) : std::vector<std::string>{};
  };
  // Page after page: the named rows once, at the top, then the ranked ones without them.
  std::vector<std::string> seen;
  for (int64_t offset = 0;; offset += kSearchLimit) {
    auto hits = page("config", offset);
    seen.insert(seen.end(), hits.begin(), hits.end());
    if (hits.size() < static_cast<std::size_t>(kSearchLimit)) break;
  }
  // The named rows come on top of the cap and count towards the offset: the first page holds 2
  // named and 18 ranked rows, the second 20 ranked ones, the third the last 2.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(cap + 2));  // the named two, then the 40 rows ranked
  EXPECT_EQ(seen[0], exact);
  EXPECT_EQ(seen[1], prefixed);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  // A page that starts inside the name tier runs on into the ranked rows.
  EXPECT_EQ(page("config", 1), std::vector<std::string>(seen.begin() + 1, seen.begin() + 1 + kSearchLimit));
  // One type's pages: this type's hits in the same order; a type without names or rows has none.
  EXPECT_EQ(page("config", 0, "context_node"), std::vector<std::string>(seen.begin(), seen.begin() + kSearchLimit));
  EXPECT_TRUE(page("config", 0, "task").empty());

  // Another project's node of the same name: the global search finds both, the scoped one its own.
  const auto theirs = node("Config", "p2", "project", "", "rule", "theirs");
  ASSERT_TRUE(index_entity(conn, "context_node", theirs.id));
  const auto everywhere = page("config", 0);
  ASSERT_GE(everywhere.size(), 3u);
  // Nodes with equally exact names follow each other by id. The ids are not fixed by the test, so
  // min and max work out which comes first; the prefix match stays behind both.
  EXPECT_EQ(std::vector<std::string>(everywhere.begin(), everywhere.begin() + 3),
            (std::vector<std::string>{std::min(exact, theirs.id), std::max(exact, theirs.id), prefixed}));
  auto mine = search_scoped(conn, "p1", "config", {.entity_type = std::nullopt, .offset = 0, .candidates = cap});
  ASSERT_TRUE(mine);
  // The other project's node of the same name must not take a place on this page, so it equals the
  // first page read before that node existed.
  EXPECT_EQ(ids(*mine), std::vector<std::string>(seen.begin(), seen.begin() + kSearchLimit));
  auto only_theirs = search_scoped(conn, "p2", "config");
  ASSERT_TRUE(only_theirs);
  // This node matches by its exact name and, as the row indexed last, among the ranked rows too,
  // yet it is returned once.
  EXPECT_EQ(ids(*only_theirs), std::vector<std::string>{theirs.id});
}

}  // namespace
}  // namespace quorvane::db::search
