// The full-text index specs_fts over projects, phases, tasks and context nodes.
//
// index_entity keeps one row per (entity type, entity id): it deletes the entity's row, then
// inserts the new one. remove_index deletes it; nothing to delete is Other "index entry not
// found: {type}/{id}". Neither opens a transaction; the caller's lock makes the pair atomic.
// reindex_project rewrites the index rows of one project and everything under it. For now it
// is a placeholder: it changes nothing and reports success, so callers (the schema step's
// tokenizer migration, the spec-node back-fill) can already rely on its signature.
#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::search {

Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                    std::string_view name, std::string_view content);
Status remove_index(Connection& conn, std::string_view entity_type, std::string_view entity_id);

Status reindex_project(Connection& conn, const std::string& project_id);

}  // namespace quorvane::db::search
