// The full-text index specs_fts over projects, phases, tasks and context nodes, and its queries.
//
// Every function runs on the caller's locked main-database connection and opens no transaction.
// The index holds at most one row per (entity type, entity id): a writer deletes the entity's
// row, then inserts the new one. The row's name is the record's name; its content is, for a
// project, description, goal statement, tech stack, constraints and non-goals joined by single
// spaces; for a phase, description, acceptance criteria, boundary, deliverables and
// dependencies; for a task, spec, constraints, acceptance criteria and context dependencies;
// for a context node, its content. JSON-holding fields are indexed as their stored text.
//
// The record-reading index_entity(conn, type, id) reads the record from its own table (so the
// writers of phases and tasks need no record type from here); an unknown type is invalid, a
// missing record "{type} not found: {id}". remove_index of nothing is Other "index entry not
// found: {type}/{id}". reindex_project rewrites the rows of a project, its phases and tasks and
// all its context nodes (inactive ones included); a missing project fails before any write.
//
// sanitize_fts_query turns any text into a valid FTS5 query: each white-space separated piece
// becomes one quoted phrase, joined with " OR ", so operators and punctuation typed by a user
// are only text. search and search_scoped answer at most 20 hits, best bm25 first, with a
// 64-token snippet of the content; search_scoped only the given project's rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/project.h"
#include "db/sqlite.h"

namespace quorvane::db::search {

inline constexpr int kSearchLimit = 20;

struct SearchResult {
  std::string entity_type;
  std::string entity_id;
  std::string name;
  std::string content;  // a snippet of the indexed content

  bool operator==(const SearchResult&) const = default;
};

// The four members in field order.
void to_json(nlohmann::ordered_json& out, const SearchResult& result);

Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                    std::string_view name, std::string_view content);
// Reads the record of that type ("project", "phase", "task", "context_node") and indexes it.
Status index_entity(Connection& conn, std::string_view entity_type, std::string_view entity_id);
Status index_project_entity(Connection& conn, const project::Project& project);
Status remove_index(Connection& conn, std::string_view entity_type, std::string_view entity_id);

Status reindex_project(Connection& conn, const std::string& project_id);

// The project row's content text.
std::string project_content(const project::Project& project);

std::string sanitize_fts_query(std::string_view text);

// Maps one result row (type, id, name, snippet); a column that is not text fails.
Result<SearchResult> row_to_result(const Statement& row);

Result<std::vector<SearchResult>> search(Connection& conn, std::string_view query);
Result<std::vector<SearchResult>> search_scoped(Connection& conn, std::string_view project_id, std::string_view query);

}  // namespace quorvane::db::search
