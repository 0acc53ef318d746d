// Triggers whose text the application owns.
//
// ensure_triggers creates each named trigger that is missing and replaces one whose stored text
// differs from the one given (an older release's), all in one transaction; a database whose
// triggers are current is left untouched, so opening it changes nothing in its schema. `sql` is
// the statement as SQLite keeps it: "CREATE TRIGGER <name> ..." without IF NOT EXISTS.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::schema_triggers {

// requires: the connection's lock.

struct TriggerText {
  std::string name;
  std::string sql;
};

Status ensure_triggers(Connection& conn, const std::vector<TriggerText>& triggers);

}  // namespace quorvane::db::schema_triggers
