// Builds the SignalContext of one edge derivation run.
//
// The active nodes (oldest first), every mapping grouped by node, and the files each mapped
// node governs. With a repository connection whose path is a folder, the repository is walked
// once (file_walk) and each listed path is tested once against all of the project's mappings
// through the compiled mapping matcher (the file-mapping glob rule), so the cost does not grow
// with nodes times files; every mapped node gets an entry, empty when nothing matches. Without
// a repository connection each mapped node's "files" are its own pattern texts; with one whose
// path is not a folder there are no entries at all. Only database reads fail the build.
#pragma once

#include <string_view>

#include "context_engine/edges/signal.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::edges::signal_context {

Result<signal::SignalContext> build_signal_context(db::Connection& conn, std::string_view project_id);

}  // namespace quorvane::context_engine::edges::signal_context
