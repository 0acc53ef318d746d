/*
 * Handles the task endpoints by turning each request into database calls and each failure into an
 * early response. A write parses and checks its body, takes the database lock, changes the row,
 * then describes the change in a followups::Write that after_write receives under that same hold.
 * Update and delete carry the project id out of the locked block and refresh the session digest
 * afterwards. The agent variants first prove that the task or phase belongs to the token's
 * project, then share the update and paging code with the user interface's routes.
 */
#include "api/handlers/task.h"

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/common.h"
#include "api/handlers/handler_support.h"
#include "api/handlers/validation.h"
#include "app/state.h"
#include "db/constraint.h"
#include "db/pagination.h"
#include "db/phase.h"
#include "db/task.h"
#include "logging/log.h"
#include "workflows/followups.h"

namespace quorvane::api::handlers::task {

namespace {

namespace pagination = db::pagination;
using db::task::Task;
using errors::ApiError;
using workflows::followups::Operation;
using namespace support;

// The checks of both bodies in declared order; an absent name is only allowed on update.
Checked validate_body(const std::optional<std::string>& name, const std::optional<std::string>& spec,
                      const std::optional<std::string>& constraints,
                      const std::optional<std::string>& acceptance_criteria,
                      const std::optional<std::string>& context_dependencies) {
  using namespace validation;
  // Each check is wrapped in a lambda, so it runs only when first_refusal calls it. With a
  // 256-byte name and constraints that are not JSON, the answer is about the name, because that
  // check stands first. Status is missing from the list on purpose of the contract in the header:
  // storage judges it.
  return first_refusal({
      [&] { return optional_check(validate_name, "name", name); },
      [&] { return optional_check(validate_text, "spec", spec); },
      [&] { return optional_check(validate_json, "constraints", constraints); },
      [&] { return optional_check(validate_text, "acceptance_criteria", acceptance_criteria); },
      [&] { return optional_check(validate_json, "context_dependencies", context_dependencies); },
  });
}

// The write of a task, with the project of its phase for the mirror and the digest. When the
// phase cannot be read, the project-wide steps are skipped; the rest still runs.
workflows::followups::Write task_write(db::Connection& conn, const Task& task, Operation operation,
                                      common::Actor actor) {
  workflows::followups::Write write;
  write.entity_type = "task";
  write.entity_id = task.id;
  write.operation = operation;
  write.actor = std::move(actor);
  // An unreadable phase is no error here: project_id stays empty, and update and delete test for
  // exactly that before they refresh the digest.
  if (auto phase = db::phase::get_phase(conn, task.phase_id)) {
    write.project_id = phase->project_id;
    write.markdown_mirror = true;
  }
  return write;
}

// The update both families share; `handler` labels the error event.
Response update_task_inner(const app::StateHandle& state, std::string_view handler, const std::string& id,
                           const Request& request, const UpdateTaskRequest& body) {
  // The body is checked before the lock is taken, so a refused body costs no database work here.
  if (auto valid =
          validate_body(body.name, body.spec, body.constraints, body.acceptance_criteria, body.context_dependencies);
      !valid) {
    return refuse(handler, valid.error());
  }
  auto actor = common::extract_actor(request.headers);

  // Both outlive the locked block below: the response is built from the row, and the digest
  // refresh needs the project id once the connection is released.
  Task after;
  std::string project_id;
  {
    // One hold covers the read of the old row, the update and the follow-ups, so the old values
    // compared below are the ones this update replaced.
    auto conn = state->db->lock();
    // An unknown id is refused here, before anything is written.
    auto before = db::task::get_task(*conn, id);
    if (!before) return refuse(handler, ApiError::from(before.error()));
    auto updated = db::task::update_task(*conn, id,
                                         db::task::TaskUpdate{.name = body.name,
                                                              .status = body.status,
                                                              .spec = body.spec,
                                                              .constraints = body.constraints,
                                                              .acceptance_criteria = body.acceptance_criteria,
                                                              .context_dependencies = body.context_dependencies});
    if (!updated) return refuse(handler, ApiError::from(updated.error()));
    after = std::move(*updated);

    auto write = task_write(*conn, after, Operation::Update, std::move(actor));
    // The new values come from the stored row, not from the body, since the body may omit fields.
    // Sending only the name "B" for a task named "A" gives {"name", "A", "B"}, while the spec
    // entry holds the same stored value twice. All six fields are listed whether or not they
    // changed; a new updatable field needs its entry here as well as in TaskUpdate.
    write.changes = {
        {"name", before->name, after.name},
        {"status", before->status, after.status},
        {"spec", before->spec, after.spec},
        {"constraints", before->constraints, after.constraints},
        {"acceptance_criteria", before->acceptance_criteria, after.acceptance_criteria},
        {"context_dependencies", before->context_dependencies, after.context_dependencies},
    };
    // Only updates set this; create and delete leave the default from task_write.
    write.snapshot_check = true;
    if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
      return refuse(handler, ApiError::from(followed.error()));
    }
    // Copied out because write ends with this block.
    project_id = write.project_id;
  }
  // Empty when the task's phase could not be read: then there is no digest to refresh.
  if (!project_id.empty()) workflows::followups::refresh_session_digest(state, project_id);
  return record_response(200, after);
}

Response page_of_tasks(db::Connection& conn, std::string_view handler, const std::string& phase_id,
                       const pagination::PaginationParams& params) {
  // The same limit goes to the query and to page_response, so both work from one page size. The
  // query filters by phase alone and knows nothing of projects; a caller with a token must check
  // the phase first.
  const uint32_t limit = pagination::effective_limit(params);
  auto rows = db::task::list_tasks_paginated(conn, phase_id, limit, params.after);
  return page_response(handler, std::move(rows), limit, db::task::page_cursor);
}

}  // namespace

Response create_task(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateTaskRequest>(request);
  // The error of json_body is already a finished response, so it is returned as it is, without
  // refuse.
  if (!body) return std::move(body.error());
  logging::Span span("create_task", {{"phase_id", body->phase_id}});
  if (auto valid = validate_body(body->name, body->spec, body->constraints, body->acceptance_criteria,
                                 body->context_dependencies);
      !valid) {
    return refuse("create_task", valid.error());
  }
  auto actor = common::extract_actor(request.headers);

  // The lock is held until the function returns: create refreshes no digest, so nothing has to run
  // after its release.
  auto conn = state->db->lock();
  auto created = db::task::create_task(*conn, db::task::NewTask{.phase_id = body->phase_id,
                                                                .name = body->name,
                                                                .status = body->status,
                                                                .spec = body->spec,
                                                                .constraints = body->constraints,
                                                                .acceptance_criteria = body->acceptance_criteria,
                                                                .context_dependencies = body->context_dependencies});
  // The phase id goes along because it is the body's reference to another record, and
  // write_refusal needs the still locked connection to work out the refusal.
  if (!created) {
    return refuse("create_task",
                  ApiError::from(db::constraint::write_refusal(*conn, created.error(), {{"phase", body->phase_id}})));
  }
  auto write = task_write(*conn, *created, Operation::Create, std::move(actor));
  if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
    return refuse("create_task", ApiError::from(followed.error()));
  }
  return record_response(201, *created);
}

Response update_task(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdateTaskRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span("update_task", {{"task_id", id}});
  return update_task_inner(state, "update_task", id, request, *body);
}

// The order is parsing, token scope, task lookup, and last the field checks inside
// update_task_inner.
Response update_task_mcp(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdateTaskRequest>(request);
  if (!body) return std::move(body.error());
  const auto* scope = scope_of(request);
  const std::string id(request.param("id"));
  // The span opens before the scope is tested, so the refusal below falls inside it;
  // scope_project_id may therefore be handed a null pointer.
  logging::Span span("update_task_mcp", {{"project_id", scope_project_id(scope)}, {"task_id", id}});
  if (!scope) return refuse_unscoped("update_task_mcp");
  {
    // The scope comes before the body's checks, so another project's task is never revealed.
    auto conn = state->db->lock();
    // Only success or failure matters here, since update_task_inner reads the task again. The
    // block ends this hold before that function takes the lock for itself.
    auto scoped = scoped_record("update_task_mcp", db::task::get_task_scoped(*conn, scope->project_id, id), "task", id);
    if (!scoped) return std::move(scoped.error());
  }
  return update_task_inner(state, "update_task_mcp", id, request, *body);
}

Response get_task(const app::StateHandle& state, Request& request) {
  return get_by_id(state, request, "get_task", "task", db::task::get_task);
}

Response get_task_mcp(const app::StateHandle& state, Request& request) {
  return get_scoped_by_id(state, request, "get_task_mcp", "task", db::task::get_task_scoped);
}

Response list_tasks(const app::StateHandle& state, Request& request) {
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  const std::string phase_id(request.param("phase_id"));
  logging::Span span("list_tasks", {{"phase_id", phase_id}, {"pagination", params->debug()}});
  // The connection must live until page_of_tasks returns, which hands back a finished response.
  app::state::CommittedRead conn(*state);
  return page_of_tasks(*conn, "list_tasks", phase_id, *params);
}

Response list_tasks_mcp(const app::StateHandle& state, Request& request) {
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  const auto* scope = scope_of(request);
  const std::string phase_id(request.param("phase_id"));
  logging::Span span("list_tasks_mcp", {{"project_id", scope_project_id(scope)},
                                        {"phase_id", phase_id},
                                        {"pagination", params->debug()}});
  if (!scope) return refuse_unscoped("list_tasks_mcp");
  // The phase check and the page read under one hold, so the page belongs to the token's project.
  app::state::CommittedRead conn(*state);
  // The phase itself is not used further; this lookup is what ties the page to the project,
  // because the listing takes only the phase id.
  auto phase = scoped_record("list_tasks_mcp", db::phase::get_phase_scoped(*conn, scope->project_id, phase_id),
                             "phase", phase_id);
  if (!phase) return std::move(phase.error());
  return page_of_tasks(*conn, "list_tasks_mcp", phase_id, *params);
}

Response delete_task(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("delete_task", {{"task_id", id}});
  auto actor = common::extract_actor(request.headers);

  std::string project_id;
  {
    auto conn = state->db->lock();
    // The row is read first because its phase id, which leads to the project, is gone after the
    // delete; an unknown id is also refused here.
    auto task = db::task::get_task(*conn, id);
    if (!task) return refuse("delete_task", ApiError::from(task.error()));
    // The phase is read before the delete: the mirror and the digest need its project.
    auto write = task_write(*conn, *task, Operation::Delete, std::move(actor));
    if (auto deleted = db::task::delete_task(*conn, id); !deleted) {
      return refuse("delete_task", ApiError::from(deleted.error()));
    }
    // Runs after the row is gone, so the follow-ups rely on what write already carries.
    if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
      return refuse("delete_task", ApiError::from(followed.error()));
    }
    project_id = write.project_id;
  }
  if (!project_id.empty()) workflows::followups::refresh_session_digest(state, project_id);
  return Response::empty(204);
}

}  // namespace quorvane::api::handlers::task
