#include "db/session_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "db/backup.h"

namespace quorvane::db::session_store {

namespace {

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

Result<Connection> open_store(const std::filesystem::path& path) {
  // The rows hold what the agents were told and the paths they touched: the user's alone. A new
  // file is created owner-only (SQLite gives its side files the file's mode).
  if (path.native().find('\0') != std::string::npos) return fail(QuorvaneError::io("sessions.db: invalid path"));
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  auto conn = Connection::open_read_write(path.native());
  if (!conn) return fail(conn.error());
  backup::make_private(path);
  if (int rc = sqlite3_busy_timeout(conn->get(), kBusyTimeoutMs); rc != SQLITE_OK) {
    return fail(QuorvaneError::database("sessions.db: cannot set the busy timeout", rc));
  }
  if (auto made = conn->exec("PRAGMA journal_mode = WAL;"
                             "CREATE TABLE IF NOT EXISTS agent_session (id TEXT PRIMARY KEY, body TEXT NOT NULL);");
      !made) {
    return fail(made.error());
  }
  return std::move(*conn);
}

Status replace_all(Connection& conn, const std::vector<StoredSession>& sessions) {
  auto transaction = Transaction::begin(conn);
  if (!transaction) return fail(transaction.error());
  if (auto cleared = conn.exec("DELETE FROM agent_session;"); !cleared) return cleared;
  for (const auto& session : sessions) {
    if (auto stored = conn.execute("INSERT INTO agent_session (id, body) VALUES (?1, ?2)", session.id, session.body);
        !stored) {
      return stored;
    }
  }
  return transaction->commit();
}

Status write_changes(Connection& conn, const std::vector<StoredSession>& changed, const std::vector<std::string>& removed) {
  auto transaction = Transaction::begin(conn);
  if (!transaction) return fail(transaction.error());
  for (const auto& id : removed) {
    if (auto gone = conn.execute("DELETE FROM agent_session WHERE id = ?1", id); !gone) return gone;
  }
  for (const auto& session : changed) {
    if (auto stored = conn.execute("INSERT OR REPLACE INTO agent_session (id, body) VALUES (?1, ?2)", session.id,
                                   session.body);
        !stored) {
      return stored;
    }
  }
  return transaction->commit();
}

Result<std::vector<StoredSession>> load_all(Connection& conn) {
  return read_rows(conn, "SELECT id, body FROM agent_session ORDER BY id", [](Statement& row) -> Result<StoredSession> {
    StoredSession session;
    Status s;
    if (!(s = take(row.text(0), session.id)) || !(s = take(row.text(1), session.body))) return fail(s.error());
    return session;
  });
}

}  // namespace quorvane::db::session_store
