#include "db/sqlite.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace quorvane::db {

QuorvaneError sqlite_error(sqlite3* handle, int rc) {
  int code = handle ? sqlite3_extended_errcode(handle) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  const char* message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  return QuorvaneError::database(message ? message : sqlite3_errstr(rc), code);
}

// ---- StatementCache ----

void StatementCache::clear() {
  for (auto& [text, entry] : kept) sqlite3_finalize(entry.stmt);
  kept.clear();
}

StatementCache::Map::node_type StatementCache::take(std::string_view sql) {
  auto found = kept.find(sql);
  if (found == kept.end()) return {};
  return kept.extract(found);
}

void StatementCache::give_back(Map::node_type node) {
  sqlite3_stmt* stmt = node.mapped().stmt;
  if (closed || capacity == 0) {
    sqlite3_finalize(stmt);
    return;
  }
  // The next user starts from a statement that holds no read lock and binds nothing.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  node.mapped().used = ++tick;
  auto inserted = kept.insert(std::move(node));
  if (!inserted.inserted) {
    // Another statement of this text came back first (nested use): keep one.
    sqlite3_finalize(inserted.node.mapped().stmt);
    return;
  }
  trim_to(capacity);
}

void StatementCache::trim_to(std::size_t size) {
  while (kept.size() > size) {
    auto oldest = kept.begin();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    sqlite3_finalize(oldest->second.stmt);
    kept.erase(oldest);
  }
}

// ---- Statement ----

Statement::Statement(StatementCache::Map::node_type node, sqlite3* handle, std::shared_ptr<StatementCache> cache)
    : stmt_(node.mapped().stmt), handle_(handle), node_(std::move(node)), cache_(std::move(cache)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), handle_(other.handle_), node_(std::move(other.node_)), cache_(std::move(other.cache_)) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = other.stmt_;
    handle_ = other.handle_;
    node_ = std::move(other.node_);
    cache_ = std::move(other.cache_);
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cache_ && node_) {
    cache_->give_back(std::move(node_));
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  node_ = {};
  cache_.reset();
}

static Status check_bind(sqlite3* handle, int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(sqlite_error(handle, rc));
}

Status Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty view must bind the empty text.
  return check_bind(handle_, sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                                                 SQLITE_UTF8));
}
Status Statement::bind(int index, int64_t value) {
  return check_bind(handle_, sqlite3_bind_int64(stmt_, index, value));
}
Status Statement::bind(int index, double value) {
  return check_bind(handle_, sqlite3_bind_double(stmt_, index, value));
}
Status Statement::bind(int index, std::nullptr_t) { return check_bind(handle_, sqlite3_bind_null(stmt_, index)); }
Status Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}
Status Statement::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}

Status Statement::bind(int index, const std::optional<double>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(handle_, rc));
}

Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
bool Statement::is_null(int index) const { return column_type(index) == SQLITE_NULL; }

QuorvaneError Statement::column_error(int index, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return QuorvaneError::database(
      fmt::format("Invalid column type at index: {}, name: {}, wanted {}", index, name ? name : "?", wanted),
      SQLITE_MISMATCH);
}

Result<std::string> Statement::text(int index) const {
  int type = column_type(index);
  if (type != SQLITE_TEXT) return fail(column_error(index, "text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(data ? data : "", static_cast<size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
  if (is_null(index)) return std::optional<std::string>{};
  auto value = text(index);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<int64_t> Statement::int64(int index) const {
  if (column_type(index) != SQLITE_INTEGER) return fail(column_error(index, "integer"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<int64_t>> Statement::optional_int64(int index) const {
  if (is_null(index)) return std::optional<int64_t>{};
  auto value = int64(index);
  if (!value) return fail(value.error());
  return std::optional<int64_t>(*value);
}

Result<double> Statement::real(int index) const {
  int type = column_type(index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_error(index, "real"));
  return sqlite3_column_double(stmt_, index);
}

Result<std::optional<double>> Statement::optional_real(int index) const {
  if (is_null(index)) return std::optional<double>{};
  auto value = real(index);
  if (!value) return fail(value.error());
  return std::optional<double>(*value);
}

Result<bool> Statement::boolean(int index) const {
  auto value = int64(index);
  if (!value) return fail(value.error());
  return *value != 0;
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : handle_(other.handle_), statements_(std::move(other.statements_)) {
  other.handle_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    statements_ = std::move(other.statements_);
    other.handle_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (statements_) {
    // Statements still lent out finalize themselves when they go; close_v2 keeps the handle
    // until they have.
    statements_->closed = true;
    statements_->clear();
    statements_.reset();
  }
  if (handle_) {
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
}

void Connection::set_statement_cache_size(std::size_t size) {
  if (!statements_) return;
  statements_->capacity = size;
  statements_->trim_to(size);
}

void Connection::clear_statement_cache() {
  if (statements_) statements_->clear();
}

std::size_t Connection::cached_statements() const { return statements_ ? statements_->kept.size() : 0; }

void Connection::release_memory() {
  clear_statement_cache();
  if (handle_) sqlite3_db_release_memory(handle_);
}

std::size_t Connection::cache_used_bytes() const {
  int current = 0, highest = 0;
  if (!handle_ || sqlite3_db_status(handle_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK) return 0;
  return static_cast<std::size_t>(current);
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) {
    return fail(QuorvaneError::database("path contains a NUL byte", SQLITE_MISUSE));
  }
  // SQLite's memory statistics take one process-wide mutex on every allocation, which makes
  // readers on separate connections queue behind each other. Nothing here reads them.
  //
  // A statement that fires triggers keeps the pages it changes in a statement journal, in
  // memory up to a threshold (64 KiB by default) and in a temporary file past it; once one
  // statement of a transaction has gone past it, every later statement of that transaction
  // writes its pages to the file, two system calls a page. A journal prune or a cascade
  // passes 64 KiB easily, after which each derived edge or restored row cost five to ten times
  // its own write. So the journal stays in memory, a small block at a time, however large the
  // statement: its pages are the statement's own changes, given back when it ends. A threshold
  // cannot be raised instead: the threshold is also the block the journal copies to the file
  // in one write when it passes it, and the Unix file layer writes at most 128 KiB a call, so
  // any threshold above that made every statement that passed it (a search rebuild's merge, a
  // large rewrite inside a savepoint) fail with "database or disk is full".
  //
  // Both calls only take effect before the library's first use; later they fail harmlessly.
  constexpr int kStatementJournalSpillBytes = -1;
  static std::once_flag configured;
  std::call_once(configured, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpillBytes);
  });
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    QuorvaneError error = sqlite_error(handle, rc);
    if (handle) sqlite3_close_v2(handle);
    return fail(std::move(error));
  }
  sqlite3_extended_result_codes(handle, 1);
  return Connection(handle);
}

Result<Connection> Connection::open_read_write(const std::string& path) {
  return open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Status Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  QuorvaneError error = QuorvaneError::database(message ? message : sqlite3_errstr(rc),
                                                sqlite3_extended_errcode(handle_));
  sqlite3_free(message);
  return fail(std::move(error));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (statements_ && statements_->capacity > 0) {
    if (auto node = statements_->take(sql)) return Statement(std::move(node), handle_, statements_);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                              statements_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return fail(sqlite_error(handle_, rc));
  }
  if (!stmt) return fail(QuorvaneError::database("empty SQL statement", SQLITE_MISUSE));
  if (!statements_ || statements_->capacity == 0) return Statement(stmt, handle_);
  // A node of the cache's own map, so that keeping the statement later allocates nothing.
  StatementCache::Map carrier;
  carrier.emplace(std::string(sql), StatementCache::Kept{stmt, 0});
  return Statement(carrier.extract(carrier.begin()), handle_, statements_);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }
int Connection::changes() const { return sqlite3_changes(handle_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(handle_) != 0; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  if (auto status = conn.execute("BEGIN DEFERRED"); !status) return fail(status.error());
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!conn_) return {};
  Connection* conn = conn_;
  auto status = conn->execute("COMMIT");
  if (status) conn_ = nullptr;
  return status;
}

void Transaction::rollback() {
  if (!conn_) return;
  if (!conn_->autocommit()) (void)conn_->execute("ROLLBACK");
  conn_ = nullptr;
}

std::string database_file(const Connection& conn) {
  if (!conn) return {};
  const char* name = sqlite3_db_filename(conn.get(), "main");
  return name ? std::string(name) : std::string();
}

Result<std::vector<std::string>> table_columns(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, table); !bound) return fail(bound.error());
  std::vector<std::string> names;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto name = stmt->text(0);
    if (!name) return fail(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

Status exec_atomically(Connection& conn, std::string_view sql) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  if (auto status = conn.exec(sql); !status) return status;
  return tx->commit();
}

}  // namespace quorvane::db
