// Builds the SignalContext of one edge derivation run, in two steps so that the main database
// lock is held only while the database is read.
//
// read_signal_inputs (under the lock) reads the nodes (every node's active flag, and the active
// nodes themselves, oldest first), every mapping grouped by node, the repository connection,
// the project's compiled mapping matcher, the topology edges and the taxonomy synonyms of the
// active nodes' names (read_signal_evidence). complete_signal_context (no database) finds the
// files each mapped node governs: with a repository connection whose path is a folder, the
// repository is walked once (file_walk) and each listed path is tested once against all of the
// project's mappings through the matcher (the file-mapping glob rule), so the cost does not grow
// with nodes times files; every mapped node gets an entry, empty when nothing matches. Without
// a repository connection each mapped node's "files" are its own pattern texts; with one whose
// path is not a folder there are no entries at all. build_signal_context runs both on one
// connection. Only the reads of nodes, mappings and the repository connection fail the build:
// a failed topology or synonym read is kept in the context for the signal that needs it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "context_engine/edges/signal.h"
#include "context_engine/mapping_matcher.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::edges::signal_context {

// requires: main read.

struct SignalInputs {
  signal::SignalContext context;  // all but node_files
  // Every node of the project, active or not, with its active flag.
  std::unordered_map<std::string, bool> node_active;
  std::optional<std::string> repo_path;  // none without a repository connection
  std::shared_ptr<const mapping_matcher::MappingMatcher> matcher;  // with a repository and mappings
};

Result<SignalInputs> read_signal_inputs(db::Connection& conn, std::string_view project_id);

// Fills the context's topology edges and, for each of its nodes, the synonyms of the name and
// of the scope name (each looked up lower-cased, untrimmed, when not empty). Failures are kept
// as texts in the context; the call itself does not fail.
void read_signal_evidence(db::Connection& conn, std::string_view project_id, signal::SignalContext& context);

signal::SignalContext complete_signal_context(SignalInputs inputs);

Result<signal::SignalContext> build_signal_context(db::Connection& conn, std::string_view project_id);

}  // namespace quorvane::context_engine::edges::signal_context
