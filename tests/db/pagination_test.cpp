/*
 * Checks the paging helpers twice: first as plain functions over limits, cursor texts and
 * hand-made rows, then inside real SQL against an in-memory SQLite table. The list helpers in the
 * fixture parse the cursor, build the condition and ordering from it, and ask for one row more
 * than the limit. from_results turns that extra row into has_more and a next cursor, which the
 * tests feed back until no page is left. The table holds tied timestamps and tied orders, because
 * ties are where a cursor can lose or repeat rows.
 */
#include "db/pagination.h"

#include <gtest/gtest.h>

#include <limits>

#include "db/sqlite.h"

namespace quorvane::db::pagination {
namespace {

TEST(PaginationTest, EffectiveLimit) {
  struct Case {
    std::optional<uint32_t> limit;
    uint32_t expected;
  };
  // An absent limit becomes 100, 0 is raised to 1, and values above 500 are lowered to 500. The
  // cases 499, 500 and 501 pin the upper edge from both sides.
  const Case cases[] = {
      {std::nullopt, 100}, {0, 1},     {1, 1},      {499, 499},
      {500, 500},          {501, 500}, {1000, 500}, {std::numeric_limits<uint32_t>::max(), 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_limit({c.limit, std::nullopt}), c.expected) << c.limit.value_or(-1);
  }
}

struct Row {
  std::string id;
  std::string created_at;
};
// nlohmann finds this overload by argument-dependent lookup, so it has to stay in Row's namespace.
// The ordered type keeps id before created_at, which the exact text comparisons below depend on.
void to_json(nlohmann::ordered_json& out, const Row& row) { out = {{"id", row.id}, {"created_at", row.created_at}}; }
std::string cursor_of(const Row& row) { return format_cursor(row.created_at, row.id); }

TEST(PaginationTest, FromResultsTrimsTheExtraRowAndSetsTheCursor) {
  std::vector<Row> rows = {{"c", "t3"}, {"b", "t2"}, {"a", "t1"}};
  // Three rows against a limit of 3 leave no extra row, so the cursor is null even though the last
  // row could supply one.
  auto full = PaginatedResponse<Row>::from_results(rows, 3, cursor_of);
  EXPECT_EQ(full.data.size(), 3u);
  EXPECT_FALSE(full.has_more);
  EXPECT_EQ(full.to_json().dump(),
            R"({"data":[{"id":"c","created_at":"t3"},{"id":"b","created_at":"t2"},{"id":"a","created_at":"t1"}],)"
            R"("next_cursor":null,"has_more":false})");

  // With a limit of 2 the third row only proves that more exist. It is dropped, and the cursor
  // comes from the last row kept, giving "t2|b" and not "t1|a".
  auto partial = PaginatedResponse<Row>::from_results(rows, 2, cursor_of);
  ASSERT_EQ(partial.data.size(), 2u);
  EXPECT_EQ(partial.data.back().id, "b");
  EXPECT_TRUE(partial.has_more);
  EXPECT_EQ(
      partial.to_json().dump(),
      R"({"data":[{"id":"c","created_at":"t3"},{"id":"b","created_at":"t2"}],"next_cursor":"t2|b","has_more":true})");

  // With no last row to build a cursor from, data is still an empty array and not null.
  auto empty = PaginatedResponse<Row>::from_results({}, 5, cursor_of);
  EXPECT_EQ(empty.to_json().dump(), R"({"data":[],"next_cursor":null,"has_more":false})");
}

TEST(PaginationTest, CursorsCarryKeyAndIdAndBareKeysStillRead) {
  struct Case {
    std::string after;
    std::string key;
    std::optional<std::string> id;
  };
  // The split is at the last bar, so "a|b|c" gives key "a|b" and id "c". Without a bar the whole
  // text is the key and the id is absent, which differs from an empty id.
  const Case cases[] = {
      {"2026-01-01T00:00:00.000Z|0a1b", "2026-01-01T00:00:00.000Z", "0a1b"},
      {"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", std::nullopt},
      {"", "", std::nullopt},
      {"-3|x", "-3", "x"},
      {"a|b|c", "a|b", "c"},
  };
  for (const auto& c : cases) {
    Cursor cursor = parse_cursor(c.after);
    EXPECT_EQ(cursor.key, c.key) << c.after;
    EXPECT_EQ(cursor.id, c.id) << c.after;
  }
  Cursor round_trip = parse_cursor(format_cursor("2026-01-01T00:00:00.000Z", "ff"));
  EXPECT_EQ(round_trip.key, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(round_trip.id, "ff");
}

TEST(PaginationTest, IntegerKeysReadAsSigned64BitDecimalOrZero) {
  struct Case {
    std::string key;
    int64_t expected;
  };
  // The whole text must be one number with at most one sign, so "5a" and " 5" give 0 and not 5. A
  // value out of range also gives 0 instead of being clamped: 9223372036854775808 is one above
  // INT64_MAX.
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"", 0},
      {"abc", 0},
      {"5a", 0},
      {" 5", 0},
      {"+-5", 0},
      {"--5", 0},
      {"+", 0},
      {"-", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_integer_key(c.key), c.expected) << c.key;
}

TEST(PaginationTest, PaginationParamsDebugNamesBothFields) {
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // arguments at the comma inside the braces.
  EXPECT_EQ((PaginationParams{10, std::nullopt}).debug(), "PaginationParams { limit: Some(10), after: None }");
  EXPECT_EQ((PaginationParams{std::nullopt, "t|x"}).debug(), R"(PaginationParams { limit: None, after: Some("t|x") })");
}

// A list shaped like the real ones, to page through with the helpers the storage functions use.
class KeysetListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = *db::Connection::open_read_write(":memory:");
    ASSERT_TRUE(
        conn_.exec("CREATE TABLE item (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, created_at TEXT NOT NULL,"
                   " phase_order INTEGER NOT NULL);"));
    // Five rows share one millisecond; one is older, one newer; another project's rows interleave.
    const char* same = "2026-02-01T10:00:00.000Z";
    // Ids go in out of order, so a sorted answer can't come from insertion order. a06 shares the
    // timestamp of the order 2 rows but has order 3, so the two lists tie in different groups.
    add("a01", "p", "2026-02-01T09:00:00.000Z", 1);
    add("a07", "p", same, 2);
    add("a03", "p", same, 2);
    add("a05", "p", same, 2);
    add("a02", "p", same, 2);
    add("a06", "p", same, 3);
    add("a04", "p", "2026-02-01T11:00:00.000Z", 3);
    // This row matches project p's tied rows in both timestamp and order, so it would turn up in
    // the results if the project filter were lost.
    add("b01", "q", same, 2);
  }

  void add(const std::string& id, const std::string& project, const std::string& created_at, int64_t order) {
    ASSERT_TRUE(conn_.execute("INSERT INTO item VALUES (?1, ?2, ?3, ?4)", id, project, created_at, order));
  }

  // The newest-first list: at most limit + 1 rows strictly beyond the cursor.
  std::vector<Row> list_newest_first(uint32_t limit, const std::optional<std::string>& after) {
    std::string sql = "SELECT id, created_at FROM item WHERE project_id = ?1";
    std::optional<Cursor> cursor;
    if (after) {
      cursor = parse_cursor(*after);
      // The 3 is the first free placeholder number, since ?1 and ?2 are taken by the project and
      // the limit. The key is then bound at 3 and the id at 4.
      sql += " AND " + beyond_cursor_sql("created_at", Direction::Descending, *cursor, 3);
    }
    sql += " ORDER BY " + order_by_sql("created_at", Direction::Descending) + " LIMIT ?2";
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(stmt->bind(1, "p"));
    // Widening before adding 1 keeps the largest uint32_t limit from wrapping round to 0.
    EXPECT_TRUE(stmt->bind(2, static_cast<int64_t>(limit) + 1));
    if (cursor) {
      EXPECT_TRUE(stmt->bind(3, cursor->key));
      // A bare key has no id, so there is nothing to bind at 4.
      if (cursor->id) {
        EXPECT_TRUE(stmt->bind(4, *cursor->id));
      }
    }
    std::vector<Row> rows;
    while (*stmt->step()) rows.push_back({*stmt->text(0), *stmt->text(1)});
    return rows;
  }

  // The phase-like list: ascending integer key read from the cursor.
  std::vector<std::string> list_by_order(uint32_t limit, const std::optional<std::string>& after,
                                         std::optional<std::string>* next) {
    std::string sql = "SELECT id, phase_order FROM item WHERE project_id = ?1";
    std::optional<Cursor> cursor;
    if (after) {
      cursor = parse_cursor(*after);
      sql += " AND " + beyond_cursor_sql("phase_order", Direction::Ascending, *cursor, 3);
    }
    sql += " ORDER BY " + order_by_sql("phase_order", Direction::Ascending) + " LIMIT ?2";
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(stmt->bind(1, "p"));
    EXPECT_TRUE(stmt->bind(2, static_cast<int64_t>(limit) + 1));
    if (cursor) {
      // The key is bound as an integer to match the column, so text that does not parse selects as
      // 0 would.
      EXPECT_TRUE(stmt->bind(3, parse_integer_key(cursor->key)));
      if (cursor->id) {
        EXPECT_TRUE(stmt->bind(4, *cursor->id));
      }
    }
    std::vector<std::pair<std::string, int64_t>> rows;
    while (*stmt->step()) rows.emplace_back(*stmt->text(0), *stmt->int64(1));
    auto page = PaginatedResponse<std::pair<std::string, int64_t>>::from_results(
        rows, limit, [](const auto& row) { return format_cursor(std::to_string(row.second), row.first); });
    *next = page.next_cursor;
    // The pairs hold id then order, while a cursor wants the key first, so the row ("a07", 2) was
    // formatted as "2|a07".
    std::vector<std::string> ids;
    for (const auto& row : page.data) ids.push_back(row.first);
    return ids;
  }

  db::Connection conn_;
};

TEST_F(KeysetListTest, PagingThroughSharedTimestampsAnswersEveryRowOnce) {
  // Newest first, with ties by descending id: the five rows of the shared millisecond run from a07
  // down to a02.
  const std::vector<std::string> expected = {"a04", "a07", "a06", "a05", "a03", "a02", "a01"};
  // The different limits end pages at different places inside the tied group. With 2, the pages
  // are a04 a07, a06 a05, a03 a02 and a01.
  for (uint32_t limit : {1u, 2u, 3u}) {
    std::vector<std::string> seen;
    std::optional<std::string> after;
    // Seven rows need at most seven pages, so the cap of 20 only matters if a cursor stops
    // advancing, where it ends an otherwise endless loop.
    for (int pages = 0; pages < 20; ++pages) {
      auto page = PaginatedResponse<Row>::from_results(list_newest_first(limit, after), limit, cursor_of);
      EXPECT_LE(page.data.size(), limit);
      for (const auto& row : page.data) seen.push_back(row.id);
      EXPECT_EQ(page.has_more, page.next_cursor.has_value());
      if (!page.has_more) break;
      after = page.next_cursor;
    }
    EXPECT_EQ(seen, expected) << "limit " << limit;
  }
}

TEST_F(KeysetListTest, BareKeyCursorSelectsStrictlyOlderRows) {
  // Without an id there is no tie to resolve, so all five rows at that exact timestamp are skipped
  // and just the older a01 remains.
  auto rows = list_newest_first(10, std::string("2026-02-01T10:00:00.000Z"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "a01");
  EXPECT_TRUE(list_newest_first(10, std::string("")).empty());  // an empty cursor answers an empty page
}

TEST_F(KeysetListTest, AscendingIntegerKeyPagesThroughSharedOrdersAndReadsBareKeys) {
  // Here ties run by ascending id: a01 has order 1, the next four have order 2, and a04 and a06
  // have order 3.
  const std::vector<std::string> expected = {"a01", "a02", "a03", "a05", "a07", "a04", "a06"};
  for (uint32_t limit : {1u, 2u, 3u}) {
    std::vector<std::string> seen;
    std::optional<std::string> after;
    for (int pages = 0; pages < 20; ++pages) {
      std::optional<std::string> next;
      for (auto& id : list_by_order(limit, after, &next)) seen.push_back(id);
      if (!next) break;
      after = next;
    }
    EXPECT_EQ(seen, expected) << "limit " << limit;
  }
  std::optional<std::string> next;
  // The bare key 2 passes over all four rows of order 2 and starts at order 3.
  EXPECT_EQ(list_by_order(10, std::string("2"), &next), (std::vector<std::string>{"a04", "a06"}));
  // Unreadable or empty keys count as 0: every order above 0.
  EXPECT_EQ(list_by_order(10, std::string("x"), &next).size(), 7u);
  EXPECT_EQ(list_by_order(10, std::string(""), &next).size(), 7u);
}

}  // namespace
}  // namespace quorvane::db::pagination
