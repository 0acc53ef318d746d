// The main database's schema step and its migrations.
//
// initialize_db runs on every opening of the main database: it switches on WAL and foreign
// keys, creates whatever is missing, migrates older shapes in place (each step inspects the
// stored CREATE text or column list and acts only on the old shape), seeds the built-in
// vocabulary, writes schema version 14 and creates the full-text delete triggers. Every
// statement is idempotent; reopening a current database changes no schema text. It returns
// the first failure; what earlier steps did stays, but every rebuild is all-or-nothing.
// The migration steps themselves are declared in db/migrations.h.
#pragma once

#include "db/migrations.h"
#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::schema {

// requires: main lock (the opening's own connection, before it is shared).

inline constexpr int kMainSchemaVersion = 14;

Status initialize_db(Connection& conn);

}  // namespace quorvane::db::schema
