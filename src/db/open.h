// Opening the application's databases.
//
// open (main, "quorvane.db", v14), open_version ("version.db", v1) and open_registry
// ("registry.db", v3) share one sequence: back the file up when its schema is about to be
// migrated, open it read-write (created when missing), set a 5 s busy timeout, run the schema
// step, then the health check. A database that fails the health check is not handed out.
// The caller supplies the path and owns the returned connection.
//
// The file is created 0600; an existing one, its -wal/-shm/-journal files and its backups lose
// any group or other permission at every opening. A failure keeps its kind (and SQLite's code)
// and names the database and its file in front of its text, e.g. "quorvane.db (/x/quorvane.db):
// database or disk is full".
#pragma once

#include <filesystem>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db {

Result<Connection> open(const std::filesystem::path& path);
Result<Connection> open_version(const std::filesystem::path& path);
Result<Connection> open_registry(const std::filesystem::path& path);

}  // namespace quorvane::db
