/*
 * Pins down the arithmetic of context selection on small graphs. The helper tests cover how an
 * intent becomes tokens and how a date becomes an age. The fixture then stores nodes with a chosen
 * text, age, scope and task, indexes them, and reads the scores back by name. The expected values
 * are sums of a few parts: up to 0.1 for recency, 0.6 for the text match, 0.25 for an active task,
 * and 0.05 or 0.03 for feature or domain scope. The day is passed in, so results do not depend on
 * the clock.
 */
#include "context_engine/context_selection.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/context_edge.h"
#include "db/graph_fixture.h"
#include "db/search.h"
#include "db/taxonomy.h"
#include "context_engine/context_selection_helpers.h"

namespace quorvane::context_engine::context_selection {
namespace {

namespace helpers = context_selection_helpers;
using db::context_node::ContextNode;

TEST(ContextSelectionHelpersTest, TokensDropShortPiecesStopWordsAndSplitOnPunctuation) {
  EXPECT_EQ(helpers::extract_tokens("Add JWT-based auth to the user_profile API"),
            (std::vector<std::string>{"add", "jwt", "based", "auth", "user", "profile", "api"}));
  // Each piece falls out as a number or a short or common word; the apostrophe splits "we're" into
  // two pieces of two letters.
  EXPECT_TRUE(helpers::extract_tokens("It is 12 of the 7 -- ?! and we're here").empty());
  // Lower-casing reaches beyond ASCII, and repeated tokens are kept, so a caller that needs
  // distinct words has to remove duplicates itself.
  EXPECT_EQ(helpers::extract_tokens("ÉCOLE/école api.api"), (std::vector<std::string>{"école", "école", "api", "api"}));
}

TEST(ContextSelectionHelpersTest, AgeInDaysReadsTheDatePartOnly) {
  const int64_t today = helpers::days_from_civil(2024, 6, 30);
  EXPECT_EQ(helpers::days_from_civil(1970, 1, 1), 0);
  // Thirty years of 365 days plus 7 leap days reach 10957 for the start of 2000, and January with
  // a 29-day February adds 60.
  EXPECT_EQ(helpers::days_from_civil(2000, 3, 1), 11017);
  // An unreadable date counts as 30 days, the age at which recency reaches zero, so it earns
  // nothing. Real ages are not capped here, as the 60 shows.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"2024-06-15T10:00:00.000Z", 15},
      {"2024-06-30", 0},
      {"2024-06-30Z", 0},
      {"2024-07-05T00:00:00Z", 0},  // the future counts as today
      {"+2024-+06-+15", 15},
      {"2024-06-15 10:00:00", 30},  // a space instead of "T": unreadable
      {"2024-06", 30},
      {"", 30},
      {"2024-06-x", 30},
      {"2024--15", 30},
      {"99999999999999999999-01-01", 30},  // too large for its type
      {"2024-05-31", 30},
      {"2024-05-01", 60},
  };
  for (const auto& [text, days] : cases) EXPECT_EQ(helpers::days_since(text, today), days) << text;
}

class ContextSelectionTest : public testing::GraphTest {
 protected:
  static constexpr const char* kToday = "2024-06-30T12:00:00.000Z";
  void SetUp() override {
    GraphTest::SetUp();
    today = helpers::days_from_civil(2024, 6, 30);
    ASSERT_TRUE(conn.exec("INSERT INTO phase (id, project_id, name, phase_order) VALUES ('ph', 'p1', 'P', 1)"));
  }
  // A node indexed for search, updated at the given time, optionally tied to a task of a status.
  ContextNode scored_node(const std::string& name, const std::string& content, const std::string& level,
                          std::optional<std::string> task_status = std::nullopt, const std::string& updated = kToday,
                          const std::string& project = "p1") {
    auto n = node(name, project, level, level == "project" ? "" : "auth", "rule", content);
    if (task_status) {
      const std::string task = "task-" + name;
      EXPECT_TRUE(conn.execute("INSERT INTO task (id, phase_id, name, status) VALUES (?1, 'ph', ?1, ?2)", task,
                               *task_status));
      EXPECT_TRUE(conn.execute("UPDATE context_node SET task_id = ?1 WHERE id = ?2", task, n.id));
    }
    // Replaces the time stored on creation, so that the age of the node is exactly what the test
    // asked for.
    EXPECT_TRUE(conn.execute("UPDATE context_node SET updated_at = ?1 WHERE id = ?2", updated, n.id));
    EXPECT_TRUE(db::search::index_entity(conn, "context_node", n.id));
    return n;
  }
  std::map<std::string, double> select(const std::string& intent, std::size_t limit = 50) {
    auto items = select_context_at(conn, "p1", intent, limit, today);
    // EXPECT is used because ASSERT needs a function returning void; on failure the map stays
    // empty and later lookups with at() throw.
    EXPECT_TRUE(items) << items.error();
    std::map<std::string, double> out;
    if (items) {
      // Keyed by name for readable expectations, so the nodes of one test need distinct names.
      for (const auto& item : *items) out[item.name] = item.score;
    }
    return out;
  }
  void auto_edge(const ContextNode& from, const ContextNode& to, double confidence) {
    ASSERT_TRUE(db::context_edge::create_auto_context_edge(conn, from.id, to.id, "related_to", confidence, "{}"));
  }
  int64_t today = 0;
};

TEST_F(ContextSelectionTest, ScoresCombineRecencyMatchTaskAndScope) {
  scored_node("best", "login rate limiting for the login endpoint", "feature", "in_progress");
  scored_node("review", "login rate limiting for the login endpoint", "feature", "review");
  scored_node("pending", "nothing relevant", "domain", "pending", "2024-06-15T00:00:00Z");
  scored_node("done", "nothing relevant", "domain", "done");
  scored_node("backlog", "nothing relevant", "domain", "backlog");
  scored_node("plain", "unrelated words", "project");
  const auto scores = select("add rate limiting to the login endpoint");
  // The full set of parts: 0.1 recency, 0.6 match, 0.25 task and 0.05 feature scope.
  EXPECT_NEAR(scores.at("best"), 1.0, 1e-9);
  // The same text and age as "best", but the status "review" does not count as active, so the 0.25
  // is missing.
  EXPECT_NEAR(scores.at("review"), 0.75, 1e-9);
  EXPECT_NEAR(scores.at("pending"), 0.05 + 0.25 + 0.03, 1e-9);  // 15 days: half the recency
  // Updated today and in a domain, yet without a match or an active task these parts do not bring
  // a node into the result.
  EXPECT_FALSE(scores.contains("done"));
  EXPECT_FALSE(scores.contains("backlog"));
  EXPECT_FALSE(scores.contains("plain"));
}

TEST_F(ContextSelectionTest, ScoresPassAlongOutgoingEdgesByConfidence) {
  // 0.25 (pending task) + 0.05 (feature) + no recency (40 days old) = 0.3
  auto source = scored_node("source", "nothing", "feature", "pending", "2024-05-21T00:00:00Z");
  auto full = scored_node("full", "x", "project");
  auto half = scored_node("half", "x", "project");
  auto weak = scored_node("weak", "x", "project");
  auto conflicting = scored_node("conflicting", "x", "project");
  auto pointing_in = scored_node("pointing in", "x", "project");
  auto retired = scored_node("retired", "x", "project");
  auto elsewhere = scored_node("elsewhere", "x", "project", std::nullopt, kToday, "p2");
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, source.id, full.id, "depends_on"));
  auto_edge(source, half, 0.5);
  auto_edge(source, weak, 0.3);
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, source.id, conflicting.id, "conflicts_with"));
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, pointing_in.id, source.id, "depends_on"));
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, source.id, retired.id, "depends_on"));
  // The edge was created while the node was active, so its absence below comes from the check on
  // the target, not from a missing edge.
  db::context_node::ContextNodeUpdate deactivate;
  deactivate.active = false;
  ASSERT_TRUE(db::context_node::update_context_node(conn, retired.id, deactivate));
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, source.id, elsewhere.id, "depends_on"));

  const auto scores = select("nothing here");  // "nothing" matches the source only
  // The source and its three targets within reach. The conflicting edge, the incoming edge, the
  // inactive target and the one in another project contribute nothing.
  EXPECT_EQ(scores.size(), 4u);
  EXPECT_NEAR(scores.at("source"), 0.6 + 0.25 + 0.05, 1e-9);  // 40 days old: no recency
  // Half of 0.9 at full confidence; the next two multiply that 0.45 by 0.5 and 0.3.
  EXPECT_NEAR(scores.at("full"), 0.45, 1e-9);
  EXPECT_NEAR(scores.at("half"), 0.225, 1e-9);
  EXPECT_NEAR(scores.at("weak"), 0.135, 1e-9);
  // Without a match the source scores 0.3 and passes 0.15, 0.075; 0.045 is dropped.
  ASSERT_TRUE(conn.execute("DELETE FROM specs_fts WHERE entity_id = ?1", source.id));
  const auto decayed = select("pending work on source");
  EXPECT_NEAR(decayed.at("source"), 0.3, 1e-9);
  EXPECT_NEAR(decayed.at("full"), 0.15, 1e-9);
  EXPECT_NEAR(decayed.at("half"), 0.075, 1e-9);
  for (const char* absent : {"weak", "conflicting", "pointing in", "retired", "elsewhere"}) {
    EXPECT_FALSE(decayed.contains(absent)) << absent;
  }
}

TEST_F(ContextSelectionTest, AHigherDirectScoreIsKeptNotSummedAndTheLimitCuts) {
  auto source = scored_node("source", "throttle", "feature", "in_progress");
  auto target = scored_node("target", "throttle", "feature");
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, source.id, target.id, "depends_on"));
  // Both words are filed under the same term, which is what links "rate" to "throttle".
  ASSERT_TRUE(db::taxonomy::create_taxonomy_entry(conn, std::string("p1"), "ratelimit", "rate", std::nullopt, {}));
  ASSERT_TRUE(db::taxonomy::create_taxonomy_entry(conn, std::string("p1"), "ratelimit", "throttle", std::nullopt, {}));
  // "rate" reaches "throttle" through the vocabulary.
  const auto scores = select("rate");
  EXPECT_NEAR(scores.at("source"), 1.0, 1e-9);
  EXPECT_NEAR(scores.at("target"), 0.75, 1e-9);  // direct 0.75 beats 0.5 passed along the edge

  // The cut comes after scoring, so a limit of 1 leaves the highest-scored node, and a limit of 0
  // is a valid request with an empty answer.
  auto top = select_context_at(conn, "p1", "rate", 1, today);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, "source");
  EXPECT_TRUE(select_context_at(conn, "p1", "rate", 0, today)->empty());
}

TEST_F(ContextSelectionTest, TheIntentSearchesTheProjectsTextThroughItsKey) {
  scored_node("login", "login endpoint", "feature");
  scored_node("unrelated", "billing screens", "feature");
  scored_node("elsewhere", "login endpoint", "feature", std::nullopt, kToday, "p2");
  // The project's key narrows the search; words of an intent never match the key column,
  // even when one of them is the key itself.
  const std::string key = db::search::project_key("p1");
  // The key alone finds nothing, although the search itself uses it to stay within the project.
  EXPECT_TRUE(select(key).empty());
  const auto scores = select("login " + key);
  // The second project's node has the same text and must not appear; adding the key to the intent
  // does not change the score of the match.
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_NEAR(scores.at("login"), 0.1 + 0.6 + 0.05, 1e-9);
}

TEST_F(ContextSelectionTest, AnIntentWithoutTokensReadsNothing) {
  // With both tables gone, a query on either would fail, so the success below shows that an intent
  // without tokens returns before reaching them.
  ASSERT_TRUE(conn.exec("DROP TABLE context_edge; DROP TABLE taxonomy_entry"));
  auto none = select_context_at(conn, "p1", "to be or not to be, 42!", 5, today);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // A single usable token is enough to reach the vocabulary, and the failed read comes back as an
  // error instead of an empty selection.
  EXPECT_FALSE(select_context_at(conn, "p1", "login", 5, today));  // the expansion fails
}

}  // namespace
}  // namespace quorvane::context_engine::context_selection
