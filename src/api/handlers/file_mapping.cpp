#include "api/handlers/file_mapping.h"

#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/link_write.h"
#include "app/state.h"
#include "db/constraint.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/pagination.h"
#include "logging/log.h"
#include "text/glob_rule.h"

namespace quorvane::api::handlers::file_mapping {

namespace {

namespace store = db::file_mapping;
namespace pagination = db::pagination;
using errors::ApiError;

constexpr link_write::LinkFamily kMappings{"file_mapping", "mapping_id", std::source_location::current()};

}  // namespace

Response create_file_mapping(const app::StateHandle& state, Request& request) {
  return link_write::create_link<CreateFileMappingRequest>(
      state, request, kMappings, "create_file_mapping",
      [](db::Connection& conn, const CreateFileMappingRequest& body) -> Result<store::FileMapping> {
        // A pattern no file of the project can match would be stored to no effect, and one the
        // governs matcher cannot read leaves the node governing nothing: refused where it is written.
        if (auto fault = text::glob_rule::pattern_fault(body.glob_pattern)) {
          return fail(QuorvaneError::invalid(fmt::format("invalid glob pattern '{}': {}", body.glob_pattern, *fault)));
        }
        // Checked under the same hold of the database as the insert.
        if (auto own = db::context_node::check_node_in_project(conn, body.project_id, body.context_node_id); !own) {
          return fail(own.error());
        }
        auto created = store::create_file_mapping(conn, body.project_id, body.glob_pattern, body.context_node_id);
        if (created) return created;
        // A project or node that does not exist, or the same mapping twice, is the caller's mistake.
        return fail(db::constraint::write_refusal(
            conn, created.error(), {{"project", body.project_id}, {"context_node", body.context_node_id}},
            fmt::format("file_mapping already exists: {} for context_node {}", body.glob_pattern,
                        body.context_node_id)));
      },
      [](const store::FileMapping& mapping) { return mapping.project_id; });
}

Response delete_file_mapping(const app::StateHandle& state, Request& request) {
  return link_write::delete_link(state, request, kMappings, "delete_file_mapping", store::delete_file_mapping);
}

Response list_file_mappings(const app::StateHandle& state, Request& request) {
  const std::string project_id(request.param("project_id"));
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  logging::Span span("list_file_mappings", {{"pagination", params->debug()}, {"project_id", project_id}});
  const uint32_t limit = pagination::effective_limit(*params);
  auto rows = app::state::read_committed(*state, [&](db::Connection& conn) {
    return store::list_file_mappings_paginated(conn, project_id, limit, params->after);
  });
  if (!rows) return link_write::refuse(kMappings, "list_file_mappings", ApiError::from(rows.error()));
  auto page =
      pagination::PaginatedResponse<store::FileMapping>::from_results(std::move(*rows), limit, store::page_cursor);
  auto out = page.to_json();
  // A pattern stored before patterns were checked stays, and says what is wrong with it.
  for (auto& row : out["data"]) {
    if (auto fault = text::glob_rule::pattern_fault(row["glob_pattern"].get<std::string>())) row["pattern_fault"] = *fault;
  }
  return Response::json(200, out);
}

}  // namespace quorvane::api::handlers::file_mapping
