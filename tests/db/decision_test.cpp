/*
 * Checks the decision log through its public functions against the database supplied by the base
 * fixture. Tests create rows with create_decision, directly or through decide, then compare what
 * later calls return with what was stored, including the exact error texts for refused input. The
 * paging test also overwrites creation times so that ordering does not depend on how fast the rows
 * were made, and the last test feeds altered JSON of a stored decision to the snapshot reader.
 */
#include "db/decision.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/planning_fixture.h"

namespace quorvane::db::decision {
namespace {

class DecisionTest : public testing::PlanningTest {
 protected:
  // A failed create is recorded without stopping the test, which then continues with an empty
  // Decision.
  Decision decide(const std::string& text, const std::string& project = "p1") {
    auto created = create_decision(conn, {.project_id = project, .decision = text, .made_by = "user"});
    EXPECT_TRUE(created) << created.error();
    return created ? *created : Decision{};
  }
};

TEST_F(DecisionTest, CreateChecksTheMakerAndStoresDefaults) {
  // These are near misses: wrong case, another word, nothing at all and a trailing space. The
  // match is exact, with no trimming or case folding.
  for (const std::string maker : {"User", "system", "", "agent "}) {
    auto refused = create_decision(conn, {.project_id = "p1", .decision = "d", .made_by = maker});
    ASSERT_FALSE(refused) << maker;
    EXPECT_EQ(refused.error().message(), fmt::format("invalid made_by '{}': must be 'user' or 'agent'", maker));
    EXPECT_EQ(refused.error().hint(), ErrorHint::Invalid);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM decision_log"), 0);

  auto by_agent = create_decision(conn, {.project_id = "p1", .decision = "Use SQLite", .made_by = "agent"});
  ASSERT_TRUE(by_agent) << by_agent.error();
  EXPECT_EQ(by_agent->forbids, "[]");
  EXPECT_EQ(by_agent->agent_name, std::nullopt);
  EXPECT_EQ(by_agent->task_id, std::nullopt);
  EXPECT_EQ(by_agent->rationale, "");
  EXPECT_EQ(*get_decision(conn, by_agent->id), *by_agent);

  // The ordered variant keeps members in the order they were written; plain nlohmann::json would
  // sort them and hide a change in order.
  nlohmann::ordered_json json = *by_agent;
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "task_id", "decision", "rationale",
                                            "alternatives_considered", "made_by", "agent_name", "created_at",
                                            "forbids"}));
  EXPECT_TRUE(json["agent_name"].is_null());
  EXPECT_EQ(json["forbids"], "[]");

  // An unknown project passes the maker check and is refused by the database instead, hence the
  // different error kind.
  auto orphan = create_decision(conn, {.project_id = "nope", .decision = "d", .made_by = "user"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::Database);
}

TEST_F(DecisionTest, SetForbidsAcceptsArraysOfStringsByteForByte) {
  Decision d = decide("Keep the API small");
  struct Case {
    std::string text;
    std::string error;  // empty: stored as given
  };
  // The order matters: the last accepted text is the one the final check of this test expects to
  // find still stored, so new accepted cases belong before it.
  const std::vector<Case> cases = {
      {"[]", ""},
      {R"(["src/**"])", ""},
      {R"([ "src/**" ,  "docs/*.md" ])", ""},
      {"{}", "forbids must be a JSON array of strings"},
      {"[1]", "forbids must be a JSON array of strings"},
      {R"(["a", null])", "forbids must be a JSON array of strings"},
      {R"("src/**")", "forbids must be a JSON array of strings"},
      {"null", "forbids must be a JSON array of strings"},
      {"\xEF\xBB\xBF[]", "forbids is not valid JSON: byte-order mark before the value"},
  };
  for (const auto& c : cases) {
    auto set = set_forbids(conn, d.id, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(set) << c.text << ": " << set.error();
      EXPECT_EQ(set->forbids, c.text);
      EXPECT_EQ(get_decision(conn, d.id)->forbids, c.text);
    } else {
      ASSERT_FALSE(set) << c.text;
      EXPECT_EQ(set.error().message(), c.error);
      EXPECT_EQ(set.error().hint(), ErrorHint::Invalid);
    }
  }
  // Only the prefix is compared, which leaves the parser's own wording free to change.
  auto broken = set_forbids(conn, d.id, "[");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("forbids is not valid JSON: ")) << broken.error();
  // The text is checked before the decision is looked up.
  EXPECT_EQ(set_forbids(conn, "missing", "[1]").error().message(), "forbids must be a JSON array of strings");
  EXPECT_EQ(set_forbids(conn, "missing", "[]").error().message(), "decision not found: missing");
  // None of the refused texts replaced the value, and its odd spacing survived as given.
  EXPECT_EQ(get_decision(conn, d.id)->forbids, R"([ "src/**" ,  "docs/*.md" ])");
}

TEST_F(DecisionTest, UpdateReplacesTheTextsOnly) {
  Decision d = decide("Use REST");
  // A value other than the default "[]" is stored first, so that an update which reset it would
  // show.
  ASSERT_TRUE(set_forbids(conn, d.id, R"(["grpc/**"])"));
  auto updated = update_decision(conn, d.id, "Use HTTP", "", "");
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->decision, "Use HTTP");
  EXPECT_EQ(updated->rationale, "");
  EXPECT_EQ(updated->forbids, R"(["grpc/**"])");
  EXPECT_EQ(updated->created_at, d.created_at);
  EXPECT_EQ(update_decision(conn, "missing", "a", "b", "c").error().message(), "decision not found: missing");
}

TEST_F(DecisionTest, DeletesAndTaskRemovalKeepTheLogConsistent) {
  auto t = task(phase("Design").id);
  auto d = create_decision(conn, {.project_id = "p1", .task_id = t.id, .decision = "d", .made_by = "agent",
                                  .agent_name = "claude"});
  ASSERT_TRUE(d);
  ASSERT_TRUE(task::delete_task(conn, t.id));
  auto kept = get_decision(conn, d->id);
  ASSERT_TRUE(kept);
  // Removing the task clears the link but keeps the decision and its other fields.
  EXPECT_EQ(kept->task_id, std::nullopt);
  EXPECT_EQ(kept->agent_name, "claude");

  ASSERT_TRUE(delete_decision(conn, d->id));
  auto again = delete_decision(conn, d->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "decision not found: " + d->id);
}

TEST_F(DecisionTest, PagesAreNewestFirstAndKeepDecisionsSharingATimestamp) {
  std::vector<std::string> ids;
  // The middle two share a timestamp, and a page size of 2 puts the page break right between them.
  // A cursor holding the time alone would skip or repeat one of them.
  for (const char* at : {"2024-01-01T00:00:01.000Z", "2024-01-01T00:00:02.000Z", "2024-01-01T00:00:02.000Z",
                         "2024-01-01T00:00:03.000Z"}) {
    Decision d = decide(at);
    set_created_at("decision_log", d.id, at);
    ids.push_back(d.id);
  }
  // A decision in another project would raise the total to five if the project filter failed.
  decide("elsewhere", "p2");
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // The bound ends the test even if a faulty cursor kept returning the same page.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = list_decisions_paginated(conn, "p1", 2, cursor);
    ASSERT_TRUE(page) << page.error();
    // The listing returns up to one row beyond the limit as a sign that more follow. Here the
    // first call gives three rows, of which two are kept, and the second gives the remaining two
    // and ends the loop.
    bool more = page->size() > 2;
    if (more) page->pop_back();
    for (const auto& d : *page) seen.push_back(d.id);
    if (!more) break;
    // The cursor is taken after the extra row is dropped, so that row opens the next page instead
    // of being lost.
    cursor = page_cursor(page->back());
  }
  ASSERT_EQ(seen.size(), 4u);
  // Only the two ends are checked, since the order of the pair sharing a timestamp depends on
  // their ids.
  EXPECT_EQ(seen.front(), ids[3]);
  EXPECT_EQ(seen.back(), ids[0]);
  EXPECT_TRUE(list_decisions_paginated(conn, "p1", 10, std::string())->empty());
  // A cursor need not name an existing row: "9999" sorts after the 2024 timestamps, so all four
  // rows come back.
  EXPECT_EQ(list_decisions_paginated(conn, "p1", 10, std::string("9999"))->size(), 4u);
  // The listing without pages runs the other way, oldest first.
  EXPECT_EQ(list_decisions(conn, "p1")->front().id, ids[0]);
}

TEST_F(DecisionTest, SnapshotReaderDefaultsOptionalMembers) {
  nlohmann::json full = decide("Use SQLite");
  // Each call erases from a fresh copy, so the cases do not affect one another.
  auto without = [&](std::initializer_list<const char*> keys) {
    auto copy = full;
    for (const char* key : keys) copy.erase(key);
    return copy.dump();
  };
  auto read = parse_decision(without({"forbids", "task_id", "agent_name"}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->forbids, "[]");
  EXPECT_EQ(read->task_id, std::nullopt);

  auto no_maker = parse_decision(without({"made_by"}));
  ASSERT_FALSE(no_maker);
  EXPECT_EQ(no_maker.error().message(), "missing field `made_by`");
  auto numeric = full;
  // A missing forbids gets the default, but one of the wrong type is an error.
  numeric["forbids"] = 1;
  EXPECT_FALSE(parse_decision(numeric.dump()));
  EXPECT_EQ(parse_decision("[]").error().message(), "invalid type: array, expected struct Decision");
  // The text is written by hand because a JSON object in memory cannot hold the same key twice.
  EXPECT_EQ(parse_decision(R"({"made_by":"user","made_by":"agent"})").error().message(), "duplicate field `made_by`");
}

}  // namespace
}  // namespace quorvane::db::decision
