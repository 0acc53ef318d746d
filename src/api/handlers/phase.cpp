/*
 * Handles the requests on phases, with every change running the same course: parse the body where
 * there is one, check it, take the database lock, write the row, then hand a description of the
 * write to the follow-ups. The lock is scoped to an inner block, and what the answer or the digest
 * needs is kept in a variable outside it. The update alone adds an explicit transaction, because
 * its milestone request must be stored together with the phase. Reads take no such lock here: both
 * listings share one paging helper and differ in where the project id comes from.
 */
#include "api/handlers/phase.h"

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/common.h"
#include "api/handlers/handler_support.h"
#include "api/handlers/validation.h"
#include "app/state.h"
#include "db/constraint.h"
#include "db/milestone_request.h"
#include "db/pagination.h"
#include "db/phase.h"
#include "logging/log.h"
#include "workflows/followups.h"

namespace quorvane::api::handlers::phase {

namespace {

namespace pagination = db::pagination;
using db::phase::Phase;
using errors::ApiError;
using workflows::followups::Operation;
using namespace support;

// The checks both bodies share, after the name.
Checked validate_texts(const std::optional<std::string>& description,
                       const std::optional<std::string>& acceptance_criteria,
                       const std::optional<std::string>& boundary, const std::optional<std::string>& deliverables,
                       const std::optional<std::string>& dependencies) {
  using namespace validation;
  // Each check is wrapped in a lambda so that it runs only when first_refusal calls it. The list
  // order matters when several fields are bad, and the last two go through the JSON check instead
  // of the plain text one.
  return first_refusal({
      [&] { return optional_check(validate_text, "description", description); },
      [&] { return optional_check(validate_text, "acceptance_criteria", acceptance_criteria); },
      [&] { return optional_check(validate_text, "boundary", boundary); },
      [&] { return optional_check(validate_json, "deliverables", deliverables); },
      [&] { return optional_check(validate_json, "dependencies", dependencies); },
  });
}

// The name is mandatory on creation, so it is checked directly and a bad one returns before any
// other field is looked at.
Checked validate_create(const CreatePhaseRequest& body) {
  if (auto named = validation::validate_name("name", body.name); !named) return named;
  return validate_texts(body.description, body.acceptance_criteria, body.boundary, body.deliverables,
                        body.dependencies);
}

Checked validate_update(const UpdatePhaseRequest& body) {
  // Here the name may be absent, hence optional_check around the same validator that creation
  // calls directly.
  if (auto named = optional_check(validation::validate_name, "name", body.name); !named) return named;
  if (auto texts =
          validate_texts(body.description, body.acceptance_criteria, body.boundary, body.deliverables, body.dependencies);
      !texts) {
    return texts;
  }
  // Checked apart from the shared texts because only the update body carries path_globs; a phase
  // cannot be given them on creation.
  return optional_check(validation::validate_json, "path_globs", body.path_globs);
}

// Fills in what create, update and delete have in common. The update handler then adds the field
// changes, the snapshot check and, on completion, the milestone. The phase passed in must still
// hold its id and project id, so a delete passes the row it read beforehand.
workflows::followups::Write phase_write(const Phase& phase, Operation operation, common::Actor actor) {
  workflows::followups::Write write;
  write.entity_type = "phase";
  write.entity_id = phase.id;
  write.project_id = phase.project_id;
  write.operation = operation;
  write.actor = std::move(actor);
  write.markdown_mirror = true;
  return write;
}

// The stored texts of every versioned field, in the order their changes are logged.
std::vector<workflows::followups::FieldChange> field_changes(const Phase& before, const Phase& after) {
  // All nine fields are listed whether or not they changed, so an entry may hold equal texts
  // before and after. The order number is turned into text to fit the same shape: a move from 2 to
  // 3 becomes "2" and "3".
  return {
      {"name", before.name, after.name},
      {"phase_order", std::to_string(before.phase_order), std::to_string(after.phase_order)},
      {"status", before.status, after.status},
      {"description", before.description, after.description},
      {"acceptance_criteria", before.acceptance_criteria, after.acceptance_criteria},
      {"boundary", before.boundary, after.boundary},
      {"deliverables", before.deliverables, after.deliverables},
      {"dependencies", before.dependencies, after.dependencies},
      {"path_globs", before.path_globs, after.path_globs},
  };
}

// One page of a project's phases; the handler's name labels the error event.
Response page_of_phases(const app::StateHandle& state, std::string_view handler, const std::string& project_id,
                        const pagination::PaginationParams& params) {
  // The query and page_response must get the same limit, so it is worked out once from the
  // request's parameters.
  const uint32_t limit = pagination::effective_limit(params);
  auto rows = app::state::read_committed(*state, [&](db::Connection& conn) {
    return db::phase::list_phases_paginated(conn, project_id, limit, params.after);
  });
  return page_response(handler, std::move(rows), limit, db::phase::page_cursor);
}

}  // namespace

Response create_phase(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreatePhaseRequest>(request);
  // The extractor's error is already a finished response, so it is moved out as it is instead of
  // going through refuse.
  if (!body) return std::move(body.error());
  logging::Span span("create_phase", {{"project_id", body->project_id}});
  if (auto valid = validate_create(*body); !valid) return refuse("create_phase", valid.error());
  auto actor = common::extract_actor(request.headers);

  // Declared outside the locked block because the digest refresh and the answer still need the
  // stored row after the lock is gone.
  Phase created;
  {
    auto conn = state->db->lock();
    auto stored = db::phase::create_phase(*conn, db::phase::NewPhase{.project_id = body->project_id,
                                                                     .name = body->name,
                                                                     .phase_order = body->phase_order,
                                                                     .status = body->status,
                                                                     .description = body->description,
                                                                     .acceptance_criteria = body->acceptance_criteria,
                                                                     .boundary = body->boundary,
                                                                     .deliverables = body->deliverables,
                                                                     .dependencies = body->dependencies});
    if (!stored) {
      // The raw error passes through write_refusal first, together with the connection and the
      // project id from the body, which is why this happens while the lock is still held.
      return refuse("create_phase", ApiError::from(db::constraint::write_refusal(*conn, stored.error(),
                                                                               {{"project", body->project_id}})));
    }
    created = std::move(*stored);
    auto write = phase_write(created, Operation::Create, std::move(actor));
    if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
      return refuse("create_phase", ApiError::from(followed.error()));
    }
  }
  workflows::followups::refresh_session_digest(state, created.project_id);
  return record_response(201, created);
}

Response update_phase(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdatePhaseRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span("update_phase", {{"phase_id", id}});
  if (auto valid = validate_update(*body); !valid) return refuse("update_phase", valid.error());
  auto actor = common::extract_actor(request.headers);

  Phase after;
  {
    // One lock covers reading the old row, the update and the follow-ups, so the comparison of
    // before and after describes this request's change and not another handler's.
    auto conn = state->db->lock();
    auto before = db::phase::get_phase(*conn, id);
    if (!before) return refuse("update_phase", ApiError::from(before.error()));
    // A completion's milestone request is kept on disk in the update's own transaction, so a
    // process ended before the snapshot landed takes it at its next start.
    auto transaction = db::Transaction::begin(*conn);
    if (!transaction) return refuse("update_phase", ApiError::from(transaction.error()));
    // A refusal from here up to the commit returns without committing, so phase and milestone
    // request are committed together or not at all.
    auto updated = db::phase::update_phase(*conn, id,
                                           db::phase::PhaseUpdate{.name = body->name,
                                                                  .phase_order = body->phase_order,
                                                                  .status = body->status,
                                                                  .description = body->description,
                                                                  .acceptance_criteria = body->acceptance_criteria,
                                                                  .boundary = body->boundary,
                                                                  .deliverables = body->deliverables,
                                                                  .dependencies = body->dependencies,
                                                                  .path_globs = body->path_globs});
    if (!updated) return refuse("update_phase", ApiError::from(updated.error()));
    after = std::move(*updated);

    auto write = phase_write(after, Operation::Update, std::move(actor));
    write.changes = field_changes(*before, after);
    // Only the move into "complete" is a milestone: completing again, or creating complete, is not.
    if (after.status == "complete" && before->status != "complete") {
      // Going from "active" to "complete" with the name "Parser" gives "milestone: phase 'Parser'
      // completed". The name is taken from the updated row, so a rename in the same request shows
      // in the label.
      write.milestone_label = fmt::format("milestone: phase '{}' completed", after.name);
      auto requested = db::milestone_request::request_milestone(*conn, *write.milestone_label, "phase_id", after.id);
      if (!requested) return refuse("update_phase", ApiError::from(requested.error()));
      // The id of the stored request travels with the write, which ties the follow-ups to the
      // request just recorded.
      write.milestone_request_id = *requested;
    }
    // The commit comes before the follow-ups, so an error from them is answered with the phase
    // change already stored.
    if (auto committed = transaction->commit(); !committed) {
      return refuse("update_phase", ApiError::from(committed.error()));
    }
    write.snapshot_check = true;
    if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
      return refuse("update_phase", ApiError::from(followed.error()));
    }
  }
  workflows::followups::refresh_session_digest(state, after.project_id);
  return record_response(200, after);
}

Response get_phase(const app::StateHandle& state, Request& request) {
  return get_by_id(state, request, "get_phase", "phase", db::phase::get_phase);
}

Response list_phases(const app::StateHandle& state, Request& request) {
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  const std::string project_id(request.param("project_id"));
  logging::Span span("list_phases", {{"project_id", project_id}, {"pagination", params->debug()}});
  return page_of_phases(state, "list_phases", project_id, *params);
}

Response delete_phase(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("delete_phase", {{"phase_id", id}});
  auto actor = common::extract_actor(request.headers);

  std::string project_id;
  {
    auto conn = state->db->lock();
    // The row is read before it is deleted: the follow-ups and the digest need its project id,
    // which the request does not carry.
    auto phase = db::phase::get_phase(*conn, id);
    if (!phase) return refuse("delete_phase", ApiError::from(phase.error()));
    project_id = phase->project_id;
    if (auto deleted = db::phase::delete_phase(*conn, id); !deleted) {
      return refuse("delete_phase", ApiError::from(deleted.error()));
    }
    auto write = phase_write(*phase, Operation::Delete, std::move(actor));
    if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
      return refuse("delete_phase", ApiError::from(followed.error()));
    }
  }
  workflows::followups::refresh_session_digest(state, project_id);
  return Response::empty(204);
}

Response get_phase_mcp(const app::StateHandle& state, Request& request) {
  // Differs from get_phase in using the scoped lookup, so the token's project takes part in the
  // search.
  return get_scoped_by_id(state, request, "get_phase_mcp", "phase", db::phase::get_phase_scoped);
}

Response list_phases_mcp(const app::StateHandle& state, Request& request) {
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  const auto* scope = scope_of(request);
  // The span opens before the scope is tested, so scope_project_id has to accept a null scope.
  logging::Span span("list_phases_mcp", {{"project_id", scope_project_id(scope)}, {"pagination", params->debug()}});
  // This must stay ahead of the next line, which dereferences the scope. The project comes from
  // the token and not from a route parameter, so an agent cannot name another one.
  if (!scope) return refuse_unscoped("list_phases_mcp");
  return page_of_phases(state, "list_phases_mcp", scope->project_id, *params);
}

}  // namespace quorvane::api::handlers::phase
