// A per-project stamp of the file mappings (main-database table `file_mapping_version`), kept by
// the database itself, so a cache of compiled mappings can tell with one indexed read whether
// it still holds what the table holds.
//
// Triggers on file_mapping give the project's row a fresh random() stamp on every insert,
// update and delete, inside the writer's own transaction, whichever connection writes. A random
// stamp rather than a counter: two databases, or a database restored from an older copy, reach
// the same stamp with different mappings only by a 2^-64 chance. The row goes with its project.
// ensure_file_mapping_version creates the table and triggers when missing and stamps every
// project that has mappings but no row (a database from before the stamp); it is idempotent.
// read_file_mapping_version answers none for a project without a row, which then has no
// mappings either.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::file_mapping_version {

// requires: main lock for ensure_file_mapping_version; main read for read_file_mapping_version.

Status ensure_file_mapping_version(Connection& conn);

Result<std::optional<int64_t>> read_file_mapping_version(Connection& conn, std::string_view project_id);

}  // namespace quorvane::db::file_mapping_version
