// The change journal of the context graph (main-database table `context_graph_change`), kept by
// the database itself, so an in-memory copy of a project's graph can be brought up to date by
// re-reading only the rows that changed since it was read.
//
// Triggers append one row (seq, project, kind, row id) whenever a context node's structure, name
// or content, a file mapping, or an edge touching a node of the project (the projects of both
// ends) is inserted, updated or deleted, inside the writer's own transaction.
// seq ascends in commit order (AUTOINCREMENT under SQLite's single writer) and starts from a
// random point in each new database, so two databases are told apart by their positions. The
// journal keeps about its last kKeptChanges rows: older ones are pruned as new ones arrive.
//
// position() is the last seq handed out (the journal's end, pruned or not); a reader inside one
// read transaction sees the position of its own state. changes_since answers a project's rows
// after `after`, oldest first, at most `limit`; complete_since says whether every row after
// `after` is still in the journal (none pruned). ensure_context_graph_change creates the table,
// its index and triggers when missing; it is idempotent and runs at every opening.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::context_graph_change {

// requires: main lock for ensure_context_graph_change; main read for the reads.

inline constexpr int64_t kKeptChanges = 65536;

enum class ChangeKind : int { Node = 1, Mapping = 2, Edge = 3 };

struct Change {
  int64_t seq = 0;
  ChangeKind kind = ChangeKind::Node;
  std::string row_id;
};

Status ensure_context_graph_change(Connection& conn);

// None when the journal does not exist (a database the schema step never ran on).
Result<std::optional<int64_t>> position(Connection& conn);
Result<std::vector<Change>> changes_since(Connection& conn, std::string_view project_id, int64_t after,
                                          std::size_t limit);
Result<bool> complete_since(Connection& conn, int64_t after);

}  // namespace quorvane::db::context_graph_change
