#include "db/sqlite.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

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

// Counts the statement journals SQLite puts in files, over the default file system.
struct SubjournalCountingVfs {
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_vfs* real = nullptr;
  static inline int files = 0;
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    if (flags & SQLITE_OPEN_SUBJOURNAL) ++files;
    return real->xOpen(real, name, file, flags, out_flags);
  }
  static const char* install() {
    if (!real) {
      real = sqlite3_vfs_find(nullptr);
      vfs = *real;
      vfs.zName = "subjournal-counting";
      vfs.xOpen = &open;
      sqlite3_vfs_register(&vfs, 0);
    }
    return vfs.zName;
  }
};

// A statement that fires triggers keeps the pages it changes in a statement journal; past a
// threshold the journal goes to a temporary file, and every later statement of the same
// transaction then writes its pages there, two system calls a page. One statement changing a
// few hundred kilobytes (a journal prune, a cascade) must not put the rest of a long write,
// such as a derivation's edges or a restore's rows, on that path.
TEST(SqliteTest, AStatementOfAFewHundredKilobytesKeepsItsJournalInMemory) {
  // The first connection sets the process's configuration, which has to come before the
  // library's first use (registering a file system is one).
  ASSERT_TRUE(Connection::open_read_write(":memory:"));
  const std::string vfs = SubjournalCountingVfs::install();
  quorvane::testing::TempDir dir;
  auto conn = Connection::open_read_write("file:" + (dir / "journal.db").string() + "?vfs=" + vfs);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->exec(
      "PRAGMA journal_mode = WAL;"
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE);"
      "CREATE TABLE changed (id INTEGER);"
      "CREATE TRIGGER t_changed AFTER UPDATE ON t BEGIN INSERT INTO changed VALUES (NEW.id); END;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO t SELECT i, printf('%05d', i) || hex(zeroblob(100)) FROM n;"));
  ASSERT_GT(*conn->query_int64("PRAGMA page_count") * *conn->query_int64("PRAGMA page_size"), 256 * 1024);
  SubjournalCountingVfs::files = 0;
  ASSERT_TRUE(conn->exec("BEGIN; UPDATE t SET v = v || '.';"));  // every page of t and its index
  for (int id = 1; id <= 20; ++id) ASSERT_TRUE(conn->execute("UPDATE t SET v = v || '!' WHERE id = ?1", id));
  ASSERT_TRUE(conn->exec("COMMIT"));
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM changed"), 3020);
  EXPECT_EQ(SubjournalCountingVfs::files, 0);
}

// A statement inside a savepoint that changes megabytes keeps every page it changes in its
// journal and can still be undone: it neither fails for the journal's size nor loses a page.
TEST(SqliteTest, AStatementOfMegabytesInsideASavepointRunsAndRollsBack) {
  ASSERT_TRUE(Connection::open_read_write(":memory:"));  // the process's configuration first
  quorvane::testing::TempDir dir;
  auto conn = Connection::open_read_write((dir / "large.db").string());
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->exec(
      "PRAGMA journal_mode = WAL;"
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO t SELECT i, printf('%05d', i) || hex(zeroblob(200)) FROM n;"));
  ASSERT_GT(*conn->query_int64("PRAGMA page_count") * *conn->query_int64("PRAGMA page_size"), 4 << 20);
  const std::string sum = "SELECT SUM(length(v)) FROM t";
  const int64_t before = *conn->query_int64(sum);

  struct Case {
    const char* end;  // how the savepoint ends
    int64_t added;    // bytes added to every row once it has
  };
  const Case cases[] = {{"ROLLBACK TO s; RELEASE s", 0}, {"RELEASE s", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    ASSERT_TRUE(conn->exec("BEGIN; SAVEPOINT s;"));
    auto changed = conn->exec("UPDATE t SET v = v || '.'");  // every page of t and its index
    ASSERT_TRUE(changed) << changed.error();
    ASSERT_TRUE(conn->exec(std::string(c.end) + "; COMMIT"));
    EXPECT_EQ(*conn->query_int64(sum), before + c.added * 12000);
    auto integrity = conn->query_optional_text("PRAGMA integrity_check");
    ASSERT_TRUE(integrity && *integrity);
    EXPECT_EQ(**integrity, "ok");
  }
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

// ---- the connection's statement cache ----

// How many times a statement has run since it was prepared: a kept statement comes back with
// its count, a freshly prepared one with none.
int runs_of(const Statement& stmt) { return sqlite3_stmt_status(stmt.get(), SQLITE_STMTSTATUS_RUN, 0); }

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open_read_write((dir / "cache.db").string());
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
    ASSERT_TRUE(conn.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  }

  // The values of column a that `stmt` yields from where it stands.
  static std::vector<int64_t> rest_of(Statement& stmt) {
    std::vector<int64_t> out;
    while (true) {
      auto row = stmt.step();
      EXPECT_TRUE(row) << row.error();
      if (!row || !*row) return out;
      out.push_back(*stmt.int64(0));
    }
  }

  quorvane::testing::TempDir dir;
  Connection conn;
};

TEST_F(StatementCacheTest, AKeptStatementComesBackResetWithoutBindingsOrLocks) {
  const std::string sql = "SELECT a FROM t WHERE ?1 IS NULL OR a = ?1 ORDER BY a";
  sqlite3_stmt* first_handle = nullptr;
  {
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt);
    first_handle = stmt->get();
    ASSERT_TRUE(stmt->bind(1, int64_t{2}));
    ASSERT_TRUE(*stmt->step());  // left in the middle of its read
    EXPECT_EQ(*stmt->int64(0), 2);
  }
  EXPECT_EQ(conn.cached_statements(), 1u);

  // A writer on another connection is not held up by the statement left mid-read.
  auto writer = Connection::open_read_write((dir / "cache.db").string());
  ASSERT_TRUE(writer);
  sqlite3_busy_timeout(writer->get(), 0);
  EXPECT_TRUE(writer->execute("INSERT INTO t VALUES (4)"));

  auto again = conn.prepare(sql);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first_handle);
  EXPECT_EQ(runs_of(*again), 1);
  EXPECT_EQ(conn.cached_statements(), 0u);  // out of the cache while in use
  // From the first row, with ?1 unbound (NULL) again.
  EXPECT_EQ(rest_of(*again), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(StatementCacheTest, NestedUseOfOneTextGetsItsOwnStatement) {
  const std::string sql = "SELECT a FROM t ORDER BY a";
  auto outer = conn.prepare(sql);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(*outer->int64(0), 1);
  {
    auto inner = conn.prepare(sql);
    ASSERT_TRUE(inner);
    EXPECT_NE(inner->get(), outer->get());
    EXPECT_EQ(rest_of(*inner), (std::vector<int64_t>{1, 2, 3}));
  }
  // The inner read neither moved nor reset the outer one.
  EXPECT_EQ(rest_of(*outer), (std::vector<int64_t>{2, 3}));
  outer = Statement();
  EXPECT_EQ(conn.cached_statements(), 1u);  // one kept per text; the other finalized
  // Nested uses through the query helpers while a read of the same text is open.
  auto reader = conn.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(reader && *reader->step());
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM t"), 3);
  EXPECT_EQ(*reader->int64(0), 3);
}

TEST_F(StatementCacheTest, AStatementOutlivingItsConnectionStaysUsable) {
  // Moved connections take their kept statements along.
  auto stmt = conn.prepare("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(stmt && *stmt->step());
  Connection moved = std::move(conn);
  {
    auto other = moved.prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(other);
  }
  EXPECT_EQ(moved.cached_statements(), 1u);

  // Closed under a statement still in use: the statement reads on and finalizes itself.
  moved.close();
  EXPECT_EQ(moved.cached_statements(), 0u);
  EXPECT_EQ(*stmt->int64(0), 1);
  EXPECT_EQ(rest_of(*stmt), (std::vector<int64_t>{2, 3}));
  stmt = Statement();

  // Destroyed under one, likewise.
  auto opened = Connection::open_read_write((dir / "cache.db").string());
  ASSERT_TRUE(opened);
  auto owner = std::make_unique<Connection>(std::move(*opened));
  auto left = owner->prepare("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(left && *left->step());
  owner.reset();
  EXPECT_EQ(rest_of(*left), (std::vector<int64_t>{2, 3}));
}

TEST_F(StatementCacheTest, KeptStatementsFollowSchemaChanges) {
  const std::string sql = "SELECT * FROM t ORDER BY a";
  {
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->column_count(), 1);
  }
  ASSERT_TRUE(conn.exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'"));
  {
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->column_count(), 2);
    EXPECT_EQ(*stmt->text(1), "x");
  }
  // The table replaced by one of another shape under the same name.
  ASSERT_TRUE(conn.exec("DROP TABLE t; CREATE TABLE t (a TEXT, c INTEGER); INSERT INTO t VALUES ('new', 9);"));
  {
    auto stmt = conn.prepare(sql);
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->column_count(), 2);
    EXPECT_EQ(*stmt->text(0), "new");
    EXPECT_EQ(*stmt->int64(1), 9);
  }
  // Gone altogether: the kept statement fails as a fresh prepare would.
  ASSERT_TRUE(conn.exec("DROP TABLE t"));
  auto gone = conn.prepare(sql);
  if (gone) {
    auto row = gone->step();
    ASSERT_FALSE(row);
    EXPECT_NE(row.error().display().find("no such table"), std::string::npos) << row.error();
  } else {
    EXPECT_NE(gone.error().display().find("no such table"), std::string::npos) << gone.error();
  }
}

TEST_F(StatementCacheTest, TheCacheKeepsAtMostItsBoundLeastRecentlyUsedFirst) {
  struct Case {
    std::size_t bound;
    std::vector<std::string> used;      // prepared, run and given back, in this order
    std::vector<std::string> kept;      // prepared again: found kept
    std::vector<std::string> not_kept;  // prepared again: prepared afresh
  };
  const std::string a = "SELECT 1", b = "SELECT 2", c = "SELECT 3";
  const std::vector<Case> cases = {
      {2, {a, b, c}, {b, c}, {a}},
      {2, {a, b, a, c}, {a, c}, {b}},  // a used again, so b is the oldest
      {1, {a, b}, {b}, {a}},
      {0, {a, b}, {}, {a, b}},
      {kStatementCacheSize, {a, b, c}, {a, b, c}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << "bound " << test.bound << ", " << test.used.size() << " uses");
    conn.clear_statement_cache();
    conn.set_statement_cache_size(test.bound);
    for (const auto& sql : test.used) {
      auto stmt = conn.prepare(sql);
      ASSERT_TRUE(stmt && *stmt->step());
    }
    EXPECT_EQ(conn.cached_statements(), test.kept.size());
    // Checked one by one, each given back before the next, so no check evicts another.
    for (const auto& sql : test.kept) {
      auto stmt = conn.prepare(sql);
      ASSERT_TRUE(stmt);
      EXPECT_GE(runs_of(*stmt), 1) << sql;
    }
    for (const auto& sql : test.not_kept) {
      auto stmt = conn.prepare(sql);
      ASSERT_TRUE(stmt);
      EXPECT_EQ(runs_of(*stmt), 0) << sql;
    }
  }
  // Lowering the bound finalizes what is over it.
  conn.set_statement_cache_size(3);
  for (const auto& sql : {a, b, c}) ASSERT_TRUE(conn.prepare(sql));
  EXPECT_EQ(conn.cached_statements(), 3u);
  conn.set_statement_cache_size(1);
  EXPECT_EQ(conn.cached_statements(), 1u);
  conn.clear_statement_cache();
  EXPECT_EQ(sqlite3_next_stmt(conn.get(), nullptr), nullptr);  // nothing left prepared
}

}  // namespace
}  // namespace quorvane::db
