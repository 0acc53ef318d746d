// A thin RAII layer over the SQLite C API.
//
// Connection owns one sqlite3 handle (closed on destruction). Statement owns one prepared
// statement; every value is bound as a parameter. A connection keeps the statements it prepared
// once they are done with, up to a bound (least recently used go first), and hands them out again
// for the same SQL text, reset and with their bindings cleared; a statement in use is out of the
// cache, so a second use of the same text while the first is open prepares its own. A statement
// that outlives its connection is finalized on its own. Column readers come in strict forms that
// fail with a Database error when the stored type does not fit (NULL for a required text, a text
// where an integer is wanted), so one bad row fails a whole read instead of yielding junk. A
// connection must only be used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace quorvane::db {

// The error of the connection's last failed call, carrying SQLite's message and code.
QuorvaneError sqlite_error(sqlite3* handle, int rc);

// How many finished statements a connection keeps for reuse unless told otherwise.
inline constexpr std::size_t kStatementCacheSize = 64;

// A connection's finished statements by SQL text; shared with the statements it lent, so one
// that comes back after the connection closed finds it closed instead of freed.
struct StatementCache {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    uint64_t used = 0;  // tick of its last return; the lowest goes first
  };
  using Map = std::unordered_map<std::string, Kept, Hash, std::equal_to<>>;

  ~StatementCache() { clear(); }
  // Finalizes every kept statement.
  void clear();
  // Takes the one kept statement of this text out; an empty node when there is none.
  Map::node_type take(std::string_view sql);
  // Keeps a finished statement (reset, bindings cleared), or finalizes it when the connection
  // closed, caching is off, or another statement of the same text is kept already.
  void give_back(Map::node_type node);
  // Finalizes the least recently used kept statements until at most `size` are kept.
  void trim_to(std::size_t size);

  Map kept;
  std::size_t capacity = kStatementCacheSize;
  uint64_t tick = 0;
  bool closed = false;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* handle) : stmt_(stmt), handle_(handle) {}
  // A statement that goes back to `cache` under its node's text when done with.
  Statement(StatementCache::Map::node_type node, sqlite3* handle, std::shared_ptr<StatementCache> cache);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL text ("?1").
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Status bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Status bind(int index, double value);
  Status bind(int index, std::nullptr_t);
  Status bind(int index, const std::optional<std::string>& text);
  Status bind(int index, const std::optional<int64_t>& value);
  Status bind(int index, const std::optional<double>& value);

  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // true when a row is available, false when the statement is done.
  Result<bool> step();
  // Runs the statement to completion, ignoring rows.
  Status run();
  void reset();

  int column_count() const;
  int column_type(int index) const;
  bool is_null(int index) const;

  Result<std::string> text(int index) const;
  Result<std::optional<std::string>> optional_text(int index) const;
  Result<int64_t> int64(int index) const;
  Result<std::optional<int64_t>> optional_int64(int index) const;
  Result<double> real(int index) const;
  Result<std::optional<double>> optional_real(int index) const;
  Result<bool> boolean(int index) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  QuorvaneError column_error(int index, std::string_view wanted) const;
  // Returns the statement to its cache, or finalizes it.
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* handle_ = nullptr;
  // Set for a statement that returns to its connection's cache: its text and its slot.
  StatementCache::Map::node_type node_;
  std::shared_ptr<StatementCache> cache_;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle), statements_(std::make_shared<StatementCache>()) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens with the given sqlite3_open_v2 flags. A path holding a NUL byte fails.
  static Result<Connection> open(const std::string& path, int flags);
  // Read-write, create, URI names, no per-connection mutex.
  static Result<Connection> open_read_write(const std::string& path);

  // Runs a batch of ';'-separated statements.
  Status exec(std::string_view sql);
  // The statement of `sql` (its first statement only), from the connection's cache when one is
  // kept; it goes back there when destroyed.
  Result<Statement> prepare(std::string_view sql);

  // How many finished statements the connection keeps (0: none); more kept ones are finalized.
  void set_statement_cache_size(std::size_t size);
  // Finalizes the kept statements (to give their memory back).
  void clear_statement_cache();
  // How many finished statements are kept now.
  std::size_t cached_statements() const;
  // Finalizes the kept statements and hands the unused page cache back, for a connection that
  // will idle a while.
  void release_memory();
  // Bytes the connection's page cache holds now.
  std::size_t cache_used_bytes() const;

  // Convenience: prepares, binds, and runs a statement that returns no rows of interest.
  template <typename... Args>
  Status execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return bound;
    return stmt->run();
  }

  // The first column of the first row as text; none when there is no row or it is NULL.
  template <typename... Args>
  Result<std::optional<std::string>> query_optional_text(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return fail(bound.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    return stmt->optional_text(0);
  }

  // The first column of the first row as a 64-bit integer; none when there is no row or it is
  // NULL.
  template <typename... Args>
  Result<std::optional<int64_t>> query_optional_int64(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return fail(bound.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<int64_t>{};
    return stmt->optional_int64(0);
  }

  // Whether the query yields at least one row.
  template <typename... Args>
  Result<bool> query_exists(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return fail(bound.error());
    return stmt->step();
  }

  // The first column of the first row as a 64-bit integer; a query without rows fails.
  template <typename... Args>
  Result<int64_t> query_int64(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return fail(bound.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(QuorvaneError::database("query returned no rows", SQLITE_DONE));
    return stmt->int64(0);
  }

  int64_t last_insert_rowid() const;
  int changes() const;
  bool autocommit() const;
  sqlite3* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void close();

 private:
  sqlite3* handle_ = nullptr;
  std::shared_ptr<StatementCache> statements_;
};

// A deferred transaction that rolls back unless committed.
class Transaction {
 public:
  // requires: the connection's lock, until commit or drop.
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Runs a batch of ';'-separated statements in one transaction: all of them or none.
// requires: the connection's lock.
Status exec_atomically(Connection& conn, std::string_view sql);

// Moves a column read into a record's field, or passes its failure on: row-mapping functions
// chain one call per column.
template <typename T, typename Field>
Status take(Result<T> column, Field& field) {
  if (!column) return fail(column.error());
  field = std::move(*column);
  return {};
}

// Runs `sql` with the arguments bound to ?1, ?2, ... and maps every row through `read_row`
// (a Statement& → Result<T> function); the first failure, of the statement or of a row, ends
// the read and nothing partial is returned.
// requires: the connection's lock.
template <typename ReadRow, typename... Args>
auto read_rows(Connection& conn, std::string_view sql, ReadRow read_row, const Args&... args)
    -> Result<std::vector<typename std::invoke_result_t<ReadRow, Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<ReadRow, Statement&>::value_type;
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(args...); !bound) return fail(bound.error());
  std::vector<Row> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    auto row = read_row(*stmt);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
}

// The names of a table's columns, in order (PRAGMA table_info).
// requires: the connection's lock.
Result<std::vector<std::string>> table_columns(Connection& conn, std::string_view table);

// The file behind a connection's main database; empty for one closed, in memory or temporary.
std::string database_file(const Connection& conn);

}  // namespace quorvane::db
