/*
 * Turns HTTP requests about decisions into database reads and writes and their answers. The
 * create, update and delete paths share one shape: lock the main database, open a transaction,
 * read and check what the write depends on, write, then hand a followups record to
 * commit_with_followups. The session digest is refreshed only after that block has closed, when
 * the lock is free again. Both create routes meet in create_decision_inner and both list routes in
 * page_of_decisions; the agent variants differ in taking or checking the project against the
 * token's scope first.
 */
#include "api/handlers/decision.h"

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/common.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "core/strict_json.h"
#include "db/constraint.h"
#include "db/decision.h"
#include "db/pagination.h"
#include "db/phase.h"
#include "db/task.h"
#include "logging/log.h"
#include "workflows/followups.h"

namespace quorvane::api::handlers::decision {

namespace {

namespace pagination = db::pagination;
using db::decision::Decision;
using errors::ApiError;
using workflows::followups::Operation;
using namespace support;

constexpr std::string_view kForbidsShape = "forbids must be a JSON array of strings";

// Counts bytes, not characters, and the limit itself is allowed: with a limit of 10000, 5000
// two-byte characters pass and one more byte is refused.
Checked within_size(std::string_view field, std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return {};
  return std::unexpected(ApiError::bad_request(fmt::format("{} exceeds maximum size of {} bytes", field, limit)));
}

Checked check_create_sizes(const CreateDecisionRequest& body) {
  return first_refusal({
      [&] { return within_size("decision", body.decision, kMaxDecisionBytes); },
      [&] { return within_size("rationale", body.rationale, kMaxRationaleBytes); },
      [&] {
        // An absent text has no size to check; create_decision_inner stores it as an empty string.
        return body.alternatives_considered
                   ? within_size("alternatives_considered", *body.alternatives_considered, kMaxAlternativesBytes)
                   : Checked{};
      },
  });
}

// Measures the texts as they will stand after the update, so a stored text the body leaves out is
// measured too, not just the ones being changed.
Checked check_merged_sizes(const MergedDecision& merged) {
  return first_refusal({
      [&] { return within_size("decision", merged.decision, kMaxDecisionBytes); },
      [&] { return within_size("rationale", merged.rationale, kMaxRationaleBytes); },
      [&] { return within_size("alternatives_considered", merged.alternatives_considered, kMaxAlternativesBytes); },
  });
}

// The text of a JSON array of strings. A leading byte-order mark is refused: the programs that
// read the stored list refuse it too.
Checked check_forbids_shape(std::string_view forbids) {
  const auto refused = std::unexpected(ApiError::bad_request(std::string(kForbidsShape)));
  if (forbids.starts_with("\xEF\xBB\xBF")) return refused;
  // Text that does not parse and JSON of another shape get the same refusal. An empty array
  // passes, since the loop below finds nothing to object to; ["a", 1] is refused at its second
  // item.
  auto parsed = core::strict_json::parse_untrusted(forbids);
  if (!parsed || !parsed->is_array()) return refused;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return refused;
  }
  return {};
}

// A decision may name only a task of its own project; a task that exists nowhere is the
// caller's mistake too, told with the task's id rather than as the table's foreign key.
Checked check_task_project(db::Connection& conn, const std::string& project_id, const std::string& task_id) {
  auto task = db::task::get_task(conn, task_id);
  if (!task) {
    // This kind is read as "no such task" and becomes the caller's 400; the other kinds keep the
    // mapping that ApiError::from gives them.
    if (task.error().kind() == ErrorKind::Other) {
      return std::unexpected(ApiError::bad_request(fmt::format("task {} is not a task of this project", task_id)));
    }
    return std::unexpected(ApiError::from(task.error()));
  }
  // The task is tied to a project through its phase, so ownership takes a second read.
  auto phase = db::phase::get_phase(conn, task->phase_id);
  if (!phase) return std::unexpected(ApiError::from(phase.error()));
  if (phase->project_id == project_id) return {};
  return std::unexpected(ApiError::bad_request(fmt::format("task {} belongs to another project", task_id)));
}

// Fills in what the three kinds of write have in common. An update adds its field changes and the
// snapshot check to the result before committing.
workflows::followups::Write decision_write(const Decision& decision, Operation operation, Actor actor) {
  workflows::followups::Write write;
  write.entity_type = "decision";
  write.entity_id = decision.id;
  write.project_id = decision.project_id;
  write.operation = operation;
  write.actor = std::move(actor);
  // Decisions are not searchable; the mirror is rewritten only once the write is committed.
  write.search_index = false;
  write.markdown_mirror = false;
  return write;
}

// Runs the write's version events inside the open transaction and commits it; then rewrites
// the mirror. A failure before the commit rolls the whole write back.
Checked commit_with_followups(app::AppState& state, db::Connection& conn, db::Transaction& tx,
                              const workflows::followups::Write& write) {
  // Must come before the commit: an error here leaves the transaction uncommitted, so the decision
  // and its version events are kept or dropped together.
  if (auto followed = workflows::followups::after_write(state, conn, write); !followed) {
    return std::unexpected(ApiError::from(followed.error()));
  }
  if (auto committed = tx.commit(); !committed) return std::unexpected(ApiError::from(committed.error()));
  workflows::followups::export_mirror(state, conn, write);
  return {};
}

// Shared by the user and agent routes. It takes body.project_id as given, so a caller bound to one
// project has to compare the two before calling.
std::expected<Decision, ApiError> create_decision_inner(const app::StateHandle& state, const Headers& headers,
                                                        const CreateDecisionRequest& body) {
  // Sizes depend on the body alone, so an oversized request is refused without taking the database
  // lock.
  if (auto sized = check_create_sizes(body); !sized) return std::unexpected(sized.error());
  auto actor = common::extract_actor(headers);

  // Declared outside the block so that the stored row outlives the lock and the transaction.
  Decision created;
  {
    auto conn = state->db->lock();
    // Opened before the task check, so that the check and the insert belong to one transaction. It
    // is declared after the lock and therefore destroyed first: an early return ends the
    // transaction while the lock is still held.
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return std::unexpected(ApiError::from(tx.error()));
    if (body.task_id) {
      if (auto owned = check_task_project(*conn, body.project_id, *body.task_id); !owned) {
        return std::unexpected(owned.error());
      }
    }
    // Defaults apply only to absent members: a missing made_by becomes "user", while an empty
    // string sent by the caller is stored as sent.
    auto stored = db::decision::create_decision(*conn, {.project_id = body.project_id,
                                                        .task_id = body.task_id,
                                                        .decision = body.decision,
                                                        .rationale = body.rationale,
                                                        .alternatives_considered =
                                                            body.alternatives_considered.value_or(""),
                                                        .made_by = body.made_by.value_or("user"),
                                                        .agent_name = body.agent_name});
    if (!stored) {
      // The refusal is worked out from the failed write together with the ids the body named, on
      // the same connection and before the transaction ends.
      return std::unexpected(ApiError::from(db::constraint::write_refusal(
          *conn, stored.error(), {{"project", body.project_id}, {"task", db::constraint::optional_id(body.task_id)}})));
    }
    created = std::move(*stored);
    auto write = decision_write(created, Operation::Create, std::move(actor));
    if (auto done = commit_with_followups(*state, *conn, *tx, write); !done) return std::unexpected(done.error());
  }
  // Called after the block has released the lock, and reached only when the commit succeeded.
  workflows::followups::refresh_session_digest(state, created.project_id);
  return created;
}

Response page_of_decisions(const app::StateHandle& state, std::string_view handler, const std::string& project_id,
                           const pagination::PaginationParams& params) {
  // The same effective limit goes to the query and to page_response, so the page is judged against
  // the size that was really asked for.
  const uint32_t limit = pagination::effective_limit(params);
  // Kept outside the block so the read ends before the answer is built from the rows.
  Result<std::vector<Decision>> rows;
  {
    app::state::CommittedRead conn(*state);
    rows = db::decision::list_decisions_paginated(*conn, project_id, limit, params.after);
  }
  return page_response(handler, std::move(rows), limit, db::decision::page_cursor);
}

}  // namespace

// Only an absent member falls back to the stored text. A body of {"rationale": ""} empties the
// rationale and keeps the other two. forbids is not merged here; the update handler writes it
// separately.
MergedDecision merge_decision_update(const Decision& stored, const UpdateDecisionRequest& body) {
  return {body.decision.value_or(stored.decision), body.rationale.value_or(stored.rationale),
          body.alternatives_considered.value_or(stored.alternatives_considered)};
}

Response create_decision(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateDecisionRequest>(request);
  // The extractor's error is already a finished Response and is returned as it is, unlike an
  // ApiError, which goes through refuse.
  if (!body) return std::move(body.error());
  logging::Span span("create_decision", {{"project_id", body->project_id}});
  auto created = create_decision_inner(state, request.headers, *body);
  if (!created) return refuse("create_decision", created.error());
  return record_response(201, *created);
}

Response create_decision_mcp(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateDecisionRequest>(request);
  if (!body) return std::move(body.error());
  const auto* scope = scope_of(request);
  // Opened before the scope is tested, so scope_project_id has to accept a null scope.
  logging::Span span("create_decision_mcp", {{"project_id", scope_project_id(scope)}});
  if (!scope) return refuse_unscoped("create_decision_mcp");
  // Compared before create_decision_inner runs, so a body naming another project is refused
  // without touching the database.
  if (body->project_id != scope->project_id) {
    return refuse("create_decision_mcp", ApiError::forbidden("project token does not match requested project"));
  }
  auto created = create_decision_inner(state, request.headers, *body);
  if (!created) return refuse("create_decision_mcp", created.error());
  return record_response(201, *created);
}

// Checks are split by what they need: the shape of forbids is tested before the lock, while the
// sizes wait until the stored row has been read and merged with the body.
Response update_decision_handler(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdateDecisionRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  logging::Span span("update_decision_handler", {{"decision_id", id}});
  if (body->forbids) {
    if (auto shaped = check_forbids_shape(*body->forbids); !shaped) return refuse("update_decision_handler", shaped.error());
  }
  auto actor = common::extract_actor(request.headers);

  Decision after;
  {
    auto conn = state->db->lock();
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return refuse("update_decision_handler", ApiError::from(tx.error()));
    // Read inside the transaction because the row serves twice: it fills the members the body
    // omits, and it supplies the old values for the version events.
    auto before = db::decision::get_decision(*conn, id);
    if (!before) return refuse("update_decision_handler", ApiError::from(before.error()));
    const MergedDecision merged = merge_decision_update(*before, *body);
    if (auto sized = check_merged_sizes(merged); !sized) return refuse("update_decision_handler", sized.error());

    auto updated =
        db::decision::update_decision(*conn, id, merged.decision, merged.rationale, merged.alternatives_considered);
    if (!updated) return refuse("update_decision_handler", ApiError::from(updated.error()));
    // The second write replaces the result of the first, so the row taken below carries both
    // changes. If it fails, returning without a commit undoes the text update as well.
    if (body->forbids) updated = db::decision::set_forbids(*conn, id, *body->forbids);
    if (!updated) return refuse("update_decision_handler", ApiError::from(updated.error()));
    after = std::move(*updated);

    auto write = decision_write(after, Operation::Update, std::move(actor));
    // All four fields are listed as name, old value and new value, whether or not they changed.
    // With only a new rationale sent, the decision entry carries the same text twice.
    write.changes = {{"decision", before->decision, after.decision},
                     {"rationale", before->rationale, after.rationale},
                     {"alternatives_considered", before->alternatives_considered, after.alternatives_considered},
                     {"forbids", before->forbids, after.forbids}};
    write.snapshot_check = true;
    if (auto done = commit_with_followups(*state, *conn, *tx, write); !done) {
      return refuse("update_decision_handler", done.error());
    }
  }
  workflows::followups::refresh_session_digest(state, after.project_id);
  return record_response(200, after);
}

Response list_decisions(const app::StateHandle& state, Request& request) {
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  // The project comes from the path here; the agent route below takes it from the token instead.
  const std::string project_id(request.param("project_id"));
  logging::Span span("list_decisions", {{"project_id", project_id}, {"pagination", params->debug()}});
  return page_of_decisions(state, "list_decisions", project_id, *params);
}

Response list_decisions_mcp(const app::StateHandle& state, Request& request) {
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  const auto* scope = scope_of(request);
  logging::Span span("list_decisions_mcp", {{"project_id", scope_project_id(scope)}, {"pagination", params->debug()}});
  // The scope must be tested before the next line reads the project id through it.
  if (!scope) return refuse_unscoped("list_decisions_mcp");
  return page_of_decisions(state, "list_decisions_mcp", scope->project_id, *params);
}

Response get_decision_by_id(const app::StateHandle& state, Request& request) {
  return get_by_id(state, request, "get_decision_by_id", "decision", db::decision::get_decision);
}

Response delete_decision(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("delete_decision", {{"decision_id", id}});
  auto actor = common::extract_actor(request.headers);

  std::string project_id;
  {
    auto conn = state->db->lock();
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return refuse("delete_decision", ApiError::from(tx.error()));
    // The row is read before it is deleted because its contents are still needed afterwards, for
    // the followups record and the project id. An id that cannot be read ends the request here,
    // with nothing deleted.
    auto existing = db::decision::get_decision(*conn, id);
    if (!existing) return refuse("delete_decision", ApiError::from(existing.error()));
    // Copied out because the row goes away with the block, while the digest refresh after it still
    // needs the project.
    project_id = existing->project_id;
    if (auto deleted = db::decision::delete_decision(*conn, id); !deleted) {
      return refuse("delete_decision", ApiError::from(deleted.error()));
    }
    auto write = decision_write(*existing, Operation::Delete, std::move(actor));
    if (auto done = commit_with_followups(*state, *conn, *tx, write); !done) {
      return refuse("delete_decision", done.error());
    }
  }
  workflows::followups::refresh_session_digest(state, project_id);
  return Response::empty(204);
}

}  // namespace quorvane::api::handlers::decision
