// The refusal and answer scaffolding the record handlers share: refusing with one error event in
// the handler's span, running body checks up to the first refusal, finding the agent's project
// scope, reading one record by the route's "id" (anywhere, or inside that scope) and answering one
// page of rows.
//
// An agent route reached without a scope answers 401 "missing project scope". A scoped read that
// finds nothing answers 404 "{kind} {id} not found", the same as for an id that exists nowhere, so
// another project's records are never revealed. A record answers 200 with its JSON form, a page
// 200 with the pagination form. The log span of a read by id is named after the handler and
// carries "{kind}_id" (and "project_id" on a scoped read).
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/http.h"
#include "api/middleware/project_token.h"
#include "app/state.h"
#include "core/error.h"
#include "db/pagination.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace quorvane::api::handlers::support {

using Checked = std::expected<void, errors::ApiError>;

// One error event in the handler's span, then the error body. The event is logged at `where`, the
// handler's own source (as every helper below passes on), so its target stays the handler's.
Response refuse(std::string_view handler, const errors::ApiError& error, std::source_location where = std::source_location::current());

// The first refusal among the checks, run in order; later checks do not run.
Checked first_refusal(std::initializer_list<std::function<Checked()>> checks);

// The rule's answer for a present value; an absent value passes.
Checked optional_check(Checked (*rule)(std::string_view, std::string_view), std::string_view field,
                       const std::optional<std::string>& value);

// The project scope the agent token granted, or null on a route without one.
const middleware::project_token::ProjectScope* scope_of(const Request& request);

// The scope's project for a log span; empty without a scope.
std::string scope_project_id(const middleware::project_token::ProjectScope* scope);

// The refusal of an agent route reached without a project scope.
Response refuse_unscoped(std::string_view handler, std::source_location where = std::source_location::current());

// The record a scoped read found, or the handler's refusal: the read's error, or 404
// "{kind} {id} not found" when the record is not in the scope's project.
template <typename T>
std::expected<T, Response> scoped_record(std::string_view handler, Result<std::optional<T>> read,
                                         std::string_view kind, std::string_view id, std::source_location where = std::source_location::current()) {
  if (!read) return std::unexpected(refuse(handler, errors::ApiError::from(read.error()), where));
  if (!*read) {
    return std::unexpected(
        refuse(handler, errors::ApiError::not_found(fmt::format("{} {} not found", kind, id)), where));
  }
  return std::move(**read);
}

// A record as the JSON body of an answer with `status`.
template <typename T>
Response record_response(int status, const T& record) {
  return Response::json(status, nlohmann::ordered_json(record));
}

// The handler that answers the record with the route's "id"; a failed read is its refusal.
template <typename T>
Response get_by_id(const app::StateHandle& state, const Request& request, std::string_view handler, std::string_view kind,
                   Result<T> (*read)(db::Connection&, std::string_view), std::source_location where = std::source_location::current()) {
  const std::string id(request.param("id"));
  logging::Span span(std::string(handler), {{fmt::format("{}_id", kind), id}});
  app::state::CommittedRead conn(*state);
  auto record = read(*conn, id);
  if (!record) return refuse(handler, errors::ApiError::from(record.error()), where);
  return record_response(200, *record);
}

// The agent handler that answers the record with the route's "id" inside the token's project.
template <typename T>
Response get_scoped_by_id(const app::StateHandle& state, const Request& request, std::string_view handler,
                          std::string_view kind,
                          Result<std::optional<T>> (*read)(db::Connection&, std::string_view, std::string_view),
                          std::source_location where = std::source_location::current()) {
  const auto* scope = scope_of(request);
  const std::string id(request.param("id"));
  logging::Span span(std::string(handler), {{"project_id", scope_project_id(scope)}, {fmt::format("{}_id", kind), id}});
  if (!scope) return refuse_unscoped(handler, where);
  app::state::CommittedRead conn(*state);
  auto record = scoped_record(handler, read(*conn, scope->project_id, id), kind, id, where);
  if (!record) return std::move(record.error());
  return record_response(200, *record);
}

// The 200 answer of one page read with `limit`; a failed read is the handler's refusal.
template <typename T>
Response page_response(std::string_view handler, Result<std::vector<T>> rows, uint32_t limit,
                       const std::function<std::string(const std::type_identity_t<T>&)>& cursor_of,
                       std::source_location where = std::source_location::current()) {
  if (!rows) return refuse(handler, errors::ApiError::from(rows.error()), where);
  auto page = db::pagination::PaginatedResponse<T>::from_results(std::move(*rows), limit, cursor_of);
  return Response::json(200, page.to_json());
}

}  // namespace quorvane::api::handlers::support
