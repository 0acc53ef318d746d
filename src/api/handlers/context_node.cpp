/*
 * Serves reads and writes of context nodes, and the context bundle of a scope. A create or update
 * validates the body before it takes the database lock, then stores the node, its search row and a
 * prepared graph snapshot in one transaction. Only after the commit is the snapshot published and
 * the follow-up work run, still under the lock; the session digest comes last, once the lock is
 * gone. A delete follows the same order without a transaction or a graph snapshot step of its own.
 * Reads use a committed-read connection instead of the write lock.
 */
#include "api/handlers/context_node.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/handlers/common.h"
#include "api/handlers/validation.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "context_engine/context_bundle.h"
#include "context_engine/graph_snapshot_cache.h"
#include "db/constraint.h"
#include "db/context_node.h"
#include "db/pagination.h"
#include "db/search.h"
#include "logging/log.h"
#include "workflows/followups.h"

namespace quorvane::api::handlers::context_node {

namespace {

namespace store = db::context_node;
namespace pagination = db::pagination;
using errors::ApiError;
using workflows::followups::Operation;
using Checked = std::expected<void, ApiError>;

// One error event in the handler's span, then the error body.
using support::refuse;

Response node_response(int status, const store::ContextNode& node) {
  return Response::json(status, nlohmann::ordered_json(node));
}

// An absent name passes, because an update then leaves the stored one alone. Create has a required
// name and calls validate_name directly.
Checked check_name(const std::optional<std::string>& name) {
  if (!name) return {};
  return validation::validate_name("name", *name);
}

// Serves both writes: create passes its plain string, which converts to a filled optional and is
// therefore checked in every case.
Checked check_content(const std::optional<std::string>& content) {
  if (!content) return {};
  return validation::validate_text("content", *content);
}

// The search row follows the node's name and content; a miss is repaired by the next reindex
// and never fails the write. It goes in the node's own transaction: one commit (one flush of
// the log to disk) per write rather than two, and never a node without its row.
void index_node(db::Connection& main_db, const store::ContextNode& node) {
  (void)db::search::index_entity(main_db, "context_node", node.id, node.name, node.content);
}

// Fills in what the three writes share. The callers add their own part afterwards: update sets the
// changes and the snapshot check, delete sets the entity name.
workflows::followups::Write node_write(const std::string& id, const std::string& project_id, Operation operation,
                                      Actor actor) {
  workflows::followups::Write write;
  write.entity_type = "context_node";
  write.entity_id = id;
  write.project_id = project_id;
  write.operation = operation;
  write.actor = std::move(actor);
  // Indexed here (the node's own row), digest refreshed once the locks are released.
  write.search_index = false;
  return write;
}

// The change list takes old and new values as text, so the flag has to be spelled out.
const char* bool_text(bool value) { return value ? "true" : "false"; }

// Turns the three states of a patch into two nested optionals. Absent gives an empty outer
// optional (keep the link), null gives a filled outer one around an empty inner one (clear it),
// and a text fills both. Returning std::nullopt for null would turn "clear" into "keep", which is
// why that case builds the inner optional explicitly.
std::optional<std::optional<std::string>> link_update(const extract::Patch<std::string>& patch) {
  if (patch.absent()) return std::nullopt;
  if (patch.is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(patch.value());
}

}  // namespace

std::expected<nlohmann::json, std::string> record_object(const nlohmann::json& body, std::string_view record_name,
                                                         std::span<const std::string_view> fields) {
  // An object is passed on without looking at its members; missing or mistyped ones are found
  // later, when read_record_body reads the object into the record.
  if (body.is_object()) return body;
  if (!body.is_array()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct {}", extract::detail::describe(body), record_name));
  }
  // The length must match exactly, optional fields included. Seven values for
  // CreateContextNodeRequest give "invalid length 7, expected struct CreateContextNodeRequest with
  // 8 elements".
  if (body.size() != fields.size()) {
    return std::unexpected(
        fmt::format("invalid length {}, expected struct {} with {} elements", body.size(), record_name, fields.size()));
  }
  nlohmann::json object = nlohmann::json::object();
  // Values are paired with names by position alone, so changing the order of a record's kFields
  // changes the meaning of every body sent as an array.
  for (std::size_t i = 0; i < fields.size(); ++i) object[std::string(fields[i])] = body[i];
  return object;
}

Response create_context_node(const app::StateHandle& state, Request& request) {
  auto body = read_record_body<CreateContextNodeRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("create_context_node");
  // Validation comes before the lock, so a body that is refused here never waits for the database.
  if (auto valid = validation::validate_name("name", body->name); !valid)
    return refuse("create_context_node", valid.error());
  if (auto valid = check_content(body->content); !valid) return refuse("create_context_node", valid.error());
  auto actor = common::extract_actor(request.headers);

  store::ContextNode created;
  {
    auto conn = state->db->lock();
    // Covers the node, its search row and the reads behind the graph snapshot. The refusals up to
    // the commit return without committing.
    auto transaction = db::Transaction::begin(*conn);
    if (!transaction) return refuse("create_context_node", ApiError::from(transaction.error()));
    auto stored = store::create_context_node(*conn, {.project_id = body->project_id,
                                                     .name = body->name,
                                                     .type = body->type,
                                                     .scope_level = body->scope_level,
                                                     .scope_name = body->scope_name.value_or(""),
                                                     .content = body->content,
                                                     .phase_id = body->phase_id,
                                                     .task_id = body->task_id});
    // The project, phase and task ids go along so that the refusal can be worded around the row
    // the new node refers to. The connection is still the one that failed.
    if (!stored) {
      return refuse("create_context_node",
                    ApiError::from(db::constraint::write_refusal(*conn, stored.error(),
                                                                 {{"project", body->project_id},
                                                                  {"phase", db::constraint::optional_id(body->phase_id)},
                                                                  {"task", db::constraint::optional_id(body->task_id)}})));
    }
    created = std::move(*stored);
    index_node(*conn, created);
    // Prepared before the commit, on the connection that already sees the new node, but published
    // only after it. If the commit fails, the function returns first and no graph is published
    // with a node that was never stored.
    auto prepared = context_engine::graph_snapshot::prepare_held(*conn, created.project_id);
    if (auto committed = transaction->commit(); !committed) {
      return refuse("create_context_node", ApiError::from(committed.error()));
    }
    context_engine::graph_snapshot::publish_prepared(std::move(prepared));
    auto write = node_write(created.id, created.project_id, Operation::Create, std::move(actor));
    // Runs after the commit, so a failure here changes the answer but not the stored node. It also
    // returns before the digest refresh below.
    if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
      return refuse("create_context_node", ApiError::from(followed.error()));
    }
  }
  // Must stay outside the block above: the connection lock ends with that block, and the refresh
  // is meant to run without it.
  workflows::followups::refresh_session_digest(state, created.project_id);
  return node_response(201, created);
}

Response get_context_node(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("get_context_node", {{"id", id}, {"node_id", id}});
  // Held until the function returns, so the answer is built while the read connection is still
  // open.
  app::state::CommittedRead conn(*state);
  auto node = store::get_context_node(*conn, id);
  if (!node) return refuse("get_context_node", ApiError::from(node.error()));
  return node_response(200, *node);
}

Response update_context_node(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  auto body = read_record_body<UpdateContextNodeRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("update_context_node", {{"id", id}, {"node_id", id}});
  if (auto valid = check_name(body->name); !valid) return refuse("update_context_node", valid.error());
  if (auto valid = check_content(body->content); !valid) return refuse("update_context_node", valid.error());
  auto actor = common::extract_actor(request.headers);

  store::ContextNode after;
  {
    auto conn = state->db->lock();
    auto transaction = db::Transaction::begin(*conn);
    if (!transaction) return refuse("update_context_node", ApiError::from(transaction.error()));
    // Read under the same lock and transaction as the update, so the old values in the change list
    // are those this update replaced. It also refuses an unknown id before anything is written.
    auto before = store::get_context_node(*conn, id);
    if (!before) return refuse("update_context_node", ApiError::from(before.error()));
    store::ContextNodeUpdate update{.name = body->name,
                                    .type = body->type,
                                    .scope_level = body->scope_level,
                                    .scope_name = body->scope_name,
                                    .content = body->content,
                                    .active = body->active,
                                    .phase_id = link_update(body->phase_id),
                                    .task_id = link_update(body->task_id)};
    // The store answers with the node as it is after the update. The search row, the graph
    // snapshot, the change list and the response all work from that result rather than from the
    // request, which may hold only some of the fields.
    auto updated = store::update_context_node(*conn, id, update);
    if (!updated) return refuse("update_context_node", ApiError::from(updated.error()));
    after = std::move(*updated);
    index_node(*conn, after);
    auto prepared = context_engine::graph_snapshot::prepare_held(*conn, after.project_id);
    if (auto committed = transaction->commit(); !committed) {
      return refuse("update_context_node", ApiError::from(committed.error()));
    }
    context_engine::graph_snapshot::publish_prepared(std::move(prepared));

    // All six pairs are handed over whether or not the request named the field; for an untouched
    // field the old and new text are the same.
    auto write = node_write(id, after.project_id, Operation::Update, std::move(actor));
    // Links to phases and tasks are stored without a version event.
    write.changes = {{"name", before->name, after.name},
                     {"type", before->type, after.type},
                     {"scope_level", before->scope_level, after.scope_level},
                     {"scope_name", before->scope_name, after.scope_name},
                     {"content", before->content, after.content},
                     {"active", bool_text(before->active), bool_text(after.active)}};
    // Set only for an update; create and delete leave this member at its default.
    write.snapshot_check = true;
    if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
      return refuse("update_context_node", ApiError::from(followed.error()));
    }
  }
  workflows::followups::refresh_session_digest(state, after.project_id);
  return node_response(200, after);
}

Response delete_context_node(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  logging::Span span("delete_context_node", {{"id", id}, {"node_id", id}});
  auto actor = common::extract_actor(request.headers);

  std::string project_id;
  std::optional<std::string> name;
  {
    // The lock covers the read, the delete and the follow-up, so the name and project noted below
    // belong to the node that is deleted.
    auto conn = state->db->lock();
    // To learn whose digest to refresh, and what the sessions given the node are told of it; a
    // failed read leaves both unknown.
    if (auto node = store::get_context_node(*conn, id)) {
      project_id = node->project_id;
      name = node->name;
    }
    // An unknown id gets this far with an empty project_id, and the refusal then comes from the
    // delete itself.
    if (auto deleted = store::delete_context_node(*conn, id); !deleted) {
      return refuse("delete_context_node", ApiError::from(deleted.error()));
    }
    auto write = node_write(id, project_id, Operation::Delete, std::move(actor));
    // The row is gone by now, so the name noted before the delete is the one that can still be
    // reported.
    write.entity_name = std::move(name);
    if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
      return refuse("delete_context_node", ApiError::from(followed.error()));
    }
  }
  // Empty when the read before the delete failed; there is then no project whose digest could be
  // refreshed.
  if (!project_id.empty()) workflows::followups::refresh_session_digest(state, project_id);
  return Response::empty(204);
}

Response list_context_nodes(const app::StateHandle& state, Request& request) {
  const std::string project_id(request.param("project_id"));
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  logging::Span span("list_context_nodes", {{"pagination", params->debug()}, {"project_id", project_id}});
  // The same limit goes to the query and to the page builder below. The two must agree, since the
  // builder judges the rows it is given against that limit.
  const uint32_t limit = pagination::effective_limit(*params);
  auto rows = app::state::read_committed(*state, [&](db::Connection& conn) {
    return store::list_context_nodes_paginated(conn, project_id, limit, params->after);
  });
  if (!rows) return refuse("list_context_nodes", ApiError::from(rows.error()));
  auto page =
      pagination::PaginatedResponse<store::ContextNode>::from_results(std::move(*rows), limit, store::page_cursor);
  return Response::json(200, page.to_json());
}

Response resolve_context(const app::StateHandle& state, Request& request) {
  auto query = extract::query<ResolveContextQuery>(request);
  if (!query) return std::move(query.error());
  logging::Span span("resolve_context", {{"project_id", query->project_id}});
  // The bundle is read entirely inside the callback, and only its conversion to JSON happens
  // afterwards.
  auto bundle = app::state::read_committed(*state, [&](db::Connection& conn) {
    return context_engine::context_bundle::read_context_bundle(conn, query->project_id, query->scope);
  });
  if (!bundle) return refuse("resolve_context", ApiError::from(bundle.error()));
  return Response::json(200, nlohmann::ordered_json(*bundle));
}

}  // namespace quorvane::api::handlers::context_node
