// The agents' sessions kept across restarts of the application, in a file of their own beside
// the main database ("sessions.db"), so that their writes never wait for the main database's
// writer nor it for them: one row per live session, its record as the session layer writes it.
//
// open_store creates the file owner-only (an existing one and its side files lose any group or
// other permission) and its table; replace_all puts the given rows in place of every row, in one
// transaction (all of them or none); write_changes puts the given rows in place of those of their
// ids and removes the rows of the removed ids, in one transaction, leaving every other row as it
// is; load_all reads them back, ordered by id.
// requires: the store connection's own lock (one owner at a time).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::session_store {

struct StoredSession {
  std::string id;
  std::string body;
  bool operator==(const StoredSession&) const = default;
};

Result<Connection> open_store(const std::filesystem::path& path);
Status replace_all(Connection& conn, const std::vector<StoredSession>& sessions);
Status write_changes(Connection& conn, const std::vector<StoredSession>& changed, const std::vector<std::string>& removed);
Result<std::vector<StoredSession>> load_all(Connection& conn);

}  // namespace quorvane::db::session_store
