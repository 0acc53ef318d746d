// Indexes and triggers that keep a large project's reads and deletes proportional to what they
// touch rather than to the size of its tables.
//
// ensure_lookup_indexes adds, when missing: for every keyset-paged list an index in its paging
// order (the parent column, the key, then id), so a page is one index range however deep it
// lies (the context nodes' one also holds the columns a graph copy reads, so that read never
// touches a node's content); and an index on every column that points at a context node, a file
// mapping or an edge, so a delete's cascade looks its rows up instead of scanning their tables;
// and an index on lower(name) of phases, tasks and context nodes, where the search finds names.
//
// fts_delete_triggers_sql answers the triggers that drop a record's full-text rows before the
// record goes: a record id the index keeps as one token (ASCII letters and digits, at most 128)
// is found through the index itself, any other id by a scan as before. ensure_fts_delete_triggers
// replaces triggers of another text (an older release's scan) by these; both are idempotent and
// run at every opening.
#pragma once

#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::lookup_indexes {

// requires: main lock.

Status ensure_lookup_indexes(Connection& conn);

// "CREATE TRIGGER IF NOT EXISTS ..." for the four indexed record tables.
std::string fts_delete_triggers_sql();
Status ensure_fts_delete_triggers(Connection& conn);

}  // namespace quorvane::db::lookup_indexes
