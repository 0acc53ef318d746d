/*
 * Checks on an in-memory database which rows survive when savepoint work succeeds, fails or is
 * abandoned. The fixture opens a new connection with one table for each test. The tests write
 * through put(), then read rows() for what was kept and autocommit() for whether a transaction is
 * still open.
 */
#include "db/savepoint.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::db::savepoint {
namespace {

class SavepointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open_read_write(":memory:");
    ASSERT_TRUE(opened) << opened.error();
    conn.emplace(std::move(*opened));
    ASSERT_TRUE(conn->exec("CREATE TABLE t (v TEXT)"));
  }

  Status put(std::string_view value) { return conn->execute("INSERT INTO t (v) VALUES (?1)", value); }

  int64_t rows() { return *conn->query_int64("SELECT COUNT(*) FROM t"); }

  std::optional<Connection> conn;
};

TEST_F(SavepointTest, GuardKeepsTheWorkOnlyWhenReleased) {
  {
    auto unit = Guard::open(*conn, "kept");
    ASSERT_TRUE(unit) << unit.error();
    ASSERT_TRUE(put("a"));
    ASSERT_TRUE(unit->release());
  }
  {
    auto unit = Guard::open(*conn, "dropped");
    ASSERT_TRUE(unit) << unit.error();
    // The guard leaves scope without release(), so this insert is rolled back and the count below
    // stays at 1 instead of 2.
    ASSERT_TRUE(put("b"));
  }
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(conn->autocommit()) << "a savepoint outside a transaction ends as its own transaction";
}

// A failed work leaves nothing of itself; inside a caller's transaction the caller's own writes
// and its transaction stay.
TEST_F(SavepointTest, FailedWorkIsUndoneAndIsTheResult) {
  struct Case {
    const char* name;
    bool in_caller_transaction;
    bool unit;  // in_unit, else in_savepoint
  };
  const Case cases[] = {
      {"savepoint alone", false, false},
      {"savepoint nested", true, false},
      {"unit alone", false, true},
      {"unit nested", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one connection, so rows kept by the previous case would upset the counts.
    ASSERT_TRUE(conn->exec("DELETE FROM t"));
    if (c.in_caller_transaction) {
      ASSERT_TRUE(conn->exec("BEGIN"));
      ASSERT_TRUE(put("caller"));
    }
    // Writes before failing; without that row there would be nothing to show the rollback.
    auto work = [&]() -> Result<int> {
      if (auto s = put("work"); !s) return fail(s.error());
      return fail_other("refused");
    };
    auto done = c.unit ? in_unit(*conn, "work_unit", work) : in_savepoint(*conn, "work_unit", work);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "refused");
    EXPECT_EQ(conn->autocommit(), !c.in_caller_transaction);
    EXPECT_EQ(rows(), c.in_caller_transaction ? 1 : 0);
    if (c.in_caller_transaction) {
      ASSERT_TRUE(conn->exec("COMMIT"));
    }
    // Reuses the name "work_unit" after the failed run. By now COMMIT has ended any caller's
    // transaction, so this work runs alone in every case.
    auto kept = c.unit ? in_unit(*conn, "work_unit", [&]() -> Result<int> {
      if (auto s = put("work"); !s) return fail(s.error());
      return 7;
    })
                       : in_savepoint(*conn, "work_unit", [&]() -> Result<int> {
                           if (auto s = put("work"); !s) return fail(s.error());
                           return 7;
                         });
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, 7);
    // Two rows are the caller's committed one plus this work's; without a caller there is just the
    // latter.
    EXPECT_EQ(rows(), c.in_caller_transaction ? 2 : 1);
    EXPECT_TRUE(conn->autocommit());
  }
}

}  // namespace
}  // namespace quorvane::db::savepoint
