// How far an edit lies from a session's declared scope, judged by the nodes governing the file.
//
// score_drift(conn, project, declared scope S, path): Low when a governing node is project
// level, is scoped S, or its scope's domain is S (S names a whole domain); Medium when none is
// but some governing node's scope, or its domain, is connected to S: a "depends_on" edge, in
// either direction, joins a node of the project scoped S (or a domain node scoped S's domain) to
// a node of that scope; High otherwise, and for a file nothing governs. Inactive nodes count.
// Names compare exactly. Read-only on the caller's connection; a failed read is returned.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::drift {

enum class DriftLevel : uint8_t { Low = 0, Medium = 1, High = 2 };

std::string_view to_string(DriftLevel level);

// The text before the first "-", the whole name when it has none.
std::string derive_domain(std::string_view scope_name);

// The scope names joined by one "depends_on" edge to the seeds of the declared scope.
Result<std::set<std::string>> collect_connected_scopes(db::Connection& conn, std::string_view project_id,
                                                       std::string_view declared_scope);

Result<DriftLevel> score_drift(db::Connection& conn, std::string_view project_id, std::string_view declared_scope,
                               std::string_view file_path);

}  // namespace quorvane::context_engine::drift
