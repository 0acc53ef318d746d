#include "db/sqlite.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvane::db {
namespace {

TEST(SqliteTest, StrictColumnReadersRefuseWrongTypes) {
  auto conn = Connection::open_read_write(":memory:");
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (a TEXT, b INTEGER); INSERT INTO t VALUES (NULL, 'x');"));
  auto stmt = conn->prepare("SELECT a, b FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_FALSE(stmt->text(0));
  EXPECT_EQ(stmt->text(0).error().kind(), ErrorKind::Database);
  EXPECT_EQ(*stmt->optional_text(0), std::nullopt);
  EXPECT_FALSE(stmt->int64(1));
  EXPECT_FALSE(stmt->optional_int64(1));
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto conn = Connection::open_read_write(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (a INTEGER)"));
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", int64_t{1}));
  }
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", int64_t{2}));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteTest, OpenRefusesPathWithNul) {
  std::string path("a\0b.db", 6);
  auto conn = Connection::open_read_write(path);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::Database);
}

TEST(SqliteTest, BindAllBindsInOrderAndNulls) {
  auto conn = Connection::open_read_write(":memory:");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (a TEXT, b INTEGER, c TEXT)"));
  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1, ?2, ?3)", std::string("x"), int64_t{7},
                            std::optional<std::string>{}));
  auto stmt = conn->prepare("SELECT a, b, c FROM t");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(*stmt->text(0), "x");
  EXPECT_EQ(*stmt->int64(1), 7);
  EXPECT_TRUE(stmt->is_null(2));
}

}  // namespace
}  // namespace quorvane::db
