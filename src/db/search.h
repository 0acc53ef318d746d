// The full-text index specs_fts over projects, phases, tasks and context nodes.
//
// reindex_project rewrites the index rows of one project and everything under it. For now it
// is a placeholder: it changes nothing and reports success, so callers (the schema step's
// tokenizer migration) can already rely on its signature.
#pragma once

#include <string>

#include "db/sqlite.h"
#include "error.h"

namespace quorvane::db::search {

Status reindex_project(Connection& conn, const std::string& project_id);

}  // namespace quorvane::db::search
