/*
 * Answers the list, filter, create, update and delete requests for hook records, with separate
 * entry points for requests that carry a project scope. The reads take their project id from the
 * route, the query or the scope, and meet in page_of and by_trigger. The writes take the database
 * lock, after validation where there is a body, change the row, and then hand a description of the
 * change to after_write under the same lock. Errors found after a request is parsed go through
 * refuse, inside the span the handler has opened by then.
 */
#include "api/handlers/hook.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/common.h"
#include "api/handlers/validation.h"
#include "api/middleware/project_token.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "db/constraint.h"
#include "db/hook.h"
#include "db/pagination.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "workflows/followups.h"

namespace quorvane::api::handlers::hook {

namespace {

namespace pagination = db::pagination;
using errors::ApiError;
using workflows::followups::Operation;
using Checked = std::expected<void, ApiError>;

constexpr std::array<std::string_view, 5> kAgentIds = {"claude-code", "codex", "cursor", "gemini", "antigravity"};

// One error event in the handler's span, then the error body.
using support::refuse;

Response hook_response(int status, const db::hook::Hook& hook) {
  return Response::json(status, nlohmann::ordered_json(hook));
}

Response hooks_response(const std::vector<db::hook::Hook>& hooks) {
  // Starting from an explicit array makes an empty result answer []; a default-constructed JSON
  // value would answer null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& hook : hooks) out.push_back(nlohmann::ordered_json(hook));
  return Response::json(200, out);
}

// The checks are lambdas that hold the body by reference; they run before the call returns, so the
// references stay valid.
Checked first_refusal(std::initializer_list<std::function<Checked()>> checks) {
  for (const auto& check : checks) {
    if (auto checked = check(); !checked) return checked;
  }
  return {};
}

template <typename Rule>
Checked when_present(const std::optional<std::string>& value, Rule rule) {
  // Only an absent value skips the rule. An empty string counts as present and is judged by it.
  if (!value) return {};
  return rule(*value);
}

Checked validate_create(const CreateHookRequest& body) {
  using namespace validation;
  // The order decides which message the caller sees: a body with both a bad name and a bad action
  // is refused for the name alone. tool_filter is the one optional member checked here; the others
  // go to the store as given.
  return first_refusal({
      [&] { return validate_name("name", body.name); },
      [&] { return validate_trigger_event(body.trigger_event); },
      [&] { return validate_hook_action(body.action); },
      [&] { return when_present(body.tool_filter, validate_tool_filter); },
  });
}

Checked validate_update(const UpdateHookRequest& body) {
  using namespace validation;
  return first_refusal({
      [&] { return when_present(body.name, [](std::string_view v) { return validate_name("name", v); }); },
      [&] { return when_present(body.trigger_event, validate_trigger_event); },
      [&] { return when_present(body.action, validate_hook_action); },
      [&] { return when_present(body.tool_filter, validate_tool_filter); },
      [&]() -> Checked {
        // An empty list passes the loop below and still counts as given, so update_hook goes on to
        // call set_install_targets with it.
        if (!body.install_targets) return {};
        for (const auto& target : *body.install_targets) {
          // The first unknown entry ends the check: ["codex", "vim", "nano"] is refused with
          // "invalid install_targets entry: vim", and "nano" is not looked at.
          if (!is_agent_id(target)) {
            return std::unexpected(ApiError::bad_request(fmt::format("invalid install_targets entry: {}", target)));
          }
        }
        return {};
      },
  });
}

workflows::followups::Write hook_write(const std::string& id, const std::string& project_id, Operation operation,
                                      Actor actor) {
  // Fills in what the three kinds of write have in common. The field changes and the snapshot
  // check stay unset here, because only update_hook adds them.
  workflows::followups::Write write;
  write.entity_type = "hook";
  write.entity_id = id;
  write.project_id = project_id;
  write.operation = operation;
  write.actor = std::move(actor);
  // Hook records are not searchable; their only mirror is hooks.md.
  write.search_index = false;
  write.markdown_mirror = true;
  return write;
}

// Turns the list into one compact JSON text so that it fits a single field change, such as
// ["codex","cursor"]. Order counts: the same targets the other way round give a different text.
std::string targets_text(const std::vector<std::string>& targets) { return nlohmann::json(targets).dump(); }

// The versioned fields, in the order their events are written.
std::vector<workflows::followups::FieldChange> field_changes(const db::hook::Hook& before, const db::hook::Hook& after,
                                                            bool with_targets) {
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  // Pairs are listed whether or not the two values differ; nothing is filtered here. Numbers and
  // flags become text, so a priority going from 1 to 5 is the pair "1" and "5". If an update
  // touches only tool_filter, the pairs here come out equal.
  std::vector<workflows::followups::FieldChange> changes = {
      {"name", before.name, after.name},
      {"trigger_event", before.trigger_event, after.trigger_event},
      {"action", before.action, after.action},
      {"priority", std::to_string(before.priority), std::to_string(after.priority)},
      {"active", flag(before.active), flag(after.active)},
      {"drift_threshold", before.drift_threshold, after.drift_threshold},
      {"fail_mode", before.fail_mode, after.fail_mode},
  };
  // Left out unless the request named install targets, so an update that did not mention them
  // carries no entry for them.
  if (with_targets) {
    changes.push_back({"install_targets", targets_text(before.install_targets), targets_text(after.install_targets)});
  }
  return changes;
}

// The paginated list of one project, shared by both families.
Response page_of(const app::StateHandle& state, std::string_view handler, const std::string& project_id,
                 const pagination::PaginationParams& params) {
  // The same limit has to reach both the read and the page builder, which work on the same set of
  // rows.
  const uint32_t limit = pagination::effective_limit(params);
  auto rows = app::state::read_committed(
      *state, [&](db::Connection& conn) { return db::hook::list_hooks_paginated(conn, project_id, limit, params.after); });
  if (!rows) return refuse(handler, ApiError::from(rows.error()));
  auto page =
      pagination::PaginatedResponse<db::hook::Hook>::from_results(std::move(*rows), limit, db::hook::page_cursor);
  return Response::json(200, page.to_json());
}

Response by_trigger(const app::StateHandle& state, std::string_view handler, const std::string& project_id,
                    const std::string& trigger_event) {
  // Declared outside the block so that the rows outlive the connection they are read through.
  Result<std::vector<db::hook::Hook>> rows;
  {
    // The read connection is given up at the end of this block, before an error is logged or any
    // JSON is built.
    app::state::CommittedRead conn(*state);
    rows = db::hook::list_hooks_by_trigger(*conn, project_id, trigger_event);
  }
  if (!rows) return refuse(handler, ApiError::from(rows.error()));
  return hooks_response(*rows);
}

const middleware::project_token::ProjectScope* scope_of(const Request& request) {
  return request.extension<middleware::project_token::ProjectScope>();
}

}  // namespace

bool is_agent_id(std::string_view text) {
  // The comparison is exact, case included: "codex" is accepted and "Codex" is not.
  return std::find(kAgentIds.begin(), kAgentIds.end(), text) != kAgentIds.end();
}

Response list_hooks(const app::StateHandle& state, Request& request) {
  auto params = extract::query<pagination::PaginationParams>(request);
  // The extractor's error is already a finished response, so it is returned as it is, before a
  // span is opened and without going through refuse.
  if (!params) return std::move(params.error());
  const std::string project_id(request.param("project_id"));
  logging::Span span("list_hooks", {{"pagination", params->debug()}, {"project_id", project_id}});
  return page_of(state, "list_hooks", project_id, *params);
}

Response list_hooks_mcp(const app::StateHandle& state, Request& request) {
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  const auto* scope = scope_of(request);
  // Falls back to an empty id so that the span can open before the scope is tested; the refusal
  // below is then logged inside that span.
  const std::string project_id = scope ? scope->project_id : std::string();
  logging::Span span("list_hooks_mcp", {{"project_id", project_id}, {"pagination", params->debug()}});
  if (!scope) return refuse("list_hooks_mcp", ApiError::unauthorized("missing project scope"));
  return page_of(state, "list_hooks_mcp", project_id, *params);
}

Response get_hooks_by_trigger(const app::StateHandle& state, Request& request) {
  auto params = extract::query<HookFilterQuery>(request);
  if (!params) return std::move(params.error());
  logging::Span span("get_hooks_by_trigger",
                     {{"project_id", params->project_id}, {"trigger_event", params->trigger_event}});
  // This read takes no limit or cursor: the rows the store returns are answered as one plain
  // array, not as a page.
  return by_trigger(state, "get_hooks_by_trigger", params->project_id, params->trigger_event);
}

Response get_hooks_by_trigger_mcp(const app::StateHandle& state, Request& request) {
  auto params = extract::query<HookFilterMcpQuery>(request);
  if (!params) return std::move(params.error());
  const auto* scope = scope_of(request);
  const std::string project_id = scope ? scope->project_id : std::string();
  logging::Span span("get_hooks_by_trigger_mcp", {{"project_id", project_id}, {"trigger_event", params->trigger_event}});
  // Has to come before the comparison below. Without a scope project_id is empty, so a query
  // naming a project would get 403 instead of 401, and a query naming none would read on with an
  // empty id.
  if (!scope) return refuse("get_hooks_by_trigger_mcp", ApiError::unauthorized("missing project scope"));
  // A token reads its own project only; the query may name it but never another one.
  if (params->project_id && *params->project_id != project_id) {
    // With a token for project A, a query naming B ends here, while one naming A, or no project at
    // all, goes on to read A.
    return refuse("get_hooks_by_trigger_mcp", ApiError::forbidden("project token does not match requested project"));
  }
  // Reads with the scope's id, not the one from the query, which served only for the comparison.
  return by_trigger(state, "get_hooks_by_trigger_mcp", project_id, params->trigger_event);
}

Response create_hook(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateHookRequest>(request);
  if (!body) return std::move(body.error());
  auto actor = common::extract_actor(request.headers);
  logging::Span span("create_hook", {{"project_id", body->project_id}, {"actor", actor.kind}});
  // Validation needs no database, so a bad body is refused before the lock is taken.
  if (auto valid = validate_create(*body); !valid) return refuse("create_hook", valid.error());

  // Held until the handler returns, so the insert, the explanation of a failed insert and the
  // follow-up work share one hold of the database.
  auto conn = state->db->lock();
  auto created = db::hook::create_hook(*conn, {.project_id = body->project_id,
                                               .name = body->name,
                                               .trigger_event = body->trigger_event,
                                               .action = body->action,
                                               .priority = body->priority,
                                               .active = body->active,
                                               .tool_filter = body->tool_filter,
                                               .drift_threshold = body->drift_threshold,
                                               .fail_mode = body->fail_mode});
  if (!created) {
    // The project id is passed along so that a constraint failure can be reported in terms of the
    // project the caller named.
    return refuse("create_hook",
                  ApiError::from(db::constraint::write_refusal(*conn, created.error(), {{"project", body->project_id}})));
  }
  // The actor is moved away here and must not be used afterwards; the span has already taken its
  // kind. Id and project come from the created row, since the request has no id.
  auto write = hook_write(created->id, created->project_id, Operation::Create, std::move(actor));
  if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
    return refuse("create_hook", ApiError::from(followed.error()));
  }
  return hook_response(201, *created);
}

Response update_hook(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdateHookRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  auto actor = common::extract_actor(request.headers);
  logging::Span span("update_hook", {{"hook_id", id}, {"actor", actor.kind}});
  if (auto valid = validate_update(*body); !valid) return refuse("update_hook", valid.error());

  // Taken before the old row is read and kept to the end, so the before and after values belong to
  // this update and not to another writer using the same lock.
  auto conn = state->db->lock();
  // Serves twice: an unknown id is refused before a transaction begins, and the old values are
  // kept for the field changes.
  auto before = db::hook::get_hook(*conn, id);
  if (!before) return refuse("update_hook", ApiError::from(before.error()));
  {
    // Covers the row and its install targets together. A return from inside this block leaves
    // without reaching commit, so a failure on the targets does not commit the row change alone.
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return refuse("update_hook", ApiError::internal(fmt::format("begin tx: {}", tx.error().message()), tx.error()));
    auto updated = db::hook::update_hook(*conn, id,
                                         {.name = body->name,
                                          .trigger_event = body->trigger_event,
                                          .action = body->action,
                                          .priority = body->priority,
                                          .active = body->active,
                                          .tool_filter = body->tool_filter,
                                          .drift_threshold = body->drift_threshold,
                                          .fail_mode = body->fail_mode});
    if (!updated) return refuse("update_hook", ApiError::from(updated.error()));
    // Tests presence, not content: an absent list skips the call, while an empty one is written.
    if (body->install_targets) {
      if (auto set = db::hook::set_install_targets(*conn, id, *body->install_targets); !set) {
        return refuse("update_hook", ApiError::from(set.error()));
      }
    }
    if (auto committed = tx->commit(); !committed) {
      const auto& error = committed.error();
      return refuse("update_hook", ApiError::internal(fmt::format("commit tx: {}", error.message()), error));
    }
  }
  // Read again after the commit, because the request holds only the members the caller sent. This
  // full row supplies the new values for the field changes and the body of the answer.
  auto after = db::hook::get_hook(*conn, id);
  if (!after) return refuse("update_hook", ApiError::from(after.error()));

  auto write = hook_write(id, after->project_id, Operation::Update, std::move(actor));
  // Compares two stored rows rather than the request, so a member sent with the value it already
  // had gives an equal pair.
  write.changes = field_changes(*before, *after, body->install_targets.has_value());
  write.snapshot_check = true;
  // Runs after the commit, so an error answered from here does not take the row change back.
  if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
    return refuse("update_hook", ApiError::from(followed.error()));
  }
  return hook_response(200, *after);
}

Response delete_hook(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  auto actor = common::extract_actor(request.headers);
  logging::Span span("delete_hook", {{"hook_id", id}, {"actor", actor.kind}});

  auto conn = state->db->lock();
  // Must be read before the delete: the follow-up needs the project id, which cannot be fetched
  // once the row is gone. It also turns a second delete of the same id into a refusal.
  auto existing = db::hook::get_hook(*conn, id);
  if (!existing) return refuse("delete_hook", ApiError::from(existing.error()));
  if (auto deleted = db::hook::delete_hook(*conn, id); !deleted) {
    return refuse("delete_hook", ApiError::from(deleted.error()));
  }
  // Built from the id and the row read earlier. No field changes are attached, as the operation
  // itself says what happened.
  auto write = hook_write(id, existing->project_id, Operation::Delete, std::move(actor));
  if (auto followed = workflows::followups::after_write(*state, *conn, write); !followed) {
    return refuse("delete_hook", ApiError::from(followed.error()));
  }
  return Response::empty(204);
}

}  // namespace quorvane::api::handlers::hook
