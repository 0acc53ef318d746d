// The file-mapping endpoints of the user interface (/api/v1/internal).
//
// create_file_mapping ties a glob pattern, stored exactly as given, to a context node of a project:
// 201 with the mapping. A pattern that text::glob_rule::pattern_fault refuses (empty, unreadable by
// the governs matcher, or outside the project's folder) answers 400 "invalid glob pattern '{}': {}"
// with its reason. A node of another project is refused with 400 "context node {id} belongs to
// another project" (db::context_node::check_node_in_project): the mapping would carry that
// node into this project's context and hooks. delete_file_mapping answers 204, or 404 "file_mapping not found: {id}".
// list_file_mappings pages a project's mappings newest first (cursor "<created_at>|<id>", a bare
// created_at still works); an unknown project gives an empty page. A row whose pattern was stored
// before the check and fails it carries "pattern_fault", the reason, after its five members. Each write logs one version
// event ("create"/"delete", the request's actor) and runs the automatic snapshot check, nothing
// else; a failed version event answers 500 "version log failed: {}" and the write stays. An unknown
// project or node answers 404 "{project|context_node} not found: {id}", a repeated (project,
// pattern, node) 409 "file_mapping already exists: {pattern} for context_node {id}".
// Spans carry ids only, never the pattern.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "api/http.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::api::handlers::file_mapping {

struct CreateFileMappingRequest {
  static constexpr std::string_view kRecordName = "CreateFileMappingRequest";
  static constexpr std::array<std::string_view, 3> kFields = {"project_id", "glob_pattern", "context_node_id"};

  std::string project_id;
  std::string glob_pattern;
  std::string context_node_id;

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("glob_pattern", glob_pattern);
    r.required("context_node_id", context_node_id);
  }
};

Response create_file_mapping(const app::StateHandle& state, Request& request);
Response delete_file_mapping(const app::StateHandle& state, Request& request);
Response list_file_mappings(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::file_mapping
