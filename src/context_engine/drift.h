// How far an edit lies from a session's declared scope, judged by the nodes governing the file.
// score_drift(conn, project, declared scope, path) is Low when a governing node is project level
// or within the declared scope, Medium when one is connected to it by a "depends_on" edge, High
// otherwise (and for a file nothing governs); a failed read is returned. read_drift and
// drift_from are its two parts, so the database is held only while reading.
// project_scope_names, is_scope_name and intent_covers read a declared scope that is the user's
// own words.
// How it does this, and why: NOTES.md beside this file ("Drift scoring").
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::drift {

// requires: main read for every function that takes a connection.

enum class DriftLevel : uint8_t { Low = 0, Medium = 1, High = 2 };

std::string_view to_string(DriftLevel level);

// The text before the first "-", the whole name when it has none.
std::string derive_domain(std::string_view scope_name);

// The scope names joined by one "depends_on" edge to the seeds of the declared scope.
Result<std::set<std::string>> collect_connected_scopes(db::Connection& conn, std::string_view project_id,
                                                       std::string_view declared_scope);

struct GoverningScope {
  std::string scope_level;
  std::string scope_name;
};

struct DriftReads {
  std::vector<GoverningScope> governing;  // the file's governing nodes, in mapping order
  std::set<std::string> connected;        // read only when no governing node settles the level
};

Result<DriftReads> read_drift(db::Connection& conn, std::string_view project_id, std::string_view declared_scope,
                              std::string_view file_path);
// Pure: score_drift's answer for these reads.
DriftLevel drift_from(const DriftReads& reads, std::string_view declared_scope);

Result<DriftLevel> score_drift(db::Connection& conn, std::string_view project_id, std::string_view declared_scope,
                               std::string_view file_path);

Result<std::vector<std::string>> project_scope_names(db::Connection& conn, std::string_view project_id);
// project_scope_names keeps what it read (per database file and project, a few projects) at the
// graph stamp it read them at (db::context_graph_version, read in the same state) and answers
// from it, without reading the nodes, while the stamp holds: after a large project's graph copy
// went idle the first hooks of a session that declared a scope then read one row, not every
// node. remember_scope_names keeps names worked out elsewhere (the graph copy's) for the state
// `conn`'s read transaction reads, which they must describe; outside a transaction it keeps
// nothing. `source` (the copy) is read once: the same source again reads no stamp. The list is
// kept shared, not copied.
void remember_scope_names(db::Connection& conn, std::string_view project_id, const void* source,
                          std::shared_ptr<const std::vector<std::string>> names);
// `scope_names` sorted, as project_scope_names and the graph copy give them: the answer is found
// by two binary searches, not by deriving every name's domain.
bool is_scope_name(std::string_view declared_scope, const std::vector<std::string>& scope_names);
bool intent_covers(std::string_view intent, std::string_view file_path, const std::vector<GoverningScope>& governing);

}  // namespace quorvane::context_engine::drift
