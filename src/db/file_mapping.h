// File mappings (main-database table `file_mapping`): the globs that tie nodes to files.
//
// A mapping ties one context node to the files of its project that a glob pattern matches; the
// pattern is stored exactly as given. (project, pattern, node) exists once: a repeat fails on
// the UNIQUE constraint as a Database error. Functions run on the caller's locked connection,
// open no transaction and touch only this table (nodes are read through db::context_node).
// A missing mapping is Other "file_mapping not found: {id}".
//
// The glob rule itself is text::glob_rule (text/glob_rule.h); its two functions are named here
// too, for the callers that match mappings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/context_node.h"
#include "db/sqlite.h"
#include "core/error.h"
#include "text/glob_rule.h"

namespace quorvane::db::file_mapping {

// requires: main lock; main read for the reads.

struct FileMapping {
  std::string id;
  std::string project_id;
  std::string glob_pattern;
  std::string context_node_id;
  std::string created_at;

  bool operator==(const FileMapping&) const = default;
};

// The five keys in field order, all strings.
void to_json(nlohmann::ordered_json& out, const FileMapping& mapping);
void to_json(nlohmann::json& out, const FileMapping& mapping);
// The snapshot reader: all five keys required strings ("missing field `{}`"); a non-object is
// "invalid type: {}, expected struct FileMapping". Serialization error.
Result<FileMapping> file_mapping_from_json(const nlohmann::json& value);
// The same from JSON text, also refusing a record key given twice ("duplicate field `{}`").
Result<FileMapping> parse_file_mapping(std::string_view text);

Result<FileMapping> row_to_file_mapping(const Statement& row);

Result<FileMapping> create_file_mapping(Connection& conn, std::string_view project_id, std::string_view glob_pattern,
                                        std::string_view context_node_id);
Status delete_file_mapping(Connection& conn, std::string_view id);
// Oldest first.
Result<std::vector<FileMapping>> list_file_mappings(Connection& conn, std::string_view project_id);
// The project's mappings of the given nodes, oldest first; read through the node index, so a
// caller that needs a few nodes' mappings never reads the whole project's.
Result<std::vector<FileMapping>> list_file_mappings_for_nodes(Connection& conn, std::string_view project_id,
                                                              const std::vector<std::string>& node_ids);
// At most limit + 1 mappings strictly beyond the cursor, newest first, ordered by created_at
// then id; the cursor is "<created_at>|<id>" (a bare created_at still works).
Result<std::vector<FileMapping>> list_file_mappings_paginated(Connection& conn, std::string_view project_id,
                                                              uint32_t limit, const std::optional<std::string>& cursor);
std::string page_cursor(const FileMapping& mapping);
Result<std::vector<std::string>> globs_for_node(Connection& conn, std::string_view project_id,
                                                std::string_view node_id);
Result<bool> node_has_mapping(Connection& conn, std::string_view project_id, std::string_view node_id);
// The nodes whose mappings match the path by the glob rule, each once, in the order of their
// oldest matching mapping; inactive nodes included.
Result<std::vector<context_node::ContextNode>> resolve_file_to_nodes(Connection& conn, std::string_view project_id,
                                                                     std::string_view path);
// The oldest mapping (then smallest id) whose pattern equals the path once both have
// backslashes turned into "/", surrounding spaces trimmed and ASCII letters lower-cased.
Result<std::optional<std::string>> find_context_node_id_by_source_path(Connection& conn, std::string_view project_id,
                                                                       std::string_view source_path);
Result<std::optional<std::pair<std::string, std::string>>> find_context_node_id_and_pattern_by_source_path(
    Connection& conn, std::string_view project_id, std::string_view source_path);

using text::glob_rule::glob_matches;
using text::glob_rule::segment_glob_match_inner;

// The project's mappings whose pattern matches `source_path` the way the lookups above compare
// (trimmed, "\\" as "/", ASCII letters folded): deleted, answering how many went; or rewritten
// to exactly `source_path` where they differ from it, answering how many changed.
Result<int64_t> delete_mappings_matching_source_path(Connection& conn, std::string_view project_id,
                                                     std::string_view source_path);
Result<int64_t> rewrite_patterns_matching_source_path(Connection& conn, std::string_view project_id,
                                                      std::string_view source_path);

}  // namespace quorvane::db::file_mapping
