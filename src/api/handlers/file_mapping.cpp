#include "api/handlers/file_mapping.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/common.h"
#include "api/handlers/context_node.h"
#include "api/state.h"
#include "db/file_mapping.h"
#include "db/pagination.h"
#include "logging/log.h"
#include "services/followups.h"

namespace quorvane::api::handlers::file_mapping {

namespace {

namespace store = db::file_mapping;
namespace pagination = db::pagination;
using errors::ApiError;
using services::followups::Operation;

Response refuse(std::string_view handler, const ApiError& error) {
  logging::error(handler, {{"error", error.display()}});
  return error.into_response();
}

// The version event and the snapshot check; mappings have no search row, mirror or digest.
services::followups::Write mapping_write(const std::string& id, const std::string& project_id, Operation operation,
                                         Actor actor) {
  services::followups::Write write;
  write.entity_type = "file_mapping";
  write.entity_id = id;
  write.project_id = project_id;
  write.operation = operation;
  write.actor = std::move(actor);
  write.search_index = false;
  write.snapshot_check = true;
  return write;
}

}  // namespace

Response create_file_mapping(const StateHandle& state, Request& request) {
  auto body = context_node::read_record_body<CreateFileMappingRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("create_file_mapping");
  auto actor = common::extract_actor(request.headers);

  auto conn = state->db->lock();
  auto created = store::create_file_mapping(*conn, body->project_id, body->glob_pattern, body->context_node_id);
  if (!created) return refuse("create_file_mapping", ApiError::from(created.error()));
  auto write = mapping_write(created->id, created->project_id, Operation::Create, std::move(actor));
  if (auto followed = services::followups::after_write(*state, *conn, write); !followed) {
    return refuse("create_file_mapping", ApiError::from(followed.error()));
  }
  return Response::json(201, nlohmann::ordered_json(*created));
}

Response delete_file_mapping(const StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("delete_file_mapping", {{"id", id}, {"mapping_id", id}});
  auto actor = common::extract_actor(request.headers);

  auto conn = state->db->lock();
  if (auto deleted = store::delete_file_mapping(*conn, id); !deleted) {
    return refuse("delete_file_mapping", ApiError::from(deleted.error()));
  }
  auto write = mapping_write(id, "", Operation::Delete, std::move(actor));
  if (auto followed = services::followups::after_write(*state, *conn, write); !followed) {
    return refuse("delete_file_mapping", ApiError::from(followed.error()));
  }
  return Response::empty(204);
}

Response list_file_mappings(const StateHandle& state, Request& request) {
  const std::string project_id(request.param("project_id"));
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  logging::Span span("list_file_mappings", {{"pagination", params->debug()}, {"project_id", project_id}});
  const uint32_t limit = pagination::effective_limit(*params);
  Result<std::vector<store::FileMapping>> rows;
  {
    auto conn = state->db->lock();
    rows = store::list_file_mappings_paginated(*conn, project_id, limit, params->after);
  }
  if (!rows) return refuse("list_file_mappings", ApiError::from(rows.error()));
  auto page =
      pagination::PaginatedResponse<store::FileMapping>::from_results(std::move(*rows), limit, store::page_cursor);
  return Response::json(200, page.to_json());
}

}  // namespace quorvane::api::handlers::file_mapping
