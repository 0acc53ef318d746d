/*
 * Holds the parts of the link write flow that do not depend on the record type: the refusal, the
 * follow-ups and the deletion. delete_link runs under one hold of the main database's lock, first
 * the removal and then follow_up, so no other holder of that lock comes between them. A refusal
 * from either step ends the request through refuse, which logs and answers.
 */
#include "api/handlers/link_write.h"

#include <optional>
#include <string>
#include <utility>

namespace quorvane::api::handlers::link_write {

using errors::ApiError;
using workflows::followups::Operation;

Response refuse(const LinkFamily& family, std::string_view handler, const ApiError& error) {
  errors::log_answer(handler, error, family.module);
  return error.into_response();
}

std::optional<Response> follow_up(app::AppState& state, db::Connection& main_db, const LinkFamily& family,
                                  std::string_view handler, const std::string& id, const std::string& project_id,
                                  Operation operation, Actor actor) {
  // A link is only created or deleted, never part of a milestone, and has no search row.
  const workflows::followups::Write write{
      .entity_type = std::string(family.entity_type),
      .entity_id = id,
      .project_id = project_id,
      .operation = operation,
      .actor = std::move(actor),
      .changes = {},
      .milestone_label = std::nullopt,
      .milestone_request_id = std::nullopt,
      .search_index = false,
      .snapshot_check = true,
  };
  if (auto followed = workflows::followups::after_write(state, main_db, write); !followed) {
    return refuse(family, handler, ApiError::from(followed.error()));
  }
  // No value means the follow-ups went through, and the caller goes on to its own success answer.
  return std::nullopt;
}

Response delete_link(const app::StateHandle& state, Request& request, const LinkFamily& family, std::string_view handler,
                     Status (*remove)(db::Connection& conn, std::string_view id)) {
  const std::string id(request.param("id"));
  logging::Span span(std::string(handler), {{"id", id}, {std::string(family.id_field), id}});
  auto actor = common::extract_actor(request.headers);

  auto conn = state->db->lock();
  // Returning here keeps a delete event from being recorded for a link that was not removed.
  if (auto removed = remove(*conn, id); !removed) return refuse(family, handler, ApiError::from(removed.error()));
  // remove answers a status and no record, so the project is unknown here and passed as an empty
  // string.
  if (auto refused = follow_up(*state, *conn, family, handler, id, "", Operation::Delete, std::move(actor))) {
    return std::move(*refused);
  }
  return Response::empty(204);
}

}  // namespace quorvane::api::handlers::link_write
