/*
 * Links glob patterns of a project to context nodes and answers which nodes a file belongs to.
 * There are two kinds of lookup: resolve_file_to_nodes applies each pattern as a glob, while the
 * source-path functions compare the pattern as a plain path inside SQLite, so a wildcard there is
 * just a character. Reads of whole mappings go through read_all and row_to_file_mapping. The JSON
 * functions convert the same five fields without touching the database.
 */
#include "db/file_mapping.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/pagination.h"
#include "db/json_record.h"
#include "db/util.h"

namespace quorvane::db::file_mapping {

namespace {

namespace pagination = db::pagination;

// The order is fixed by row_to_file_mapping, which reads columns 0 to 4 by position.
constexpr std::string_view kColumns = "SELECT id, project_id, glob_pattern, context_node_id, created_at FROM file_mapping";

QuorvaneError not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("file_mapping not found: {}", id));
}

// Puts the space between the columns and the tail itself, so a tail starts directly with its
// keyword.
template <typename... Args>
Result<std::vector<FileMapping>> read_all(Connection& conn, std::string_view tail, const Args&... args) {
  return read_rows(conn, fmt::format("{} {}", kColumns, tail), row_to_file_mapping, args...);
}

// One body serves both JSON types, which differ in key order: ordered_json keeps the order of
// these assignments, while nlohmann::json sorts its keys and so puts context_node_id first.
template <typename Json>
void write_json(Json& out, const FileMapping& m) {
  out = Json::object();
  out["id"] = m.id;
  out["project_id"] = m.project_id;
  out["glob_pattern"] = m.glob_pattern;
  out["context_node_id"] = m.context_node_id;
  out["created_at"] = m.created_at;
}

// The stored pattern and the given path compared as plain paths: backslashes as "/", spaces
// trimmed, ASCII letters folded, on both sides by SQLite itself (the expression of the
// schema's normalised-pattern index).
constexpr std::string_view kSourcePathLookup =
    "SELECT context_node_id, glob_pattern FROM file_mapping WHERE project_id = ?1 "
    "AND LOWER(TRIM(REPLACE(glob_pattern, '\\', '/'))) = LOWER(TRIM(REPLACE(?2, '\\', '/'))) "
    "ORDER BY created_at, id LIMIT 1";

}  // namespace

void to_json(nlohmann::ordered_json& out, const FileMapping& mapping) { write_json(out, mapping); }
void to_json(nlohmann::json& out, const FileMapping& mapping) { write_json(out, mapping); }

// The value has to be an object before any key is looked up. After that the first field that fails
// ends the chain, and its error is returned.
Result<FileMapping> file_mapping_from_json(const nlohmann::json& value) {
  if (auto s = json_record::require_object(value, "FileMapping"); !s) return fail(s.error());
  FileMapping mapping;
  auto text = [&](std::string_view key, std::string& field) { return json_record::read_text(value, key, field); };
  Status s;
  if (!(s = text("id", mapping.id)) || !(s = text("project_id", mapping.project_id)) ||
      !(s = text("glob_pattern", mapping.glob_pattern)) || !(s = text("context_node_id", mapping.context_node_id)) ||
      !(s = text("created_at", mapping.created_at))) {
    return fail(s.error());
  }
  return mapping;
}

Result<FileMapping> parse_file_mapping(std::string_view text) {
  // Names the same five keys that file_mapping_from_json reads, so a new field has to be added in
  // both places.
  auto value =
      json_record::parse_record_json(text, {"id", "project_id", "glob_pattern", "context_node_id", "created_at"});
  if (!value) return fail(value.error());
  return file_mapping_from_json(*value);
}

Result<FileMapping> row_to_file_mapping(const Statement& row) {
  FileMapping m;
  Status s;
  if (!(s = take(row.text(0), m.id)) || !(s = take(row.text(1), m.project_id)) ||
      !(s = take(row.text(2), m.glob_pattern)) || !(s = take(row.text(3), m.context_node_id)) ||
      !(s = take(row.text(4), m.created_at))) {
    return fail(s.error());
  }
  return m;
}

Result<FileMapping> create_file_mapping(Connection& conn, std::string_view project_id, std::string_view glob_pattern,
                                        std::string_view context_node_id) {
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto s = conn.execute(
          "INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES (?1, ?2, ?3, ?4)", *id,
          project_id, glob_pattern, context_node_id);
      !s) {
    return fail(s.error());
  }
  // The insert leaves created_at to the schema, so the row is read back to return it. The empty
  // check below keeps front() from being called on an empty vector.
  auto stored = read_all(conn, "WHERE id = ?1", *id);
  if (!stored) return fail(stored.error());
  if (stored->empty()) return fail(not_found(*id));
  return std::move(stored->front());
}

Status delete_file_mapping(Connection& conn, std::string_view id) {
  if (auto s = conn.execute("DELETE FROM file_mapping WHERE id = ?1", id); !s) return s;
  // Deleting an unknown id is no error to SQLite; the change count reveals it.
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

Result<std::vector<FileMapping>> list_file_mappings(Connection& conn, std::string_view project_id) {
  return read_all(conn, "WHERE project_id = ?1 ORDER BY created_at, id", project_id);
}

Result<std::vector<FileMapping>> list_file_mappings_for_nodes(Connection& conn, std::string_view project_id,
                                                              const std::vector<std::string>& node_ids) {
  // With no nodes nothing can match, so the database is not asked.
  if (node_ids.empty()) return std::vector<FileMapping>{};
  // The ids travel as one JSON array in ?2, such as ["a","b"], and json_each turns it into rows.
  // The SQL text stays the same for any number of ids, and SQLite's limit on bound parameters does
  // not come into play. By default dump throws on invalid UTF-8; with replace, the bad bytes
  // become a replacement character instead. An id given twice does not repeat its mappings.
  return read_all(conn,
                  "WHERE project_id = ?1 AND context_node_id IN (SELECT value FROM json_each(?2)) "
                  "ORDER BY created_at, id",
                  project_id, nlohmann::json(node_ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The pagination helper supplies the query tail and its values, and the lambda adds the columns
// and the row mapping. Pages run newest first, the reverse of list_file_mappings.
Result<std::vector<FileMapping>> list_file_mappings_paginated(Connection& conn, std::string_view project_id,
                                                              uint32_t limit, const std::optional<std::string>& cursor) {
  return pagination::read_newest_first_page(
      "project_id", project_id, limit, cursor,
      [&](std::string_view tail, const auto&... args) { return read_all(conn, tail, args...); });
}

// Made from created_at and id together, because several mappings can share a creation time and the
// time alone would not mark one place in the list.
std::string page_cursor(const FileMapping& mapping) {
  return pagination::format_cursor(mapping.created_at, mapping.id);
}

// Returns the patterns as stored, with repeats kept and in no promised order, since the query has
// neither DISTINCT nor ORDER BY. A node without mappings gives an empty list, not an error.
Result<std::vector<std::string>> globs_for_node(Connection& conn, std::string_view project_id,
                                                std::string_view node_id) {
  // Looked up by node (the "+" keeps the planner off the project's index, which lists every
  // mapping of the project).
  auto stmt = conn.prepare("SELECT glob_pattern FROM file_mapping WHERE +project_id = ?1 AND context_node_id = ?2");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id, node_id); !bound) return fail(bound.error());
  std::vector<std::string> globs;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto glob = stmt->text(0);
    if (!glob) return fail(glob.error());
    globs.push_back(std::move(*glob));
  }
  return globs;
}

// Asks only whether a row exists, so LIMIT 1 ends the search at the first one. The "+" serves the
// same purpose as in globs_for_node.
Result<bool> node_has_mapping(Connection& conn, std::string_view project_id, std::string_view node_id) {
  return conn.query_exists("SELECT 1 FROM file_mapping WHERE +project_id = ?1 AND context_node_id = ?2 LIMIT 1",
                           project_id, node_id);
}

Result<std::vector<context_node::ContextNode>> resolve_file_to_nodes(Connection& conn, std::string_view project_id,
                                                                     std::string_view path) {
  auto mappings = list_file_mappings(conn, project_id);
  if (!mappings) return fail(mappings.error());
  // These views point into the strings held by mappings, which has to stay alive and unchanged
  // until the last loop is done.
  std::vector<std::string_view> node_ids;
  for (const auto& mapping : *mappings) {
    if (!glob_matches(mapping.glob_pattern, path)) continue;
    // Several patterns of one node can match the same path. Matches on nodes A, B and A again give
    // A, B: each node once, in the order of its oldest matching mapping, which a sorted set would
    // lose.
    if (std::find(node_ids.begin(), node_ids.end(), mapping.context_node_id) == node_ids.end()) {
      node_ids.push_back(mapping.context_node_id);
    }
  }
  std::vector<context_node::ContextNode> nodes;
  nodes.reserve(node_ids.size());
  for (auto id : node_ids) {
    // Each node is fetched by its own query, and one failed fetch fails the whole call instead of
    // shortening the list.
    auto node = context_node::get_context_node(conn, id);
    if (!node) return fail(node.error());
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

// A stored "Src\Main.cpp" and a given " src/main.cpp" both fold to "src/main.cpp" and match. If
// several mappings match, the oldest wins, with id deciding between equal times. The pattern comes
// back as stored, not folded, so a caller can see how its spelling differs from the path.
Result<std::optional<std::pair<std::string, std::string>>> find_context_node_id_and_pattern_by_source_path(
    Connection& conn, std::string_view project_id, std::string_view source_path) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  auto stmt = conn.prepare(kSourcePathLookup);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id, source_path); !bound) return fail(bound.error());
  // One step is enough because the query returns at most one row. Finding none is a success with
  // an empty optional.
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return Found{};
  auto node_id = stmt->text(0);
  if (!node_id) return fail(node_id.error());
  auto pattern = stmt->text(1);
  if (!pattern) return fail(pattern.error());
  return Found(std::make_pair(std::move(*node_id), std::move(*pattern)));
}

Result<std::optional<std::string>> find_context_node_id_by_source_path(Connection& conn, std::string_view project_id,
                                                                       std::string_view source_path) {
  auto found = find_context_node_id_and_pattern_by_source_path(conn, project_id, source_path);
  if (!found) return fail(found.error());
  // The outer Result tells whether the query worked, the inner optional whether a mapping matched;
  // both have to be checked before the pair is read.
  if (!*found) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*found)->first));
}

// Removes all matching mappings, not just the oldest one that the lookup returns. The comparison
// repeats the one in kSourcePathLookup and has to stay equal to it, or a mapping could be found
// and yet not deleted. No match is a success with 0.
Result<int64_t> delete_mappings_matching_source_path(Connection& conn, std::string_view project_id,
                                                     std::string_view source_path) {
  if (auto s = conn.execute(
          "DELETE FROM file_mapping WHERE project_id = ?1 "
          "AND LOWER(TRIM(REPLACE(glob_pattern, '\\', '/'))) = LOWER(TRIM(REPLACE(?2, '\\', '/')))",
          project_id, source_path);
      !s) {
    return fail(s.error());
  }
  return static_cast<int64_t>(conn.changes());
}

// Brings differently spelled patterns to the exact text of source_path: "SRC\a.cpp" becomes
// "src/a.cpp" when that is the path given. Rows already equal to it are excluded, so the result
// counts real changes and a second call with the same path returns 0.
Result<int64_t> rewrite_patterns_matching_source_path(Connection& conn, std::string_view project_id,
                                                      std::string_view source_path) {
  if (auto s = conn.execute(
          "UPDATE file_mapping SET glob_pattern = ?2 WHERE project_id = ?1 AND glob_pattern != ?2 "
          "AND LOWER(TRIM(REPLACE(glob_pattern, '\\', '/'))) = LOWER(TRIM(REPLACE(?2, '\\', '/')))",
          project_id, source_path);
      !s) {
    return fail(s.error());
  }
  return static_cast<int64_t>(conn.changes());
}

}  // namespace quorvane::db::file_mapping
