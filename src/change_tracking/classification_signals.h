// What classification of one change reads from the project's governance: the nodes whose file
// mappings match the path, the first of their mappings, the in-progress task that covers them
// best, how far the agent session's declared scope lies from them, and two facts of the path.
//
// gather_signals, in order: governing nodes (the mapping matcher's governing_nodes); the oldest
// mapping of one of them; task alignment over every "in_progress" task (its context_dependencies,
// a JSON array of node ids: overlap = distinct entries that are governing nodes / distinct
// entries; the strictly best wins, the first on a tie; a list that does not parse or is empty
// never aligns); declared scope, only with a session id and a registry (a missing session or scope
// leaves it undeclared; hops 0 when the scope is itself governing, else a breadth-first walk along
// "depends_on" edges, expanding nodes at depth 10 at most; kNoPath when none is found or nothing
// governs the path); is_new for "file_add" and "symbol_add"; dependency_file.
// Database failures end it with that error; malformed rows only weaken the signals.
//
// is_dependency_file: the path ends with a dependency manifest or lock file name (package.json,
// Cargo.lock, go.sum, ...), case-sensitive, no separator required before the name.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::session {
class SessionManager;
}

namespace quorvane::change_tracking::classification_signals {

inline constexpr uint32_t kNoPath = std::numeric_limits<uint32_t>::max();

struct ClassificationSignals {
  std::vector<std::string> governing_node_ids;
  bool governed = false;
  std::optional<std::string> matched_file_mapping_id;
  std::optional<std::string> matched_task_id;
  bool task_aligned = false;
  double task_overlap = 0.0;
  bool has_declared_scope = false;
  uint32_t scope_hops = kNoPath;
  bool is_new = false;
  bool dependency_file = false;
};

// requires: main read.
Result<ClassificationSignals> gather_signals(db::Connection& conn, std::string_view project_id,
                                             std::string_view file_path, std::string_view change_type,
                                             const std::optional<std::string>& session_id,
                                             session::SessionManager* sessions);

bool is_dependency_file(std::string_view path);

}  // namespace quorvane::change_tracking::classification_signals
