// A per-project stamp of the context graph (main-database table `context_graph_version`), kept
// by the database itself, so an in-memory copy of a project's graph can tell with one indexed
// read whether it still holds what the tables hold.
//
// Triggers give the project's row a fresh random() stamp whenever one of its context nodes, a
// "depends_on" or any other edge touching one of its nodes (the projects of both ends), or one
// of its file mappings is inserted, updated or deleted, inside the writer's own transaction,
// whichever connection or process writes. Random for the reason file_mapping_version gives: two
// databases, or a database restored from an older copy, reach the same stamp with a different
// graph only by a 2^-64 chance. The row goes with its project.
//
// ensure_context_graph_version creates the table and triggers when missing and stamps every
// project that has nodes or mappings but no row; it is idempotent and runs at every opening,
// after the migrations (a migration that rebuilds a table drops its triggers). The stamp read
// answers none for a project without a row, which then has neither nodes nor mappings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::context_graph_version {

// requires: main lock for ensure_context_graph_version; main read for read_context_graph_version.

Status ensure_context_graph_version(Connection& conn);

Result<std::optional<int64_t>> read_context_graph_version(Connection& conn, std::string_view project_id);

}  // namespace quorvane::db::context_graph_version
