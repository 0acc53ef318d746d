// How far an edit lies from a session's declared scope, judged by the nodes governing the file.
//
// score_drift(conn, project, declared scope S, path): Low when a governing node is project
// level, is scoped S, or its scope's domain is S (S names a whole domain); Medium when none is
// but some governing node's scope, or its domain, is connected to S: a "depends_on" edge, in
// either direction, joins a node of the project scoped S (or a domain node scoped S's domain) to
// a node of that scope; High otherwise, and for a file nothing governs. Inactive nodes count.
// Names compare exactly. Read-only on the caller's connection; a failed read is returned.
//
// So a caller can hold its database lock only while reading, the work splits in two:
// read_drift reads the governing nodes' scopes (through the cached mapping matcher) and, only
// when they leave the level open, the connected scopes (one statement); drift_from then decides
// without touching the database. score_drift is the two run back to back.
//
// What a session declares is often the user's own words, not a scope name. project_scope_names
// lists the scope names an agent can declare (every node's scope below project level, sorted,
// each once); is_scope_name tells whether a declared scope is one of them or the domain of one.
// intent_covers tells whether the intent's words name the file: a word equal to its path, or
// holding a "." or "/" and equal to the path's end after a "/", a word naming one of its folders
// (a whole path prefix, or one folder's name), or a word that settles a governing node as a
// declared scope would (its scope name, or that scope's domain). Words are split at white space
// and stripped of the quotes, brackets and punctuation around them; scope words compare in
// lower case.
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
