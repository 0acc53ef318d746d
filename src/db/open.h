// Opening the application's databases.
//
// open (main, "quorvane.db", v14), open_version ("version.db", v1) and open_registry
// ("registry.db", v3) share one sequence: back the file up when its schema is about to be
// migrated, open it read-write (created when missing), set a 5 s busy timeout, run the schema
// step, then the health check. A database that fails the health check is not handed out.
// The caller supplies the path and owns the returned connection. The main database's connection
// gets a page cache sized for its data.
//
// The file is created 0600; an existing one, its -wal/-shm/-journal files and its backups lose
// any group or other permission at every opening. A failure keeps its kind (and SQLite's code)
// and names the database and its file in front of its text, e.g. "quorvane.db (/x/quorvane.db):
// database or disk is full".
#pragma once

#include <cstddef>
#include <filesystem>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db {

// The main connection's page cache: sized for the data (below), up to this.
inline constexpr std::size_t kMainPageCacheBytes = std::size_t{64} << 20;

Result<Connection> open(const std::filesystem::path& path);

// Sizes the connection's page cache for its data: a quarter of its database file, never less
// than SQLite's default of 2 MiB nor more than `max_bytes`. A connection without a file keeps
// the default.
// requires: the connection's lock.
Status size_page_cache(Connection& conn, std::size_t max_bytes);
Result<Connection> open_version(const std::filesystem::path& path);
Result<Connection> open_registry(const std::filesystem::path& path);

}  // namespace quorvane::db
